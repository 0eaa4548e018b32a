# The program's code apart from the window and the build settings: the static library
# korvane_core, made of every source under src/app and src/logic but src/logic/base/settings.cpp (each
# copy of the program compiles that itself, with its own settings). Both the program's build and
# the fuzz build (fuzz/CMakeLists.txt, a project of its own for clang and libc++) include this
# file, so a new source file joins both without an edit.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/version.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/portable.cmake)

find_package(PkgConfig REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(Threads REQUIRED)
# Packages' signatures: Ed25519 and BLAKE2b-512 from libcrypto, which libcurl loads already.
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
pkg_check_modules(LIBDEFLATE IMPORTED_TARGET libdeflate)
pkg_check_modules(LIBISAL IMPORTED_TARGET libisal)

get_filename_component(KORVANE_CORE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
file(GLOB_RECURSE KORVANE_CORE_SOURCES CONFIGURE_DEPENDS
     ${KORVANE_CORE_ROOT}/src/app/*.cpp ${KORVANE_CORE_ROOT}/src/logic/*.cpp)
list(REMOVE_ITEM KORVANE_CORE_SOURCES ${KORVANE_CORE_ROOT}/src/logic/base/settings.cpp)

add_library(korvane_core STATIC ${KORVANE_CORE_SOURCES})
target_include_directories(korvane_core PUBLIC ${KORVANE_CORE_ROOT}/src)
target_compile_definitions(korvane_core PRIVATE KORVANE_VERSION="${KORVANE_VERSION}")
target_link_libraries(korvane_core PUBLIC Threads::Threads)
korvane_link_libraries(korvane_core "CURL::libcurl;OpenSSL::Crypto" "${KORVANE_CURL_PORTABLE}")
korvane_link_libraries(korvane_core "ZLIB::ZLIB;BZip2::BZip2" "${KORVANE_ARCHIVE_Z};${KORVANE_ARCHIVE_BZ2}")
if(LIBDEFLATE_FOUND)
  korvane_link_libraries(korvane_core PkgConfig::LIBDEFLATE "${KORVANE_ARCHIVE_DEFLATE}")
  target_compile_definitions(korvane_core PUBLIC KORVANE_HAVE_LIBDEFLATE=1)
endif()
# ISA-L's inflate streams deflate entries at about twice zlib's speed; zlib stays the reference
# that any doubt falls back to.
if(LIBISAL_FOUND)
  target_link_libraries(korvane_core PUBLIC PkgConfig::LIBISAL)
  target_compile_definitions(korvane_core PUBLIC KORVANE_HAVE_ISAL=1)
endif()
