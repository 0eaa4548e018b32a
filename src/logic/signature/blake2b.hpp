#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>

#include "logic/base/io_error.hpp"

// OpenSSL's digest context, declared here so that its header stays with the source.
struct evp_md_ctx_st;

namespace logic::signature {

using Digest = std::array<std::uint8_t, 64>;

// BLAKE2b-512 (unkeyed, as minisign hashes a file) over bytes fed as they come, in pieces of any
// size: a package is hashed while it streams to disk, not read again once it is there. Through
// OpenSSL's libcrypto. One thread at a time.
class Blake2b512 {
  public:
    Blake2b512();

    // Adds the bytes after those fed so far.
    void update(std::span<const std::uint8_t> bytes);
    // The hash of every byte fed since it was made, last finished or reset; it then starts
    // again.
    Digest finish();
    // Drops the bytes fed so far: the hash starts again, as a download that starts over does.
    void reset();

  private:
    struct FreeContext {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, FreeContext> context_;
};

// Feeds the bytes of the file at `path` to `hasher`, all of them, and says how many: the part
// file of a resumed download goes first, then the bytes that continue it. Fails with the
// operating system's error; `hasher` has then been fed an unknown part of the file.
[[nodiscard]] std::expected<std::uint64_t, IoError> hash_file(Blake2b512& hasher,
                                                              const std::filesystem::path& path);

}  // namespace logic::signature
