#include "logic/run/launch.hpp"

#include <spawn.h>

#include <cerrno>

extern char** environ;

namespace logic {

std::expected<void, IoError> set_permissions_executable(files::FileSystem& files,
                                                        const std::filesystem::path& path) {
    const auto status = files.status(path);
    if (!status)
        return std::unexpected(status.error());
    if (!*status)
        return std::unexpected(IoError::from_errno(ENOENT));
    if ((*status)->permissions == kExecutableMode)
        return {};
    return files.set_mode(path, kExecutableMode);
}

std::expected<void, IoError> start_detached(const std::filesystem::path& program,
                                            const std::vector<std::string>& words) {
    std::vector<char*> argv;
    std::string name = program.native();
    argv.push_back(name.data());
    std::vector<std::string> copies = words;
    for (std::string& word : copies)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int result = ::posix_spawn(&pid, name.c_str(), nullptr, nullptr, argv.data(), environ);
    if (result != 0)
        return std::unexpected(IoError::from_errno(result));
    return {};
}

}  // namespace logic
