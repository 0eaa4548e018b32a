korvane_fuzz_target(ini SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_ini.cpp
  ${KORVANE_SRC}/logic/config/ini.cpp ${KORVANE_SRC}/logic/config/update_info.cpp
  ${KORVANE_SRC}/logic/config/error.cpp ${KORVANE_SRC}/logic/datetime.cpp
  ${KORVANE_SRC}/logic/io_error.cpp ${KORVANE_SRC}/logic/files.cpp ${KORVANE_SRC}/app/text.cpp
  ${KORVANE_SRC}/app/channel.cpp
  ${KORVANE_SRC}/app/debug_tree.cpp ${KORVANE_SRC}/app/output.cpp)
