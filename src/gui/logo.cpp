/*
 * Decodes a PNG with libpng's simplified API: the header is read first, then the pixels into a
 * buffer of matching size.
 */
#include "gui/logo.hpp"

#include <png.h>

namespace gui {

std::expected<Image, std::string> decode_png(std::span<const unsigned char> png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
        std::string message = image.message;
        png_image_free(&image);
        return std::unexpected(message);
    }
    // The format must be set before PNG_IMAGE_SIZE, which derives the buffer size from it: four
    // bytes per pixel here.
    image.format = PNG_FORMAT_RGBA;
    std::vector<unsigned char> bytes(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr)) {
        std::string message = image.message;
        png_image_free(&image);
        return std::unexpected(message);
    }
    return Image{image.width, image.height, premultiply_image(bytes)};
}

}  // namespace gui
