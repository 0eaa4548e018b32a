#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "app/locks.hpp"
#include "logic/base/files.hpp"

namespace logic::files {

// Lets go of held files (FileSystem::hold) on threads of its own, so that the thread that
// replaces them goes on while the file system gives their blocks back. That costs little on most
// disks, but where the file system discards freed blocks at once (ext4 mounted with `discard`
// and without a journal, as virtual machines' disks often are) each file's costs a round trip to
// the device: one after the other, replacing 100,000 small files takes several times as long as
// writing them. Several threads keep several of those round trips going at once.
//
// Bounded: the files given and not let go of yet hold at most kHeldBytes of the disk between
// them, or less as the caller says (the room that the disk has to spare beyond what the caller's
// own work needs), and are at most a quarter of the file descriptors the process may open (at
// most kMostFiles); give() waits for room.
//
// Thread-safety: give() is called by one thread at a time.
class LateRelease {
  public:
    static constexpr std::size_t kThreads = 8;
    static constexpr std::uint64_t kHeldBytes = std::uint64_t{16} << 20;
    static constexpr std::size_t kMostFiles = 256;
    // Files given before a thread is woken for them, and taken by a thread at once.
    static constexpr std::size_t kBatch = 8;

    // The files held hold `spare_bytes` of the disk at most (kHeldBytes at the most).
    explicit LateRelease(std::uint64_t spare_bytes);
    // Lets go of every file still held, waiting for it.
    ~LateRelease();
    LateRelease(const LateRelease&) = delete;
    LateRelease& operator=(const LateRelease&) = delete;

    // Takes `file` to let go of it later, waiting first while those given before hold too much
    // of the disk. One that holds more than the most alone, or nothing, or any when the system
    // gives no threads, is let go of at once, on the calling thread.
    void give(std::unique_ptr<HeldFile> file);

  private:
    struct Given {
        std::unique_ptr<HeldFile> file;
        std::uint64_t bytes = 0;
    };

    void let_go_of_given();
    bool has_room_for(std::uint64_t bytes) const REQUIRES(mutex_);
    // Starts the threads on the first file given: an unpack that replaces nothing starts none.
    bool start() REQUIRES(mutex_);

    const std::size_t most_files_;
    const std::uint64_t most_bytes_;

    app::Mutex mutex_;
    std::condition_variable given_;  // to the threads: a file to let go of, or the end
    std::condition_variable room_;   // to the giver
    std::deque<Given> queue_ GUARDED_BY(mutex_);
    std::uint64_t held_bytes_ GUARDED_BY(mutex_) = 0;  // queued or being let go of
    std::size_t held_files_ GUARDED_BY(mutex_) = 0;
    std::size_t idle_threads_ GUARDED_BY(mutex_) = 0;  // waiting for a file
    bool giver_waiting_ GUARDED_BY(mutex_) = false;
    bool stopping_ GUARDED_BY(mutex_) = false;
    bool started_ GUARDED_BY(mutex_) = false;
    std::vector<std::thread> threads_ GUARDED_BY(mutex_);
};

}  // namespace logic::files
