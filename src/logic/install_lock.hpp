#pragma once

#include <expected>
#include <filesystem>

#include "logic/files.hpp"
#include "logic/io_error.hpp"

namespace logic {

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
    // Blocks until no other run holds the lock, then holds it until destroyed. The data folder
    // is created (with its ancestors) when it does not exist yet.
    [[nodiscard]] static std::expected<InstallLock, IoError> acquire(
        const std::filesystem::path& data_folder);

  private:
    explicit InstallLock(files::FileDescriptor fd) : fd_(std::move(fd)) {}

    files::FileDescriptor fd_;
};

}  // namespace logic
