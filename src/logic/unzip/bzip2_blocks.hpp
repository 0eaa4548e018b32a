#pragma once

#include <cstdint>
#include <expected>

#include "logic/unzip/archive_source.hpp"
#include "logic/unzip/entry_decoder.hpp"
#include "logic/unzip/error.hpp"

namespace logic::unzip {

// Compressed size from which a bzip2 entry is decoded block by block on two threads; smaller
// ones are not worth the threads and the extra checks.
inline constexpr std::uint64_t kBzip2BlocksMinimum = 2 << 20;

// Whether the fast ways decode the entry block by block.
inline bool decodes_block_by_block(const ZipEntry& entry) {
    return static_cast<Method>(entry.method) == Method::Bzip2 &&
           entry.compressed_size >= kBzip2BlocksMinimum;
}

// Decodes the bzip2 stream of `size` bytes at `offset` of the source block by block: the
// blocks are found by their start marker, each is decoded on its own (the calling thread and
// one helper thread, a few blocks in flight), and the decoded bytes are written to the sink in
// order, with their CRC-32 folded into `crc`. Every block's own checksum and the stream's
// combined checksum are checked.
//
// A start marker can also occur by chance inside a block, and the data may be damaged: true
// when the whole stream decoded and checked, false when anything did not (including the
// source failing to read). After false the sink may hold part of the data and `crc` is
// meaningless; the caller throws both away and decodes the stream from its start in one
// piece, which gives the exact outcome and message. The only failure returned is the sink's.
[[nodiscard]] std::expected<bool, Error> decode_bzip2_blocks(ArchiveSource& source,
                                                             std::uint64_t offset,
                                                             std::uint64_t size, ByteSink& sink,
                                                             std::uint32_t& crc);

}  // namespace logic::unzip
