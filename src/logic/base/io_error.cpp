#include "logic/base/io_error.hpp"

#include <cerrno>
#include <cstring>

#include "app/text.hpp"

namespace logic {

IoError IoError::from_errno(int error_number) {
    // strerror_r (GNU form) is thread-safe; the text is the system's own for the number.
    char buffer[256];
    const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
    return IoError(error_number, text);
}

IoError IoError::from_current_errno() {
    return from_errno(errno);
}

std::string IoError::message() const {
    if (os_code_ == 0)
        return message_;
    return message_ + " (os error " + std::to_string(os_code_) + ")";
}

app::DebugTree IoError::debug_tree() const {
    if (os_code_ == 0)
        return app::DebugTree::leaf("Custom { error: " + app::quoted(message_) + " }");
    return app::DebugTree::leaf("Os { code: " + std::to_string(os_code_) +
                                ", message: " + app::quoted(message_) + " }");
}

}  // namespace logic
