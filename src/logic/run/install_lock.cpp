#include "logic/run/install_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace logic {
namespace {

// flock() has no time limit of its own, and a blocked flock() gives way only to a signal, which
// a run that shares its process with a window and a network library should not send itself. So
// the wait tries again this often: the next run starts at most this much later than it could.
constexpr auto kRetryInterval = std::chrono::milliseconds(100);

}  // namespace

std::expected<InstallLock, LockFailure> InstallLock::acquire(
    const std::filesystem::path& data_folder, std::chrono::milliseconds limit,
    const OnWait& on_wait) {
    if (auto made = files::system_file_system().create_directories(data_folder); !made)
        return std::unexpected(made.error());
    files::FileDescriptor fd(::open(data_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return std::unexpected(IoError::from_current_errno());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool told = false;
    while (true) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            return InstallLock(std::move(fd));
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return std::unexpected(IoError::from_current_errno());
        if (!told) {
            told = true;
            on_wait(processes::flock_holder(fd.get()));
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return std::unexpected(LockTimedOut{processes::flock_holder(fd.get())});
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kRetryInterval, deadline - now));
    }
}

bool InstallLock::held_by_another(const std::filesystem::path& data_folder) {
    const files::FileDescriptor fd(::open(data_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && processes::flock_holder(fd.get()).has_value();
}

}  // namespace logic
