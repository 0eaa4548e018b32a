#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Text helpers: UTF-8 (decoding, checking, writing) and the quoted form of texts and paths.
namespace app {

// The well-formed UTF-8 sequence at the start of `bytes`: its code point and its length in
// bytes. Nothing when the sequence is ill-formed (overlong forms, surrogates, values above
// U+10FFFF, a sequence cut short) or `bytes` is empty.
struct DecodedCodePoint {
    char32_t code_point;
    std::size_t length;
};
std::optional<DecodedCodePoint> decode_utf8(std::string_view bytes);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The quoted form used for paths and texts in output and in debug forms: between double quotes,
// with a double quote, a backslash and control characters escaped by a backslash (\n, \t, \r,
// \0, else \u{..}), and bytes that are not valid UTF-8 written as \xNN.
std::string quoted(std::string_view bytes);

// A time span as a person says it: "10 minutes", "1 minute", "90 seconds".
std::string duration_in_words(std::chrono::seconds span);

}  // namespace app
