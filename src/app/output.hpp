#pragma once

#include <string_view>

namespace app {

// Writes all of `bytes` to the open file, retrying short and interrupted writes. Gives 0, or the
// error number of the write that failed.
[[nodiscard]] int write_all(int fd, std::string_view bytes);

// Writes the text to standard output in one operation, unbuffered, so that progress lines of
// the two threads and of child processes that share the stream never interleave mid-line.
void print_stdout(std::string_view text);
// The same on standard error.
void print_stderr(std::string_view text);

// The one line on standard error that a terminal shows the download's progress on. It is drawn
// in place ("\r", the line, erase to its end) and redrawn only when it changes. Any text written
// meanwhile through print_stdout or print_stderr first ends it with a line break, so that the
// text (a failure's report among others) starts on a line of its own instead of landing on the
// unfinished one; the next draw then starts a new line below that text.
void draw_progress_line(std::string_view text);
// Ends the progress line with a line break; writes nothing when no line is open.
void end_progress_line();

// Writes the text to standard error as the process's last words (a fatal stop's report): an open
// progress line is ended first, and nothing that any thread prints or draws through the
// functions above reaches the streams afterwards, so that the report stays the last text on the
// terminal while the process ends.
void print_last_words(std::string_view text);

}  // namespace app
