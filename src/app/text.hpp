#pragma once

#include <string>
#include <string_view>

namespace app {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The quoted form used for paths and texts in output and in debug forms: between double quotes,
// with a double quote, a backslash and control characters escaped by a backslash (\n, \t, \r,
// \0, else \u{..}), and bytes that are not valid UTF-8 written as \xNN.
std::string quoted(std::string_view bytes);

}  // namespace app
