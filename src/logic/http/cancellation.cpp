/*
 * An atomic flag carries the cancel, while one mutex orders it against sleepers and the setting of
 * the waker, so that neither misses it.
 */
#include "logic/http/cancellation.hpp"

namespace logic::http {

void Cancellation::cancel() {
    std::lock_guard lock(mutex_);
    // Set under the mutex: otherwise a sleeper between its check and its wait would miss the
    // notification.
    cancelled_.store(true, std::memory_order_release);
    woken_.notify_all();
    // Called under the lock, so that the waker's owner cannot go away meanwhile.
    if (wake_)
        wake_();
}

void Cancellation::sleep_for(std::chrono::steady_clock::duration pause) {
    std::unique_lock lock(mutex_);
    woken_.wait_for(lock, pause, [this] { return cancelled(); });
}

Cancellation::Waker::Waker(Cancellation& cancellation, std::function<void()> wake)
    : cancellation_(cancellation) {
    std::lock_guard lock(cancellation_.mutex_);
    if (cancellation_.cancelled())
        wake();
    cancellation_.wake_ = std::move(wake);
}

Cancellation::Waker::~Waker() {
    // Waits out a running `wake`, which therefore must not destroy its own Waker.
    std::lock_guard lock(cancellation_.mutex_);
    cancellation_.wake_ = nullptr;
}

}  // namespace logic::http
