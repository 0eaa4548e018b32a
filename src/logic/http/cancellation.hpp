#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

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
    std::atomic<bool> cancelled_ = false;
    std::mutex mutex_;
    std::condition_variable woken_;
    std::function<void()> wake_;  // guarded by mutex_
};

}  // namespace logic::http
