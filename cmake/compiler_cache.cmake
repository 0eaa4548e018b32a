# A compiler cache, when the machine has one: the test command builds the program four times
# (three configurations and the fuzz targets), and a cache kept outside the checkout lets a fresh
# clone compile only what changed since the last run on this machine. Paths below the source
# folder are hashed relative to it, and the option that maps them to relative names in the objects
# is left out of the hash (its result is the same in every checkout), so that checkouts share the
# cache.
include_guard(GLOBAL)
find_program(KORVANE_CCACHE ccache)
if(KORVANE_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  get_filename_component(KORVANE_CCACHE_BASE ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
  set(KORVANE_CCACHE_LAUNCHER env CCACHE_BASEDIR=${KORVANE_CCACHE_BASE}
      "CCACHE_IGNOREOPTIONS=-ffile-prefix-map=*" ${KORVANE_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${KORVANE_CCACHE_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KORVANE_CCACHE_LAUNCHER})
endif()
