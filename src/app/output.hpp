#pragma once

#include <string_view>

namespace app {

// Writes all of `bytes` to the open file, retrying short and interrupted writes. Gives 0, or the
// error number of the write that failed.
int write_all(int fd, std::string_view bytes);

// Writes the text to standard output in one operation, unbuffered, so that progress lines of
// the two threads and of child processes that share the stream never interleave mid-line.
void print_stdout(std::string_view text);
// The same on standard error.
void print_stderr(std::string_view text);

}  // namespace app
