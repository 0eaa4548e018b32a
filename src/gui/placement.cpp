#include "gui/placement.hpp"

namespace gui {

WindowPosition centred_position(const Monitor& monitor) {
    // Unsigned arithmetic wraps where signed arithmetic would overflow.
    const std::uint32_t x =
        static_cast<std::uint32_t>(monitor.x) + monitor.width / 2 - kWindowWidth / 2;
    const std::uint32_t y =
        static_cast<std::uint32_t>(monitor.y) + monitor.height / 2 - kWindowHeight / 2;
    return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

}  // namespace gui
