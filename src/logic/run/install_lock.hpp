#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "logic/base/files.hpp"
#include "logic/base/io_error.hpp"
#include "logic/base/processes.hpp"

namespace logic {

// Another process held the lock for the whole wait.
struct LockTimedOut {
    std::optional<processes::Process> holder;  // as the system named it when the wait ended
};

// Why the lock was not taken: its file or the folders above it could not be created, opened or
// locked (an I/O failure), or the wait ran out.
using LockFailure = std::variant<IoError, LockTimedOut>;

// Keeps two runs of the updater (a double click on the launcher) from working on the same
// installation at once: the second waits until the first has finished, then decides from the
// record that the first one left.
//
// The lock is an advisory lock on a file of the installation's own (korvane-updater.lock in the
// install root), not on a folder that other programs share. The system drops it when the process
// ends, however it ends; the descriptor is not inherited by the programs the run starts. The
// file is there only while a run holds it (or after a run that was killed): the run removes it
// as it lets go, with the folders that it made for it and that are still empty, so that a first
// run that fails early leaves no install root behind. A run that takes a lock whose file was
// removed meanwhile takes it again on the file at the name, so that two runs never hold two
// files.
class InstallLock {
  public:
    // Told once, at once, that the lock is held by another process: that process, when the
    // system names it.
    using OnWait = std::function<void(const std::optional<processes::Process>& holder)>;

    // Takes the lock at `lock_file` at once when it is free. Otherwise calls `on_wait`, then
    // tries again a few times a second until `limit` has passed, and fails with LockTimedOut. The
    // file's folder is created (with its ancestors) when it does not exist yet. The file is
    // opened as the updater's own files are (files::open_own_file): a symbolic link, a FIFO, a
    // socket or a device in its place is removed and never followed nor waited on; a folder
    // there fails (EISDIR).
    [[nodiscard]] static std::expected<InstallLock, LockFailure> acquire(
        const std::filesystem::path& lock_file, std::chrono::milliseconds limit,
        const OnWait& on_wait);

    // Whether another process holds the lock at `lock_file` now, as far as the system's lock
    // table names it (a holder hidden in another PID namespace is not seen). Looks only: it
    // creates, locks and waits for nothing, so that a run can ask before it may touch the
    // installation.
    static bool held_by_another(const std::filesystem::path& lock_file);

    InstallLock(InstallLock&& other) noexcept = default;
    InstallLock& operator=(InstallLock&& other) noexcept;
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;
    // Lets go: removes the file, then the folders that acquire() made, while they are empty.
    ~InstallLock();

  private:
    InstallLock(files::FileDescriptor fd, std::filesystem::path path,
                std::vector<std::filesystem::path> made)
        : fd_(std::move(fd)), path_(std::move(path)), made_(std::move(made)) {}
    void release();

    files::FileDescriptor fd_;
    std::filesystem::path path_;
    std::vector<std::filesystem::path> made_;  // the folders acquire() created, outermost first
};

}  // namespace logic
