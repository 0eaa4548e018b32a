#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "logic/error.hpp"

namespace logic {

// Gives the file mode 0744 (following symbolic links), replacing its whole permission mode.
std::expected<void, Error> set_permissions_executable(const std::filesystem::path& path);

// Prints "Launching client...", sets Launching, makes the client's four programs executable
// (a "chmod" line each; the first failure ends it) and starts the client with no arguments,
// without waiting for it.
std::expected<void, Error> launch_client(app::Application& application);

// Starts the installed updater at `path` with `words` (this process's command-line words after
// the first, unchanged), without waiting for it.
std::expected<void, Error> launch_updater(const std::filesystem::path& path,
                                          const std::vector<std::string>& words);

}  // namespace logic
