#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <variant>

#include "logic/base/files.hpp"
#include "logic/base/io_error.hpp"
#include "logic/base/processes.hpp"

namespace logic {

// Another process held the lock for the whole wait.
struct LockTimedOut {
    std::optional<processes::Process> holder;  // as the system named it when the wait ended
};

// Why the lock was not taken: the data folder could not be created, opened or locked (an I/O
// failure), or the wait ran out.
using LockFailure = std::variant<IoError, LockTimedOut>;

// Keeps two runs of the updater (a double click on the launcher) from working on the same
// installation at once: the second waits until the first has finished, then decides from the
// record that the first one left.
//
// The lock is an advisory lock on the user's data folder that holds the install root, so that
// taking it creates nothing inside the install root (a first run that fails leaves no install
// root behind), and the system drops it when the process ends, however it ends. The descriptor
// is not inherited by the programs the run starts.
class InstallLock {
  public:
    // Told once, at once, that the lock is held by another process: that process, when the
    // system names it.
    using OnWait = std::function<void(const std::optional<processes::Process>& holder)>;

    // Takes the lock at once when it is free. Otherwise calls `on_wait`, then tries again a few
    // times a second until `limit` has passed, and fails with LockTimedOut. The data folder is
    // created (with its ancestors) when it does not exist yet.
    [[nodiscard]] static std::expected<InstallLock, LockFailure> acquire(
        const std::filesystem::path& data_folder, std::chrono::milliseconds limit,
        const OnWait& on_wait);

    // Whether another process holds the lock now, as far as the system's lock table names it (a
    // holder hidden in another PID namespace is not seen). Looks only: it creates, locks and
    // waits for nothing, so that a run can ask before it may touch the installation.
    static bool held_by_another(const std::filesystem::path& data_folder);

  private:
    explicit InstallLock(files::FileDescriptor fd) : fd_(std::move(fd)) {}

    files::FileDescriptor fd_;
};

}  // namespace logic
