#include "app/application.hpp"

#include <thread>

namespace app {

void Application::set_state(const State& state) {
    std::unique_lock lock(state_lock_);
    state_ = state;
}

State Application::state() const {
    std::shared_lock lock(state_lock_);
    return state_;
}

void Application::set_logo(TextureHandle logo) {
    std::unique_lock lock(logo_lock_);
    logo_ = logo;
}

std::optional<TextureHandle> Application::logo() const {
    std::shared_lock lock(logo_lock_);
    return logo_;
}

void wait_for_state(const Application& application, const State& wanted) {
    while (application.state() != wanted) {
        std::this_thread::yield();
    }
}

}  // namespace app
