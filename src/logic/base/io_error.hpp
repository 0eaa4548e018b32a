#pragma once

#include <string>

#include "app/debug_tree.hpp"

namespace logic {

// An I/O failure: either an operating-system error number, or a failure with its own text
// (a zip archive's structure, a broken transfer). Its display form is the operating system's
// text followed by " (os error N)", or the failure's own text.
class IoError {
  public:
    [[nodiscard]] static IoError from_errno(int error_number);
    [[nodiscard]] static IoError from_current_errno();  // errno as it stands now
    [[nodiscard]] static IoError other(std::string message) {
        return IoError(0, std::move(message));
    }

    bool is_os_error() const { return os_code_ != 0; }
    int os_code() const { return os_code_; }
    // The display form.
    std::string message() const;
    app::DebugTree debug_tree() const;

    friend bool operator==(const IoError&, const IoError&) = default;

  private:
    IoError(int os_code, std::string message) : os_code_(os_code), message_(std::move(message)) {}

    int os_code_ = 0;
    std::string message_;
};

}  // namespace logic
