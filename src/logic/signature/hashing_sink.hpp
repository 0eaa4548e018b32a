#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/locks.hpp"
#include "logic/http/download.hpp"
#include "logic/signature/blake2b.hpp"

namespace logic::signature {

// A download's sink that hashes the package as it streams: every byte that `sink` takes is fed
// to `hasher` too, so that the package is never read again to be verified. An answer that
// continues the held bytes continues the hash, which must hold those bytes already (a resumed
// download hashes the part file first); an answer taken from the start starts the hash over. A
// byte that `sink` refuses is not hashed: the download fails with the refusal.
//
// The hashing runs on a thread of its own, beside the download's, so that it costs the download
// no time: the bytes go to it in pieces of kPieceBytes, at most kPieces of them on their way at
// once (a download faster than the hash waits for a piece to come free). Without a thread (the
// system refuses one), the download's thread hashes as it goes.
//
// Thread-safety: the download's thread calls every method; `hasher` is the hashing thread's
// until finish() or the end of the sink.
class HashingSink : public http::PackageSink {
  public:
    static constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
    static constexpr std::size_t kPieces = 4;

    HashingSink(http::PackageSink& sink, Blake2b512& hasher);
    // Hashes what is on its way (see finish) and ends the thread.
    ~HashingSink() override;
    HashingSink(const HashingSink&) = delete;
    HashingSink& operator=(const HashingSink&) = delete;

    [[nodiscard]] std::expected<void, IoError> begin(bool continues,
                                                     std::optional<std::uint64_t> announced,
                                                     const std::string& validator) override;
    [[nodiscard]] std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) override;

    // Waits until every byte taken has been hashed: `hasher` then holds them all, and is the
    // caller's to read.
    void finish();

  private:
    void hash_pieces();
    // Hands the piece being filled to the hashing thread, waiting for room.
    void send_filling();
    // Drops what is on its way and waits for the hashing thread to be idle.
    void drop_queued();

    http::PackageSink& sink_;
    Blake2b512& hasher_;
    std::vector<std::uint8_t> filling_;  // the download's thread's own

    // Shared with the hashing thread, under `mutex_`.
    app::Mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::uint8_t>> queued_ GUARDED_BY(mutex_);
    std::vector<std::vector<std::uint8_t>> spare_ GUARDED_BY(mutex_);  // buffers to fill again
    std::size_t pieces_ GUARDED_BY(mutex_) = 0;  // buffers made besides the first, at most kPieces
    bool hashing_ GUARDED_BY(mutex_) = false;    // the thread is hashing a piece now
    bool stopping_ GUARDED_BY(mutex_) = false;

    std::optional<std::thread> thread_;  // nothing: the download's thread hashes
};

}  // namespace logic::signature
