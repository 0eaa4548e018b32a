#include "app/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "app/locks.hpp"

namespace app {
namespace {

// The progress line's state, shared by the thread that draws it and every thread that prints.
// The lock is held across the check and the writes, so that no line can be drawn between the
// break that ends the line and the text that follows it.
struct ProgressLine {
    Mutex lock;
    bool open GUARDED_BY(lock) = false;  // drawn and not ended yet
    std::string shown GUARDED_BY(lock);  // the text of the open line
    // Set once the last words are written: nothing but another stop's report follows them.
    bool closed GUARDED_BY(lock) = false;
};

// Never destroyed: a thread may still print while the process ends.
ProgressLine& progress_line() {
    static ProgressLine& line = *new ProgressLine;
    return line;
}

// A write of the program's output that fails (a terminal that hung up, a full disk under a
// redirected stream) is nothing the program can do anything about: in this function and every
// one below, it is dropped.
void end_open_line(ProgressLine& line) REQUIRES(line.lock) {
    if (!line.open)
        return;
    (void)write_all(STDERR_FILENO, "\n");  // see print()
    line.open = false;
    line.shown.clear();
}

void print(int fd, std::string_view text) {
    if (text.empty())
        return;
    ProgressLine& line = progress_line();
    const MutexLock lock(line.lock);
    if (line.closed)
        return;
    end_open_line(line);
    // A write that fails (nobody reads the output any more) is nothing the program can mend.
    (void)write_all(fd, text);
}

}  // namespace

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

void print_stdout(std::string_view text) {
    print(STDOUT_FILENO, text);
}

void print_stderr(std::string_view text) {
    print(STDERR_FILENO, text);
}

void draw_progress_line(std::string_view text) {
    ProgressLine& line = progress_line();
    const MutexLock lock(line.lock);
    if (line.closed || (line.open && line.shown == text))
        return;
    (void)write_all(STDERR_FILENO, "\r" + std::string(text) + "\x1b[K");  // see print()
    line.open = true;
    line.shown = text;
}

void end_progress_line() {
    ProgressLine& line = progress_line();
    const MutexLock lock(line.lock);
    if (!line.closed)
        end_open_line(line);
}

void print_last_words(std::string_view text) {
    ProgressLine& line = progress_line();
    const MutexLock lock(line.lock);
    end_open_line(line);
    (void)write_all(STDERR_FILENO, text);  // see print()
    line.closed = true;
}

}  // namespace app
