#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "logic/unzip/zip_archive.hpp"

// Which bytes of a new package an older package on the disk already holds, found from the new
// package's central directory alone, so that only the rest needs to be fetched: an update that
// costs what changed, not the whole package.
namespace logic::unzip {

// The compressed data of an entry of the new package, which the kept package holds as the data
// of one of its own entries.
struct ReusedData {
    std::uint64_t offset = 0;  // where the data begins in the new package
    std::uint64_t length = 0;
    std::uint64_t kept_offset = 0;  // where the same bytes begin in the kept package
    // Where the new entry's local header begins: its data begins at `offset` only when that
    // header is as long as the kept entry's (which is all that the central directory cannot
    // tell). Whoever copies the data checks the header first.
    std::uint64_t header_offset = 0;

    friend bool operator==(const ReusedData&, const ReusedData&) = default;
};

// The new package's data that the kept one holds, in file order, never overlapping one another,
// a local header or the central directory. Every other byte of the new package (local headers,
// changed entries, the central directory and the end records, anything between) is not held.
//
// An entry's data is the same in both packages when the two entries have the same CRC-32,
// compressed and uncompressed sizes, method and general-purpose flags: compressed bytes that
// differ would decode to other bytes, and their CRC would differ. Entries without data (folders,
// empty files) need nothing. The entries may lie in any order in either package, a kept entry may
// serve several new ones, and of kept entries with the same data the first serves. A new entry
// whose data would reach past the next local header or into the central directory is not taken.
//
// `entries` is the new package's central directory (read_central_directory: header offsets, no
// data offsets), `directory` where it lies; `kept` the kept package's entries with their data
// located (read_entries).
std::vector<ReusedData> plan_reuse(std::span<const ZipEntry> entries,
                                   const DirectoryPlace& directory, std::span<const ZipEntry> kept);

// One stretch of the new package and where its bytes come from.
struct PackagePiece {
    enum class Source : std::uint8_t {
        Fetch,   // from the server: each piece is one request (a range)
        Kept,    // copied from the kept package, `reused` telling from where
        InHand,  // already fetched (the package's end, read to find its central directory)
    };
    Source source = Source::Fetch;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    ReusedData reused;  // Kept: the reused data this piece is (all of it, or its end)

    friend bool operator==(const PackagePiece&, const PackagePiece&) = default;
};

// What merging may add to the bytes that must be fetched anyway: a hundredth of them, and 128 KiB.
// An update stays within a few percent of what changed, whatever the network is judged to cost.
inline constexpr std::uint64_t kMergedShare = 100;
inline constexpr std::uint64_t kMergedExtra = std::uint64_t{128} << 10;

// The pieces that assemble the new package of `size` bytes from byte `held` on (what a part file
// holds already is not asked for again), in file order and without a gap: the bytes from
// `in_hand` to the end are held in memory, the data of `reused` is copied, and the rest is
// fetched. Reused data shorter than `request_cost` is fetched with the bytes around it, in one
// request instead of two: the bytes between two requests are merged into them when fetching them
// costs less than asking once more; the shortest first, as long as what they add stays within
// kMergedShare and kMergedExtra. Reused data that `held` cuts into is copied from where it is
// cut; `in_hand` cuts into it the same way.
std::vector<PackagePiece> plan_pieces(std::span<const ReusedData> reused, std::uint64_t size,
                                      std::uint64_t held, std::uint64_t in_hand,
                                      std::uint64_t request_cost);

}  // namespace logic::unzip
