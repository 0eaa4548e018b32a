#include "logic/signature/base64.hpp"

#include <cstddef>

namespace logic::signature {
namespace {

// The value of one base64 character, or nothing for a character outside the alphabet.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

bool decode_base64(std::string_view text, std::span<std::uint8_t> out) {
    if (text.size() != (out.size() + 2) / 3 * 4)
        return false;
    const std::size_t padding = (3 - out.size() % 3) % 3;
    const std::size_t characters = text.size() - padding;
    std::uint32_t bits = 0;
    unsigned held = 0;  // how many of `bits` are not yet written out
    std::size_t written = 0;
    for (std::size_t i = 0; i < characters; ++i) {
        const int value = sextet(text[i]);
        if (value < 0)
            return false;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out[written++] = static_cast<std::uint8_t>(bits >> held);
            bits &= (1U << held) - 1;
        }
    }
    // The bits left over after the last byte must be zero, or several texts would give the
    // same bytes.
    if (bits != 0)
        return false;
    for (std::size_t i = characters; i < text.size(); ++i) {
        if (text[i] != '=')
            return false;
    }
    return written == out.size();
}

}  // namespace logic::signature
