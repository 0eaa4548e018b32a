# A compiler cache, when the machine has one: the test command builds the program four times
# (three configurations and the fuzz targets), and a cache kept outside the checkout lets a fresh
# clone compile only what changed since the last run on this machine. ccache hands the compiler
# the paths below the checkout relative to the build folder (../src/app/fatal.cpp), so that two
# checkouts share the cache; the map of the checkout's absolute path then no longer applies to
# them, and a map of that relative form keeps fatal stops and debug information naming
# src/app/fatal.cpp. The absolute map is left out of the hash: it differs between checkouts and
# changes nothing ccache has not made relative already.
include_guard(GLOBAL)
find_program(KORVANE_CCACHE ccache)
if(KORVANE_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  get_filename_component(KORVANE_CCACHE_BASE ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
  set(KORVANE_CCACHE_LAUNCHER env CCACHE_BASEDIR=${KORVANE_CCACHE_BASE}
      "CCACHE_IGNOREOPTIONS=-ffile-prefix-map=${KORVANE_CCACHE_BASE}/=" ${KORVANE_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${KORVANE_CCACHE_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KORVANE_CCACHE_LAUNCHER})
  file(RELATIVE_PATH KORVANE_SOURCE_FROM_BUILD ${CMAKE_BINARY_DIR} ${KORVANE_CCACHE_BASE})
  string(REGEX REPLACE "/+$" "" KORVANE_SOURCE_FROM_BUILD "${KORVANE_SOURCE_FROM_BUILD}")
  if(KORVANE_SOURCE_FROM_BUILD)
    add_compile_options(-ffile-prefix-map=${KORVANE_SOURCE_FROM_BUILD}/=)
  endif()
endif()
