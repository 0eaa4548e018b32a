#pragma once

#include <cstdint>

namespace gui {

// The window's fixed inner size, in physical pixels.
inline constexpr std::uint32_t kWindowWidth = 320;
inline constexpr std::uint32_t kWindowHeight = 400;

// A monitor's position and size in physical pixels.
struct Monitor {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct WindowPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const WindowPosition&, const WindowPosition&) = default;
};

// The top-left corner that puts the window's centre on the monitor's centre. The halving drops
// any remainder and the sums wrap in 32 bits; the result is not clamped to the monitor, so a
// monitor smaller than the window gives a negative corner.
WindowPosition centred_position(const Monitor& monitor);

}  // namespace gui
