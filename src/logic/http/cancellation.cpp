/*
 * Lets one thread stop another's work: cancelling sets a flag, ends a sleep in progress and calls
 * the registered waker, with one mutex ordering these steps.
 */
#include "logic/http/cancellation.hpp"

namespace logic::http {

void Cancellation::cancel() {
    const app::MutexLock lock(mutex_);
    cancelled_.store(true, std::memory_order_release);
    woken_.notify_all();
    // Called under the lock, so that the waker's owner cannot go away meanwhile.
    if (wake_)
        wake_();
}

void Cancellation::sleep_for(std::chrono::steady_clock::duration pause) {
    const auto until = std::chrono::steady_clock::now() + pause;
    app::MutexLock lock(mutex_);
    // The deadline is fixed beforehand, so an early wake-up only waits out the remainder.
    while (!cancelled() && std::chrono::steady_clock::now() < until)
        lock.wait_until(woken_, until);
}

void Cancellation::set_waker(std::function<void()> wake) {
    const app::MutexLock lock(mutex_);
    // A cancel() that came before registration found no waker to call, so the call is made up for
    // here.
    if (cancelled())
        wake();
    wake_ = std::move(wake);
}

void Cancellation::clear_waker() {
    const app::MutexLock lock(mutex_);
    wake_ = nullptr;
}

Cancellation::Waker::Waker(Cancellation& cancellation, std::function<void()> wake)
    : cancellation_(cancellation) {
    cancellation_.set_waker(std::move(wake));
}

Cancellation::Waker::~Waker() {
    cancellation_.clear_waker();
}

}  // namespace logic::http
