/*
 * Computes a progress bar's numbers in floats: one fraction feeds both the percent and the fill
 * width, which each filter out NaN.
 */
#include "gui/progress.hpp"

#include <cmath>

namespace gui {

float download_fraction(std::uint64_t received, std::uint64_t total) {
    return static_cast<float>(received) / static_cast<float>(total);
}

std::uint8_t download_percent(float fraction) {
    const float percent = fraction * 100.0f;
    if (std::isnan(percent) || percent <= 0.0f)
        return 0;
    // Must come before the cast: converting a float too large for the byte is undefined.
    if (percent >= 255.0f)
        return 255;
    return static_cast<std::uint8_t>(percent);
}

float fill_width(float bar_width, float fraction, float limit) {
    const float width = bar_width * fraction;
    if (std::isnan(width) || width <= 0.0f)
        return 0.0f;
    return width < limit ? width : limit;
}

}  // namespace gui
