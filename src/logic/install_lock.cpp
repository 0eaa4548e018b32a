#include "logic/install_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace logic {

std::expected<InstallLock, IoError> InstallLock::acquire(const std::filesystem::path& data_folder) {
    if (auto made = files::system_file_system().create_directories(data_folder); !made)
        return std::unexpected(made.error());
    files::FileDescriptor fd(::open(data_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return std::unexpected(IoError::from_current_errno());
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return std::unexpected(IoError::from_current_errno());
    }
    return InstallLock(std::move(fd));
}

}  // namespace logic
