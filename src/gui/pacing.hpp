#pragma once

#include <SDL.h>

#include <chrono>

namespace gui {

// The time between two refreshes of a display that refreshes `hertz` times a second; a display
// that reports no rate (0, as virtual displays do) counts as 60 Hz.
std::chrono::nanoseconds refresh_interval(int hertz);

// The refresh interval of the display the window is on, read from SDL's current mode of that
// display.
std::chrono::nanoseconds refresh_interval(SDL_Window* window);

// How many whole milliseconds to wait from `now` so that the wait does not end before `due`:
// the time left rounded up, 0 when `due` has come.
int wait_milliseconds(std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::time_point due);

}  // namespace gui
