#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Files built into the program, so it needs nothing beside itself at run time.
namespace gui::embedded {

// The logo: a 420 x 420 8-bit RGBA PNG.
std::span<const unsigned char> logo_png();
// The text font (Noto Sans Regular, TrueType).
std::span<const unsigned char> font();
// The renderer's shaders, as SPIR-V words.
std::span<const std::uint32_t> vertex_shader();
std::span<const std::uint32_t> fragment_shader();

}  // namespace gui::embedded
