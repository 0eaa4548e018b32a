/*
 * Reads a key from its base64 line, and writes a key ID as hex digits.
 */
#include "logic/signature/public_key.hpp"

#include <algorithm>
#include <cstddef>

#include "logic/signature/base64.hpp"

namespace logic::signature {

std::optional<PublicKey> parse_public_key(std::string_view line) {
    // "Ed", the key ID, the key.
    std::array<std::uint8_t, 2 + 8 + 32> bytes{};
    if (!decode_base64(line, bytes) || bytes[0] != 'E' || bytes[1] != 'd')
        return std::nullopt;
    PublicKey key;
    std::copy_n(bytes.begin() + 2, key.id.size(), key.id.begin());
    // The key starts at byte 10, after the 2 of "Ed" and the 8 of the ID.
    std::copy_n(bytes.begin() + 2 + key.id.size(), key.key.size(), key.key.begin());
    return key;
}

std::string key_id_text(const KeyId& id) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    // Runs from index 7 down to 0: id[7] = 0xA7 gives the leading "A7".
    for (std::size_t i = id.size(); i-- > 0;) {
        text += kDigits[id[i] >> 4];
        text += kDigits[id[i] & 0xF];
    }
    return text;
}

}  // namespace logic::signature
