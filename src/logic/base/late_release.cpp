#include "logic/base/late_release.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <system_error>

namespace logic::files {
namespace {

// A quarter of what the process may open: the rest stays for the files being written, the
// package being read and whatever else the process has open.
std::size_t most_held_files() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return LateRelease::kMostFiles;
    return static_cast<std::size_t>(std::min<rlim_t>(LateRelease::kMostFiles, limit.rlim_cur / 4));
}

}  // namespace

LateRelease::LateRelease(std::uint64_t spare_bytes)
    : most_files_(most_held_files()), most_bytes_(std::min(spare_bytes, kHeldBytes)) {}

LateRelease::~LateRelease() {
    std::vector<std::thread> threads;
    {
        const app::MutexLock lock(mutex_);
        stopping_ = true;
        threads = std::move(threads_);
    }
    given_.notify_all();
    for (std::thread& thread : threads)
        thread.join();
}

bool LateRelease::start() {
    if (started_)
        return !threads_.empty();
    started_ = true;
    try {
        for (std::size_t i = 0; i < kThreads; ++i)
            threads_.emplace_back([this] { let_go_of_given(); });
    } catch (const std::system_error&) {
        // Fewer threads: those that started let go of everything.
    }
    return !threads_.empty();
}

bool LateRelease::has_room_for(std::uint64_t bytes) const {
    return held_files_ < most_files_ && held_bytes_ + bytes <= most_bytes_;
}

void LateRelease::give(std::unique_ptr<HeldFile> file) {
    const std::uint64_t bytes = file->allocated();
    app::MutexLock lock(mutex_);
    if (bytes == 0 || bytes > most_bytes_ || most_files_ == 0 || !start()) {
        lock.unlock();
        file.reset();
        return;
    }
    if (!has_room_for(bytes)) {
        // Whatever waits in the queue is let go of now: room comes from nothing else.
        given_.notify_all();
        giver_waiting_ = true;
        while (!has_room_for(bytes))
            lock.wait(room_);
        giver_waiting_ = false;
    }
    queue_.push_back(Given{std::move(file), bytes});
    held_bytes_ += bytes;
    ++held_files_;
    // A thread is woken once a batch waits, not for each file: waking it costs more than letting
    // go of a file does on most disks. The last files wait for the end at the latest.
    if (idle_threads_ > 0 && queue_.size() >= kBatch)
        given_.notify_one();
}

void LateRelease::let_go_of_given() {
    app::MutexLock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_)
                return;
            ++idle_threads_;
            lock.wait(given_);
            --idle_threads_;
            continue;
        }
        // A batch at a time, so that the threads and the giver do not take turns at the lock for
        // every file.
        std::array<Given, kBatch> batch;
        std::size_t taken = 0;
        while (taken < kBatch && !queue_.empty()) {
            batch[taken++] = std::move(queue_.front());
            queue_.pop_front();
        }
        lock.unlock();
        std::uint64_t bytes = 0;
        for (std::size_t index = 0; index < taken; ++index) {
            batch[index].file.reset();  // where the file system gives the blocks back
            bytes += batch[index].bytes;
        }
        lock.lock();
        held_bytes_ -= bytes;
        held_files_ -= taken;
        // The giver goes on once half the room is free again, not at every file: waking it costs
        // as much as what it waits for. It is woken at the latest when nothing is held.
        if (giver_waiting_ && held_files_ <= most_files_ / 2 && held_bytes_ <= most_bytes_ / 2)
            room_.notify_one();
    }
}

}  // namespace logic::files
