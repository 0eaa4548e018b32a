korvane_fuzz_target(text SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_text.cpp ${KORVANE_SRC}/app/text.cpp)
