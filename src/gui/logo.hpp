#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "gui/pixels.hpp"

namespace gui {

// A decoded image: premultiplied colours, row by row from the top-left pixel.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<Rgba> pixels;
};

// Decodes an in-memory PNG into 8-bit RGBA and premultiplies it. The error is the decoder's
// message.
[[nodiscard]] std::expected<Image, std::string> decode_png(std::span<const unsigned char> png);

}  // namespace gui
