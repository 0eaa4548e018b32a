#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "logic/signature/blake2b.hpp"
#include "logic/signature/error.hpp"
#include "logic/signature/minisig.hpp"
#include "logic/signature/public_key.hpp"

// Whether a package is the publisher's: a minisign signature beside it, made offline with one of
// the publisher's keys, over the package's BLAKE2b-512 hash, with a trusted comment that names
// the build ("tag:TAG"). Ed25519 from OpenSSL's libcrypto.
namespace logic::signature {

// What the signature says about itself, checked before its package is fetched: it was made with
// one of `keys` (UnknownKey), its trusted comment is the one signed with it (CommentMismatch), and
// that comment holds the token "tag:TAG" for `tag` exactly (OtherBuild). Tokens are separated by
// spaces and tabs, as in minisign's own comments ("timestamp:1623456789\tfile:korvane-linux.zip");
// a comment may name several builds, when the publisher signed one package for each of them.
[[nodiscard]] std::expected<void, Error> check_signature(const Signature& signature,
                                                         std::span<const PublicKey> keys,
                                                         std::string_view tag);

// check_signature, then whether the signature verifies over `digest`, the BLAKE2b-512 hash of
// the package's bytes (Mismatch).
[[nodiscard]] std::expected<void, Error> verify(const Signature& signature, const Digest& digest,
                                                std::span<const PublicKey> keys,
                                                std::string_view tag);

// The signature kept in the file at `path` (at most kMaxSignatureBytes, a regular file, never
// read through a symbolic link): parse_signature's failures, and Read when it cannot be read.
[[nodiscard]] std::expected<Signature, Error> load_signature(const std::filesystem::path& path);

// Whether the package kept at `package` is still the one that its kept signature, at
// `signature_file`, verified for build `tag`: load_signature, the package hashed whole, verify.
// Read when either file cannot be read.
[[nodiscard]] std::expected<void, Error> verify_kept_package(
    const std::filesystem::path& package, const std::filesystem::path& signature_file,
    std::span<const PublicKey> keys, std::string_view tag);

// verify_kept_package, giving the package's BLAKE2b-512 hash once it verifies, so that another
// signature can be checked against the same bytes without reading them again.
[[nodiscard]] std::expected<Digest, Error> kept_package_digest(
    const std::filesystem::path& package, const std::filesystem::path& signature_file,
    std::span<const PublicKey> keys, std::string_view tag);

// Hashes a kept package's bytes into the hasher it is given: Read when they cannot be read.
using PackageHashing = std::function<std::expected<void, Error>(Blake2b512&)>;

// kept_package_digest of the package whose bytes `hash` gives (read from a file already open,
// say), called only once the kept signature has passed the checks that need no hash.
[[nodiscard]] std::expected<Digest, Error> kept_package_digest(
    const std::filesystem::path& signature_file, std::span<const PublicKey> keys,
    std::string_view tag, const PackageHashing& hash);

}  // namespace logic::signature
