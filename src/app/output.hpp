#pragma once

#include <string_view>

namespace app {

// Writes the text to standard output in one operation, unbuffered, so that progress lines of
// the two threads and of child processes that share the stream never interleave mid-line.
void print_stdout(std::string_view text);

}  // namespace app
