#include "logic/run/launch.hpp"

#include <spawn.h>
#include <sys/stat.h>

#include <cerrno>

extern char** environ;

namespace logic {

namespace {

// Whether `path`, or a folder on its way from `install`, is a symbolic link. A path that is not
// below `install` is looked at by its own name alone.
[[nodiscard]] std::expected<bool, IoError> reached_through_a_link(
    files::FileSystem& files, const std::filesystem::path& path,
    const std::filesystem::path& install) {
    const std::filesystem::path relative = path.lexically_relative(install);
    const bool below = !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
    std::filesystem::path step = below ? install : path.parent_path();
    for (const std::filesystem::path& component :
         below ? relative : std::filesystem::path(path.filename())) {
        step /= component;
        const auto status = files.symlink_status(step);
        if (!status)
            return std::unexpected(status.error());
        if (!*status)
            return false;  // nothing below a missing name: the status of `path` says so
        if ((*status)->type == S_IFLNK)
            return true;
    }
    return false;
}

}  // namespace

std::expected<void, IoError> set_permissions_executable(files::FileSystem& files,
                                                        const std::filesystem::path& path,
                                                        const std::filesystem::path& install) {
    const auto linked = reached_through_a_link(files, path, install);
    if (!linked)
        return std::unexpected(linked.error());
    if (*linked)
        return {};
    const auto status = files.symlink_status(path);
    if (!status)
        return std::unexpected(status.error());
    if (!*status)
        return std::unexpected(IoError::from_errno(ENOENT));
    if ((*status)->permissions == kExecutableMode)
        return {};
    // The name itself, never followed: a link swapped in since the look above fails here.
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
