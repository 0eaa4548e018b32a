#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "logic/base/files.hpp"
#include "logic/base/io_error.hpp"

namespace logic {

// The mode the client's programs are given before the client starts.
inline constexpr mode_t kExecutableMode = 0744;

// Gives the file at `path`, a program of the install in the folder `install` (the client
// folder), mode 0744, replacing its whole permission mode. A file that already has exactly that
// mode is left alone, so that an install on a read-only file system still starts. Nothing is
// changed through a symbolic link: a program that is a link, or that is reached through a link
// to a folder below `install`, is not the install's own file but something anywhere on the disk
// (the player's arrangement, where no kept package has repaired it), and is left as it is.
// Fails with the system's error (ENOENT for a file that is not there); the caller names the
// program (Error::Launch).
[[nodiscard]] std::expected<void, IoError> set_permissions_executable(
    files::FileSystem& files, const std::filesystem::path& path,
    const std::filesystem::path& install);

// Starts `program` with argv[0] = program and the given further words: no shell; the
// environment, working directory and standard streams are inherited. Not waited for. The
// hand-off starts the installed updater so, with this process's command-line words after the
// first, unchanged. Fails with the system's error; the caller names the program.
[[nodiscard]] std::expected<void, IoError> start_detached(const std::filesystem::path& program,
                                                          const std::vector<std::string>& words);

}  // namespace logic
