#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace logic::signature {

// Decodes `text`, standard base64 with its padding, into exactly `out.size()` bytes. Only the
// one text that encodes those bytes is accepted: no blanks or line breaks, no other alphabet,
// no missing or extra padding, no bits set after the last byte. False otherwise, and `out` holds
// nothing that may be used.
[[nodiscard]] bool decode_base64(std::string_view text, std::span<std::uint8_t> out);

}  // namespace logic::signature
