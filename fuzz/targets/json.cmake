korvane_fuzz_target(json SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_json.cpp
                    ${KORVANE_SRC}/logic/http/json.cpp ${KORVANE_SRC}/logic/io_error.cpp
                    ${KORVANE_SRC}/app/debug_tree.cpp ${KORVANE_SRC}/app/text.cpp)
