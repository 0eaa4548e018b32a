#include "gui/pixels.hpp"

#include <cmath>

namespace gui {
namespace {

// The sRGB transfer function with the constants scaled to 8-bit values, in 32-bit floats, as
// the GPU's sRGB sampling and encoding use it.
float linear_from_srgb(std::uint8_t value) {
    const float c = value;
    if (c <= 10.0f)
        return c / 3294.6f;
    return std::pow((c + 14.025f) / 269.025f, 2.4f);
}

std::uint8_t srgb_from_linear(float linear) {
    float encoded = 0.0f;
    if (linear <= 0.0f) {
        encoded = 0.0f;
    } else if (linear <= 0.0031308f) {
        encoded = std::round(3294.6f * linear);
    } else if (linear <= 1.0f) {
        // std::round rounds halves away from zero.
        encoded = std::round(269.025f * std::pow(linear, 1.0f / 2.4f) - 14.025f);
    } else {
        encoded = 255.0f;
    }
    if (encoded < 0.0f)
        encoded = 0.0f;
    if (encoded > 255.0f)
        encoded = 255.0f;
    return static_cast<std::uint8_t>(encoded);
}

}  // namespace

Rgba premultiply(Rgba pixel) {
    if (pixel.a == 255)
        return pixel;
    if (pixel.a == 0)
        return {};
    const float coverage = static_cast<float>(pixel.a) / 255.0f;
    return {srgb_from_linear(linear_from_srgb(pixel.r) * coverage),
            srgb_from_linear(linear_from_srgb(pixel.g) * coverage),
            srgb_from_linear(linear_from_srgb(pixel.b) * coverage), pixel.a};
}

std::vector<Rgba> premultiply_image(std::span<const unsigned char> straight_rgba) {
    std::vector<Rgba> pixels;
    pixels.reserve(straight_rgba.size() / 4);
    for (std::size_t i = 0; i + 4 <= straight_rgba.size(); i += 4) {
        pixels.push_back(premultiply(
            {straight_rgba[i], straight_rgba[i + 1], straight_rgba[i + 2], straight_rgba[i + 3]}));
    }
    return pixels;
}

}  // namespace gui
