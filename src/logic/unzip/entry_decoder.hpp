#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "logic/unzip/archive_source.hpp"
#include "logic/unzip/error.hpp"
#include "logic/unzip/zip_archive.hpp"

namespace logic::unzip {

// Where decoded bytes go.
class ByteSink {
  public:
    virtual ~ByteSink();
    [[nodiscard]] virtual std::expected<void, Error> write(std::span<const std::uint8_t> bytes) = 0;
    // Whether restart() can drop what was written, so that an entry can be decoded again from
    // its start after a faster way gave up half way.
    virtual bool can_restart() const;
    [[nodiscard]] virtual std::expected<void, Error> restart();
};

// The CRC-32 of zip entries, continued over `bytes`.
std::uint32_t update_crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// Whether the decoder can decode the entry: Encrypted or UnsupportedMethod when it cannot.
[[nodiscard]] std::expected<void, Error> check_decodable(const ZipEntry& entry);

// Decodes entries (stored, deflate, bzip2) into a sink and checks their CRC-32 once the data
// has been read to its end. Keeps its buffers and decoder state from one entry to the next.
// One decoder serves one thread.
class EntryDecoder {
  public:
    enum class Ways : std::uint8_t {
        // Deflate through ISA-L and large bzip2 entries block by block on two threads, where
        // the sink can restart: each falls back to the reference way when anything does not
        // check, so the outcome is the same.
        Fastest,
        // Every entry in one piece through zlib or libbz2, on the calling thread.
        Reference,
    };

    explicit EntryDecoder(Ways ways = Ways::Fastest);
    ~EntryDecoder();
    EntryDecoder(const EntryDecoder&) = delete;
    EntryDecoder& operator=(const EntryDecoder&) = delete;

    // An entry that check_decodable() refuses is refused here too, with nothing written. No more
    // than the entry's declared uncompressed size reaches the sink, whatever the data holds: the
    // first byte beyond it is EntryTooLarge, the bytes up to it having been written. Everything
    // decoded is written before any other failure is returned: ChecksumMismatch (once the data has
    // been read to its end), CorruptDeflate, CorruptBzip2, ReadEntry, OutOfMemory, or the
    // sink's own error.
    [[nodiscard]] std::expected<void, Error> decode(ArchiveSource& source, const ZipEntry& entry,
                                                    ByteSink& destination);

  private:
    struct Streams;

    [[nodiscard]] std::expected<void, Error> copy_stored(ArchiveSource& source,
                                                         const ZipEntry& entry, ByteSink& sink,
                                                         std::uint32_t& crc);
    [[nodiscard]] std::expected<void, Error> inflate(ArchiveSource& source, const ZipEntry& entry,
                                                     ByteSink& sink, std::uint32_t& crc);
    [[nodiscard]] std::expected<void, Error> bunzip(ArchiveSource& source, const ZipEntry& entry,
                                                    ByteSink& sink, std::uint32_t& crc);
#ifdef KORVANE_HAVE_ISAL
    // Decodes a deflate entry with ISA-L, about twice as fast as zlib, streaming through the
    // buffers. True when the data decoded to its end with the right checksum; false when
    // anything did not check, after which the sink may hold part of the entry: the caller
    // starts it again with zlib. The only failure returned is the sink's.
    [[nodiscard]] std::expected<bool, Error> inflate_fast(ArchiveSource& source,
                                                          const ZipEntry& entry, ByteSink& sink,
                                                          std::uint32_t& crc);
#endif

    Ways ways_;
    std::unique_ptr<Streams> streams_;
    std::vector<std::uint8_t> input_;
    std::vector<std::uint8_t> output_;
};

}  // namespace logic::unzip
