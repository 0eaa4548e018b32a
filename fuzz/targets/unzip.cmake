find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBDEFLATE IMPORTED_TARGET libdeflate)
pkg_check_modules(LIBISAL IMPORTED_TARGET libisal)
set(KORVANE_UNZIP_LIBRARIES ZLIB::ZLIB BZip2::BZip2)
if(LIBDEFLATE_FOUND)
  list(APPEND KORVANE_UNZIP_LIBRARIES PkgConfig::LIBDEFLATE)
endif()
if(LIBISAL_FOUND)
  list(APPEND KORVANE_UNZIP_LIBRARIES PkgConfig::LIBISAL)
endif()
korvane_fuzz_target(unzip
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_unzip.cpp
          ${KORVANE_SRC}/logic/unzip/archive_source.cpp
          ${KORVANE_SRC}/logic/unzip/bzip2_blocks.cpp
          ${KORVANE_SRC}/logic/unzip/decode_ahead.cpp
          ${KORVANE_SRC}/logic/unzip/entry_decoder.cpp
          ${KORVANE_SRC}/logic/unzip/entry_name.cpp
          ${KORVANE_SRC}/logic/unzip/error.cpp
          ${KORVANE_SRC}/logic/unzip/unpack.cpp
          ${KORVANE_SRC}/logic/unzip/zip_archive.cpp
          ${KORVANE_SRC}/logic/io_error.cpp
          ${KORVANE_SRC}/logic/files.cpp
          ${KORVANE_SRC}/app/text.cpp
          ${KORVANE_SRC}/app/debug_tree.cpp
  LIBRARIES ${KORVANE_UNZIP_LIBRARIES})
if(LIBDEFLATE_FOUND)
  target_compile_definitions(fuzz_unzip PRIVATE KORVANE_HAVE_LIBDEFLATE=1)
endif()
if(LIBISAL_FOUND)
  target_compile_definitions(fuzz_unzip PRIVATE KORVANE_HAVE_ISAL=1)
endif()
