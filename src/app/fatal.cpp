#include "app/fatal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace app {

void fatal(std::string_view message, std::source_location where) {
    std::string text(message);
    text += "\n(raised at ";
    text += where.file_name();
    text += ':';
    text += std::to_string(where.line());
    text += ")\n";
    // One write, so that the report is not interleaved with another thread's output.
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written <= 0)
            break;
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // Other threads may still be running (the update run, the HTTP layer); _exit does not run
    // destructors of objects they are using.
    std::fflush(stdout);
    ::_exit(kFatalExitStatus);
}

}  // namespace app
