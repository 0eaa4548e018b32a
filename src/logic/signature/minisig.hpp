#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "logic/signature/error.hpp"
#include "logic/signature/public_key.hpp"

namespace logic::signature {

// The most bytes a signature file may have. minisign's own are about 300 bytes; the rest leaves
// room for long comments, and a server that answers with more is not serving a signature.
inline constexpr std::size_t kMaxSignatureBytes = 4096;

using Ed25519Signature = std::array<std::uint8_t, 64>;

// A minisign signature of a file, in its hashed form: made with `key_id`'s key over the
// BLAKE2b-512 hash of the file's bytes, with a trusted comment that the global signature binds
// to it.
struct Signature {
    KeyId key_id{};
    Ed25519Signature signature{};         // over the file's BLAKE2b-512 hash
    std::string trusted_comment;          // the text after "trusted comment: "
    Ed25519Signature global_signature{};  // over `signature` followed by `trusted_comment`

    friend bool operator==(const Signature&, const Signature&) = default;
};

// Reads a minisign signature file (`FILE.minisig`): four lines, each ended by a line feed (or a
// carriage return and a line feed; the last may end the text instead):
//   untrusted comment: ANY TEXT
//   base64 of "ED", the key ID and the signature
//   trusted comment: ANY TEXT
//   base64 of the global signature
// and nothing after them; no line holds a NUL byte or another carriage return. Fails with
// TooLarge over kMaxSignatureBytes, with Legacy for a signature of minisign's legacy algorithm
// ("Ed"), and with Malformed, naming the first line that is wrong, for anything else.
[[nodiscard]] std::expected<Signature, Error> parse_signature(std::string_view text);

}  // namespace logic::signature
