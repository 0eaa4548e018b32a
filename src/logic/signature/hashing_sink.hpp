#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "logic/http/download.hpp"
#include "logic/signature/blake2b.hpp"

namespace logic::signature {

// A download's sink that hashes the package as it streams: every byte that `sink` takes is fed
// to `hasher` too, so that the package is never read again to be verified. An answer that
// continues the held bytes continues the hash, which must hold those bytes already (a resumed
// download hashes the part file first); an answer taken from the start starts the hash over. A
// byte that `sink` refuses is not hashed: the download fails with the refusal.
class HashingSink : public http::PackageSink {
  public:
    HashingSink(http::PackageSink& sink, Blake2b512& hasher) : sink_(sink), hasher_(hasher) {}

    [[nodiscard]] std::expected<void, IoError> begin(bool continues,
                                                     std::optional<std::uint64_t> announced,
                                                     const std::string& validator) override;
    [[nodiscard]] std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) override;

  private:
    http::PackageSink& sink_;
    Blake2b512& hasher_;
};

}  // namespace logic::signature
