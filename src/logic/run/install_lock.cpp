#include "logic/run/install_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace logic {
namespace {

// flock() has no time limit of its own, and a blocked flock() gives way only to a signal, which
// a run that shares its process with a window and a network library should not send itself. So
// the wait tries again this often: the next run starts at most this much later than it could.
constexpr auto kRetryInterval = std::chrono::milliseconds(100);

// A run letting go removes the folders it made for the lock; one that makes them at that moment
// finds a folder gone under it and makes it again, this many times at most.
constexpr int kFolderTries = 10;

// Creates `folder` and its missing ancestors, adding those this call made to `made`, outermost
// first. A folder that is there (a link to one included) is used as it is.
[[nodiscard]] std::expected<void, IoError> make_folders(const std::filesystem::path& folder,
                                                        std::vector<std::filesystem::path>& made) {
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path at = folder; !at.empty(); at = at.parent_path()) {
        struct stat info {};
        if (::stat(at.c_str(), &info) == 0)
            break;
        if (errno != ENOENT)
            return std::unexpected(IoError::from_current_errno());
        missing.push_back(at);
        if (at == at.parent_path())
            break;
    }
    for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
        if (::mkdir(at->c_str(), 0777) == 0)
            made.push_back(*at);
        else if (errno != EEXIST)
            return std::unexpected(IoError::from_current_errno());
    }
    return {};
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the name still stands for the open file: a holder removes the file as it lets go, and
// a lock taken on a file that no longer has the name would lock nobody else out.
bool still_named(int fd, const std::filesystem::path& path) {
    struct stat open_file {};
    struct stat named {};
    return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           same_file(open_file, named);
}

// Removes the folders in `made`, innermost first, while they are empty: a folder that holds
// anything (the installation, another run's lock) stays, and so do the ones above it.
void remove_empty_folders(std::vector<std::filesystem::path>& made) {
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder) {
        if (::rmdir(folder->c_str()) != 0 && errno != ENOENT)
            break;
    }
    made.clear();
}

}  // namespace

std::expected<InstallLock, LockFailure> InstallLock::acquire(const std::filesystem::path& lock_file,
                                                             std::chrono::milliseconds limit,
                                                             const OnWait& on_wait) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::filesystem::path> made;
    // Nothing this call made stays when it fails.
    const auto fail = [&made](LockFailure failure) {
        remove_empty_folders(made);
        return std::unexpected(std::move(failure));
    };
    bool told = false;
    int folder_tries = 0;
    for (;;) {
        if (auto folders = make_folders(lock_file.parent_path(), made); !folders)
            return fail(folders.error());
        // Read and write: where flock() is made of byte-range locks (NFS), an exclusive one needs
        // a file open for writing.
        auto opened = files::open_own_file(lock_file, O_RDWR | O_CREAT | O_CLOEXEC);
        if (!opened) {
            if (opened.error().os_code() == ENOENT && ++folder_tries < kFolderTries)
                continue;
            return fail(opened.error());
        }
        files::FileDescriptor fd = std::move(*opened);
        for (;;) {
            if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
                break;
            if (errno == EINTR)
                continue;
            if (errno != EWOULDBLOCK)
                return fail(IoError::from_current_errno());
            if (!told) {
                told = true;
                on_wait(processes::flock_holder(fd.get()));
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return fail(LockTimedOut{processes::flock_holder(fd.get())});
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(kRetryInterval, deadline - now));
        }
        if (still_named(fd.get(), lock_file))
            return InstallLock(std::move(fd), lock_file, std::move(made));
        // The run it waited for removed the file as it let go: the lock is the file at the name.
    }
}

bool InstallLock::held_by_another(const std::filesystem::path& lock_file) {
    const files::FileDescriptor fd(
        ::open(lock_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    return fd && ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
           processes::flock_holder(fd.get()).has_value();
}

InstallLock& InstallLock::operator=(InstallLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
        path_ = std::move(other.path_);
        made_ = std::move(other.made_);
    }
    return *this;
}

InstallLock::~InstallLock() {
    release();
}

void InstallLock::release() {
    if (!fd_)
        return;
    // Removed while still held, so that a run that finds the name free makes a new file rather
    // than lock this one once it is let go. A failure only leaves the file for the next run.
    if (still_named(fd_.get(), path_))
        (void)::unlink(path_.c_str());
    fd_.reset();
    remove_empty_folders(made_);
}

}  // namespace logic
