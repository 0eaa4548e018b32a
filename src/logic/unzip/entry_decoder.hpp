#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "logic/io_error.hpp"
#include "logic/unzip/archive_source.hpp"
#include "logic/unzip/zip_archive.hpp"

namespace logic::unzip {

// Where decoded bytes go.
class ByteSink {
  public:
    virtual ~ByteSink();
    virtual std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) = 0;
    // Whether restart() can drop what was written, so that an entry can be decoded again from
    // its start after a faster way gave up half way.
    virtual bool can_restart() const;
    virtual std::expected<void, IoError> restart();
};

// The CRC-32 of zip entries, continued over `bytes`.
std::uint32_t update_crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// Decodes entries (stored, deflate, bzip2) into a sink and checks their CRC-32 once the data
// has been read to its end. Keeps its buffers and decoder state from one entry to the next.
// One decoder serves one thread.
class EntryDecoder {
  public:
    EntryDecoder();
    ~EntryDecoder();
    EntryDecoder(const EntryDecoder&) = delete;
    EntryDecoder& operator=(const EntryDecoder&) = delete;

    // The entry must have a supported method and not be encrypted. Everything decoded is
    // written before a failure is returned: "Invalid checksum", "corrupt deflate stream",
    // "bz2 data error", or the source's or the sink's own error.
    std::expected<void, IoError> decode(ArchiveSource& source, const ZipEntry& entry,
                                        ByteSink& sink);

  private:
    struct Streams;

    std::expected<void, IoError> copy_stored(ArchiveSource& source, const ZipEntry& entry,
                                             ByteSink& sink, std::uint32_t& crc);
    std::expected<void, IoError> inflate(ArchiveSource& source, const ZipEntry& entry,
                                         ByteSink& sink, std::uint32_t& crc);
    std::expected<void, IoError> bunzip(ArchiveSource& source, const ZipEntry& entry,
                                        ByteSink& sink, std::uint32_t& crc);
    // Decodes a whole moderate-sized deflate entry in one call; false when this way does not
    // apply or the data did not decode, so that the streaming way runs instead.
    std::expected<bool, IoError> inflate_whole(ArchiveSource& source, const ZipEntry& entry,
                                               ByteSink& sink, std::uint32_t& crc);

    std::unique_ptr<Streams> streams_;
    std::vector<std::uint8_t> input_;
    std::vector<std::uint8_t> output_;
    std::vector<std::uint8_t> whole_input_;
    std::vector<std::uint8_t> whole_output_;
};

}  // namespace logic::unzip
