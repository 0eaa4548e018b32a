#include "app/output.hpp"

#include <unistd.h>

#include <cerrno>

namespace app {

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

// Nobody reading the program's output is nothing the program can do anything about: a failed
// write of a progress line is dropped.
void print_stdout(std::string_view text) {
    (void)write_all(STDOUT_FILENO, text);
}

void print_stderr(std::string_view text) {
    (void)write_all(STDERR_FILENO, text);
}

}  // namespace app
