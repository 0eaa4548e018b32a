/*
 * Works out the refresh interval of a display and the wait that is left until a moment in time.
 */
#include "gui/pacing.hpp"

#include <limits>

namespace gui {

std::chrono::nanoseconds refresh_interval(int hertz) {
    constexpr int kUnreportedHertz = 60;
    const auto rate =
        static_cast<std::chrono::nanoseconds::rep>(hertz > 0 ? hertz : kUnreportedHertz);
    // Integer division drops the fraction: 60 Hz gives 16,666,666 ns.
    return std::chrono::nanoseconds(std::chrono::seconds(1)) / rate;
}

std::chrono::nanoseconds refresh_interval(SDL_Window* window) {
    SDL_DisplayMode mode{};
    const int display = SDL_GetWindowDisplayIndex(window);
    if (display < 0 || SDL_GetCurrentDisplayMode(display, &mode) != 0)
        return refresh_interval(0);
    return refresh_interval(mode.refresh_rate);
}

int wait_milliseconds(std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::time_point due) {
    if (due <= now)
        return 0;
    // Rounding down would turn the last 0.2 ms into a wait of 0; rounding up gives 1.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                  : static_cast<int>(left);
}

}  // namespace gui
