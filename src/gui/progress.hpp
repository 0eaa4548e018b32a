#pragma once

#include <cstdint>

namespace gui {

// How far a download is: received / total, both as 32-bit floats. A total of 0 gives NaN
// (nothing received) or infinity, which the bar and the percent handle.
float download_fraction(std::uint64_t received, std::uint64_t total);

// The percent shown over the bar: fraction x 100, truncated toward zero and held to 0..255;
// NaN gives 0.
std::uint8_t download_percent(float fraction);

// The width of the bar's fill: the bar's width times the fraction, at most `limit` (where the
// panel clips anyway). NaN gives no fill, infinity the whole limit.
float fill_width(float bar_width, float fraction, float limit);

}  // namespace gui
