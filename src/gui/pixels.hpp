#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace gui {

// One pixel, 8 bits per channel, in the order red, green, blue, alpha.
struct Rgba {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 0;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

// Turns a straight-alpha sRGB pixel into a premultiplied one. The multiplication happens in
// linear light, so white at half coverage stays as bright as the GPU would blend it:
// (255, 255, 255, 128) becomes (188, 188, 188, 128). Opaque pixels are kept as they are and
// fully transparent ones become (0, 0, 0, 0).
Rgba premultiply(Rgba pixel);

// The same for a whole image given as bytes, 4 per pixel (r, g, b, a), row by row.
std::vector<Rgba> premultiply_image(std::span<const unsigned char> straight_rgba);

}  // namespace gui
