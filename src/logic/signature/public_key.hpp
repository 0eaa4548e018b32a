#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace logic::signature {

// Which key made a signature: 8 random bytes that minisign gives each key pair, in the order its
// files hold them.
using KeyId = std::array<std::uint8_t, 8>;

// A publisher's minisign public key: an Ed25519 key and its key ID.
struct PublicKey {
    KeyId id{};
    std::array<std::uint8_t, 32> key{};

    friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

// The key of the base64 line of a minisign public key file ("RW" and 54 more characters: "Ed",
// the key ID and the key). Nothing for any other text, surrounding blanks included.
[[nodiscard]] std::optional<PublicKey> parse_public_key(std::string_view line);

// A key ID as minisign writes it ("minisign public key A7C0A9491F9D7C55"): 16 upper-case hex
// digits, the bytes read as a little-endian number.
std::string key_id_text(const KeyId& id);

}  // namespace logic::signature
