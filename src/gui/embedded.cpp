/*
 * Places four files in the program's read-only data at assembly time and hands them out as spans.
 * Each use of the macro emits a begin and an end label around the file's bytes and declares both
 * as arrays; the accessors turn a pair of labels into a pointer and a length. Nothing is copied or
 * allocated, so the spans stay valid for the whole run.
 */
#include "gui/embedded.hpp"

// Each file is pulled in by the assembler. The paths come from the build; SPIR-V needs 4-byte
// alignment because it is read as 32-bit words.
#define KORVANE_EMBED(name, path)                                     \
    asm(".section .rodata\n"                                          \
        ".balign 16\n"                                                \
        ".global korvane_embedded_" #name                             \
        "_begin\n"                                                    \
        "korvane_embedded_" #name                                     \
        "_begin:\n"                                                   \
        ".incbin \"" path                                             \
        "\"\n"                                                        \
        ".global korvane_embedded_" #name                             \
        "_end\n"                                                      \
        "korvane_embedded_" #name                                     \
        "_end:\n"                                                     \
        ".byte 0\n"                                                   \
        ".previous\n");                                               \
    extern "C" const unsigned char korvane_embedded_##name##_begin[]; \
    extern "C" const unsigned char korvane_embedded_##name##_end[];

// The first argument becomes part of the symbol names and must be unique in the program. The
// second must expand to a string literal, because it is joined to the neighbouring literals of the
// assembler text.
KORVANE_EMBED(logo, KORVANE_LOGO_PNG)
KORVANE_EMBED(font, KORVANE_FONT_FILE)
KORVANE_EMBED(vertex, KORVANE_VERTEX_SHADER)
KORVANE_EMBED(fragment, KORVANE_FRAGMENT_SHADER)

namespace gui::embedded {
namespace {

std::span<const unsigned char> bytes(const unsigned char* begin, const unsigned char* end) {
    // The end label stands before the extra zero byte, so that byte is not counted.
    return {begin, static_cast<std::size_t>(end - begin)};
}

std::span<const std::uint32_t> words(const unsigned char* begin, const unsigned char* end) {
    // The length is counted in words, not bytes: a 1024-byte file gives 256. The cast relies on
    // the 16-byte alignment set in the macro.
    return {reinterpret_cast<const std::uint32_t*>(begin),
            static_cast<std::size_t>(end - begin) / sizeof(std::uint32_t)};
}

}  // namespace

std::span<const unsigned char> logo_png() {
    return bytes(korvane_embedded_logo_begin, korvane_embedded_logo_end);
}

std::span<const unsigned char> font() {
    return bytes(korvane_embedded_font_begin, korvane_embedded_font_end);
}

std::span<const std::uint32_t> vertex_shader() {
    return words(korvane_embedded_vertex_begin, korvane_embedded_vertex_end);
}

std::span<const std::uint32_t> fragment_shader() {
    return words(korvane_embedded_fragment_begin, korvane_embedded_fragment_end);
}

}  // namespace gui::embedded
