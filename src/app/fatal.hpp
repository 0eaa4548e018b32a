#pragma once

#include <source_location>
#include <string_view>

namespace app {

// Stops the program for a malformed command line or a broken precondition: the message and the
// place it was raised go to standard error, and the process ends with exit status 101. Safe to
// call from any thread; the whole process ends, whichever thread raised it.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

inline constexpr int kFatalExitStatus = 101;

}  // namespace app
