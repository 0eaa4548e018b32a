korvane_fuzz_target(datetime SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_datetime.cpp
  ${KORVANE_SRC}/logic/datetime.cpp ${KORVANE_SRC}/app/debug_tree.cpp ${KORVANE_SRC}/app/text.cpp)
