#include "app/application.hpp"

namespace app {

void Application::set_state(const State& state) {
    {
        const WriterLock lock(state_lock_);
        state_ = state;
    }
    // Wakes only threads that wait; with none (the usual case, many times per download) this
    // costs no system call.
    state_writes_.fetch_add(1, std::memory_order_release);
    state_writes_.notify_all();
}

void Application::wait_for_state(const State& wanted) const {
    for (;;) {
        // Read the counter before the state: a write that lands after the comparison changes
        // the counter, so the wait below returns at once instead of missing it.
        const std::uint32_t seen = state_writes_.load(std::memory_order_acquire);
        if (state() == wanted)
            return;
        state_writes_.wait(seen, std::memory_order_acquire);
    }
}

void Application::set_finished() {
    finished_.store(true, std::memory_order_release);
    finished_.notify_all();
}

void Application::wait_until_finished() const {
    finished_.wait(false, std::memory_order_acquire);
}

State Application::state() const {
    const ReaderLock lock(state_lock_);
    return state_;
}

void Application::set_logo(TextureHandle logo) {
    const WriterLock lock(logo_lock_);
    logo_ = logo;
}

std::optional<TextureHandle> Application::logo() const {
    const ReaderLock lock(logo_lock_);
    return logo_;
}

void wait_for_state(const Application& application, const State& wanted) {
    application.wait_for_state(wanted);
}

}  // namespace app
