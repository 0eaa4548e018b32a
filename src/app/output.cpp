#include "app/output.hpp"

#include <unistd.h>

#include <cerrno>

namespace app {

void print_stdout(std::string_view text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;  // nobody reads our output: nothing to do about it
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

}  // namespace app
