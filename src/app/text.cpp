/*
 * Turns bytes into code points and back, and builds the printable forms of byte strings and time
 * spans. One strict parser measures the sequence at the front of a view; decoding, checking, lossy
 * conversion and quoting all rely on it, so they agree on what is well-formed. The loops drop the
 * measured length from the front of the view and go on until it is empty. A length of 0 means
 * ill-formed, so each loop must deal with it itself or it would stop advancing.
 */
#include "app/text.hpp"

#include <array>
#include <cstdint>
#include <cstdio>

namespace app {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `bytes`, or 0 when it is ill-formed.
std::size_t utf8_sequence_length(std::string_view bytes, char32_t* code_point) {
    if (bytes.empty())
        return 0;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    }
    std::size_t length = 0;
    char32_t value = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    // C0 and C1 could only start overlong forms, so two-byte leads begin at C2. Stray continuation
    // bytes and leads above F4 reach the last branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
        if (lead == 0xE0)
            low = 0xA0;  // overlong
        if (lead == 0xED)
            high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
        if (lead == 0xF0)
            low = 0x90;  // overlong
        if (lead == 0xF4)
            high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    // The length is checked before the loop reads further bytes, so a sequence cut off by the end
    // of the view is refused without reading past it.
    if (bytes.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t continuation = byte(i);
        // Only the second byte has a narrowed range, which is enough to rule out overlong forms,
        // surrogates and values above the maximum.
        const std::uint8_t min = i == 1 ? low : 0x80;
        const std::uint8_t max = i == 1 ? high : 0xBF;
        if (continuation < min || continuation > max)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC starts at 2, becomes 0x82, then 0x20AC.
        value = (value << 6) | (continuation & 0x3Fu);
    }
    *code_point = value;
    return length;
}

void append_hex(std::string& out, unsigned value, int digits) {
    std::array<char, 16> buffer{};
    // The digit count is a minimum, padded with zeros: value 10 gives "0a" with two digits and "a"
    // with one.
    std::snprintf(buffer.data(), buffer.size(), "%0*x", digits, value);
    out += buffer.data();
}

}  // namespace

std::optional<DecodedCodePoint> decode_utf8(std::string_view bytes) {
    char32_t code_point = 0;
    const std::size_t length = utf8_sequence_length(bytes, &code_point);
    if (length == 0)
        return std::nullopt;
    return DecodedCodePoint{code_point, length};
}

void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        // Three bytes carry 4, 6 and 6 bits, highest first: U+20AC becomes E2 82 AC.
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        char32_t code_point = 0;
        const std::size_t length = utf8_sequence_length(bytes, &code_point);
        if (length == 0)
            return false;
        bytes.remove_prefix(length);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        char32_t code_point = 0;
        const std::size_t length = utf8_sequence_length(bytes, &code_point);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // One byte is dropped, not the whole failed sequence, so a valid character right after
            // it survives. E2 82 followed by "A" gives two replacement characters and then "A".
            bytes.remove_prefix(1);
        } else {
            out.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        }
    }
    return out;
}

std::string quoted(std::string_view bytes) {
    std::string out = "\"";
    while (!bytes.empty()) {
        char32_t code_point = 0;
        const std::size_t length = utf8_sequence_length(bytes, &code_point);
        if (length == 0) {
            out += "\\x";
            // The cast to an unsigned byte comes first, since a negative char would widen to a
            // value such as ffffffff instead of ff.
            append_hex(out, static_cast<std::uint8_t>(bytes[0]), 2);
            bytes.remove_prefix(1);
            continue;
        }
        switch (code_point) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\0':
                out += "\\0";
                break;
            default:
                if (code_point < 0x20 || code_point == 0x7F) {
                    out += "\\u{";
                    append_hex(out, static_cast<unsigned>(code_point), 1);
                    out += "}";
                } else {
                    out.append(bytes.substr(0, length));
                }
        }
        bytes.remove_prefix(length);
    }
    out += '"';
    return out;
}

std::string duration_in_words(std::chrono::seconds span) {
    const auto count = span.count();
    // Only whole minutes are named as minutes, so nothing is rounded: 120 gives "2 minutes", 90
    // stays "90 seconds". Zero is also a multiple of 60 and is excluded to read "0 seconds".
    if (count != 0 && count % 60 == 0)
        return std::to_string(count / 60) + (count == 60 ? " minute" : " minutes");
    return std::to_string(count) + (count == 1 ? " second" : " seconds");
}

}  // namespace app
