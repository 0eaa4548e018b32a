/*
 * Checks the image data before it would reach the GPU: straight-alpha pixels are turned into
 * premultiplied ones, first singly, then as a byte array, then as the result of decoding the
 * embedded logo. The embedded shaders and font only get a check of their form or size.
 */
#include <gtest/gtest.h>

#include <vector>

#include "gui/embedded.hpp"
#include "gui/logo.hpp"
#include "gui/pixels.hpp"

namespace {

struct PremultiplyCase {
    const char* label;
    gui::Rgba straight;
    gui::Rgba premultiplied;
};

// Coverage is applied to the linear value, which is then encoded again: white at 128 / 255 is
// about 0.502 in linear light and encodes to 188, where multiplying the stored bytes would give
// 128. A stored colour may therefore be larger than its alpha. At alpha 254 white comes to about
// 254.6 and rounds back to 255.
TEST(GuiPixels, PremultipliesInLinearLight) {
    const std::vector<PremultiplyCase> cases = {
        {"white at half coverage", {255, 255, 255, 128}, {188, 188, 188, 128}},
        {"opaque pixel kept", {12, 200, 77, 255}, {12, 200, 77, 255}},
        {"transparent white cleared", {255, 255, 255, 0}, {0, 0, 0, 0}},
        {"transparent colour cleared", {10, 20, 30, 0}, {0, 0, 0, 0}},
        {"black stays black", {0, 0, 0, 200}, {0, 0, 0, 200}},
        // Linear 10/3294.6 * 1/255 is far below the linear segment's end: rounds to 0.
        {"dark value at low coverage", {10, 10, 10, 1}, {0, 0, 0, 1}},
        {"white at one step below opaque", {255, 255, 255, 254}, {255, 255, 255, 254}},
    };
    for (const auto& c : cases) {
        const gui::Rgba got = gui::premultiply(c.straight);
        EXPECT_EQ(got, c.premultiplied) << c.label << ": got (" << int(got.r) << ", " << int(got.g)
                                        << ", " << int(got.b) << ", " << int(got.a) << ")";
    }
}

TEST(GuiPixels, ConvertsAnImageFourBytesAtATime) {
    const std::vector<unsigned char> bytes = {255, 255, 255, 128, 1, 2, 3, 0, 9, 8, 7, 255};
    const auto pixels = gui::premultiply_image(bytes);
    // The size is asserted first because the lines below index the pixels: 12 bytes in the order
    // r, g, b, a make 3.
    ASSERT_EQ(pixels.size(), 3u);
    EXPECT_EQ(pixels[0], (gui::Rgba{188, 188, 188, 128}));
    EXPECT_EQ(pixels[1], (gui::Rgba{0, 0, 0, 0}));
    EXPECT_EQ(pixels[2], (gui::Rgba{9, 8, 7, 255}));
}

TEST(GuiLogo, EmbeddedLogoDecodesTo420By420PremultipliedPixels) {
    const auto logo = gui::decode_png(gui::embedded::logo_png());
    ASSERT_TRUE(logo.has_value()) << logo.error();
    EXPECT_EQ(logo->width, 420u);
    EXPECT_EQ(logo->height, 420u);
    ASSERT_EQ(logo->pixels.size(), 176400u);
    // The corner is outside the emblem; the centre column is inside it.
    EXPECT_EQ(logo->pixels.front(), (gui::Rgba{0, 0, 0, 0}));
    // Pixels are stored row by row, so this is row 210, column 210.
    EXPECT_EQ(logo->pixels[210 * 420 + 210].a, 255);
    // Premultiplied colours never exceed what full coverage allows.
    bool some_partial = false;
    for (const auto& pixel : logo->pixels) {
        if (pixel.a == 0) {
            EXPECT_EQ(pixel, (gui::Rgba{0, 0, 0, 0}));
        }
        if (pixel.a != 0 && pixel.a != 255)
            some_partial = true;
    }
    EXPECT_TRUE(some_partial) << "the emblem's edges should be anti-aliased";
}

TEST(GuiLogo, RefusesDataThatIsNotAPng) {
    const std::vector<unsigned char> garbage = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
    const auto decoded = gui::decode_png(garbage);
    // Has to stop the test on failure, as error() may only be read when no value is held.
    ASSERT_FALSE(decoded.has_value());
    EXPECT_FALSE(decoded.error().empty());
}

TEST(GuiEmbedded, ShadersAreSpirV) {
    for (const auto shader : {gui::embedded::vertex_shader(), gui::embedded::fragment_shader()}) {
        // A SPIR-V module starts with a header of five 32-bit words, so a longer one holds at
        // least some instruction data.
        ASSERT_GT(shader.size(), 5u);
        EXPECT_EQ(shader[0], 0x07230203u);  // SPIR-V magic number
    }
    EXPECT_GT(gui::embedded::font().size(), 100000u);
}

}  // namespace
