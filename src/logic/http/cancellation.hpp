#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>

#include "app/locks.hpp"

namespace logic::http {

// Lets one thread abandon what another thread waits for on its behalf: a transfer or the pause
// before a retry. (The standard library's stop tokens would do, but the fuzz build's library
// has none.) Thread-safe; cancelling is final.
class Cancellation {
  public:
    Cancellation() = default;
    Cancellation(const Cancellation&) = delete;
    Cancellation& operator=(const Cancellation&) = delete;

    // Ends the pauses under way and calls the waker that is set, if any.
    void cancel();
    bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

    // Waits `pause`, or less once cancelled.
    void sleep_for(std::chrono::steady_clock::duration pause);

    // While it lives, a cancel calls `wake` (on the cancelling thread), so that a wait that
    // cannot watch the flag itself (libcurl's poll) ends at once; when the cancel came first,
    // `wake` is called here, at once. One at a time.
    class Waker {
      public:
        Waker(Cancellation& cancellation, std::function<void()> wake);
        // Returns once no call of `wake` runs any more.
        ~Waker();
        Waker(const Waker&) = delete;
        Waker& operator=(const Waker&) = delete;

      private:
        Cancellation& cancellation_;
    };

  private:
    // The Waker's two ends, as functions of this class rather than its constructor and
    // destructor, which clang's thread-safety analysis does not look into.
    void set_waker(std::function<void()> wake);
    void clear_waker();

    // Set under the lock too, so that a pause cannot miss it between its check and its wait;
    // atomic, so that the transfer's loop can look at it without taking the lock.
    std::atomic<bool> cancelled_ = false;
    app::Mutex mutex_;
    std::condition_variable woken_;
    std::function<void()> wake_ GUARDED_BY(mutex_);
};

}  // namespace logic::http
