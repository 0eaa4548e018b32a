/*
 * Works out how to assemble a new package from bytes already on the disk, bytes in memory and
 * ranges to fetch. plan_reuse matches new entries to kept ones by their directory fields and
 * yields stretches in file order that do not overlap. plan_pieces relies on that order: it cuts
 * the stretches to the range still missing, gives up some short ones to save requests, and fills
 * the gaps with fetches. Both only compute; no data is read or copied here.
 */
#include "logic/unzip/reuse_plan.hpp"

#include <algorithm>
#include <map>
#include <tuple>

namespace logic::unzip {
namespace {

// What makes two entries' compressed data the same.
using DataKey =
    std::tuple<std::uint32_t, std::uint64_t, std::uint64_t, std::uint16_t, std::uint16_t>;

DataKey key_of(const ZipEntry& entry) {
    return {entry.crc32, entry.compressed_size, entry.uncompressed_size, entry.method, entry.flags};
}

}  // namespace

std::vector<ReusedData> plan_reuse(std::span<const ZipEntry> entries,
                                   const DirectoryPlace& directory,
                                   std::span<const ZipEntry> kept) {
    std::map<DataKey, const ZipEntry*> kept_data;
    for (const ZipEntry& entry : kept) {
        // The offset check keeps the header length computed below from wrapping around.
        if (entry.compressed_size > 0 && entry.data_offset >= entry.header_offset)
            kept_data.emplace(key_of(entry), &entry);  // the first of equal ones stays
    }
    std::vector<const ZipEntry*> by_position;
    by_position.reserve(entries.size());
    for (const ZipEntry& entry : entries)
        by_position.push_back(&entry);
    // Sorting pointers leaves the caller's entries in place. Neighbours in this order show where
    // each entry's room ends.
    std::stable_sort(
        by_position.begin(), by_position.end(),
        [](const ZipEntry* a, const ZipEntry* b) { return a->header_offset < b->header_offset; });

    std::vector<ReusedData> reused;
    std::uint64_t taken_up_to = 0;  // the end of the last data taken
    for (std::size_t index = 0; index < by_position.size(); ++index) {
        const ZipEntry& entry = *by_position[index];
        if (entry.compressed_size == 0)
            continue;
        const auto found = kept_data.find(key_of(entry));
        if (found == kept_data.end())
            continue;
        const ZipEntry& same = *found->second;
        // Where the next local header begins (one at the same place is the same header), or
        // the central directory: the data must end before it.
        std::uint64_t limit = directory.start;
        for (std::size_t next = index + 1; next < by_position.size(); ++next) {
            if (by_position[next]->header_offset > entry.header_offset) {
                limit = std::min(limit, by_position[next]->header_offset);
                break;
            }
        }
        // The new entry's data offset is not known yet, so its header is taken to be as long as
        // the kept one's.
        const std::uint64_t header_length = same.data_offset - same.header_offset;
        // The order of the tests matters: the subtraction is unsigned and only valid once
        // header_offset is known not to exceed limit. With a header at 900, a limit of 1000 and a
        // header length of 40, data starts at 940 and may hold 60 bytes. A second entry at a
        // header already used starts below taken_up_to and is skipped.
        if (entry.header_offset < taken_up_to || entry.header_offset > limit ||
            header_length > limit - entry.header_offset) {
            continue;
        }
        const std::uint64_t data = entry.header_offset + header_length;
        if (entry.compressed_size > limit - data)
            continue;
        reused.push_back(
            ReusedData{data, entry.compressed_size, same.data_offset, entry.header_offset});
        taken_up_to = data + entry.compressed_size;
    }
    return reused;
}

std::vector<PackagePiece> plan_pieces(std::span<const ReusedData> reused, std::uint64_t size,
                                      std::uint64_t held, std::uint64_t in_hand,
                                      std::uint64_t request_cost) {
    using Source = PackagePiece::Source;
    // Ensures held <= in_hand, which the subtractions below need. If held is already at or past
    // size, no piece results.
    in_hand = std::clamp(in_hand, held, std::max(held, size));
    // What of each reused data lies between what is held and what is in hand.
    struct Stretch {
        std::uint64_t start;
        std::uint64_t end;
        const ReusedData* data;
    };
    std::vector<Stretch> stretches;
    std::uint64_t copied = 0;
    for (const ReusedData& data : reused) {
        const std::uint64_t start = std::max(data.offset, held);
        const std::uint64_t end = std::min(data.offset + data.length, in_hand);
        if (end > start) {
            // With held at 150, data from 100 to 300 becomes the stretch 150 to 300. The pointer
            // keeps the uncut data, so the copy's start can be found as kept_offset plus the 50
            // bytes cut off.
            stretches.push_back(Stretch{start, end, &data});
            copied += end - start;
        }
    }
    // Data so short that the request it saves costs more than its bytes is fetched with what lies
    // around it, the shortest first, within what merging may add.
    const std::uint64_t to_fetch = in_hand - held - copied;
    // For 1000000 bytes to fetch this is 10000 + 131072 = 141072 bytes.
    std::uint64_t budget = to_fetch / kMergedShare + kMergedExtra;
    std::vector<std::size_t> by_length;
    for (std::size_t index = 0; index < stretches.size(); ++index) {
        if (stretches[index].end - stretches[index].start < request_cost)
            by_length.push_back(index);
    }
    std::stable_sort(by_length.begin(), by_length.end(), [&](std::size_t a, std::size_t b) {
        return stretches[a].end - stretches[a].start < stretches[b].end - stretches[b].start;
    });
    std::vector<bool> merged(stretches.size(), false);
    for (const std::size_t index : by_length) {
        const std::uint64_t length = stretches[index].end - stretches[index].start;
        // The lengths ascend, so no later one would fit either.
        if (length > budget)
            break;
        budget -= length;
        merged[index] = true;
    }

    std::vector<PackagePiece> pieces;
    std::uint64_t position = held;  // where the pieces so far end
    for (std::size_t index = 0; index < stretches.size(); ++index) {
        // position stays where it is, so the next fetch runs across the merged stretch.
        if (merged[index])
            continue;
        const Stretch& stretch = stretches[index];
        if (stretch.start > position)
            pieces.push_back(PackagePiece{Source::Fetch, position, stretch.start - position, {}});
        pieces.push_back(
            PackagePiece{Source::Kept, stretch.start, stretch.end - stretch.start, *stretch.data});
        position = stretch.end;
    }
    // Also covers stretches merged at the very end.
    if (position < in_hand)
        pieces.push_back(PackagePiece{Source::Fetch, position, in_hand - position, {}});
    if (in_hand < size)
        pieces.push_back(PackagePiece{Source::InHand, in_hand, size - in_hand, {}});
    return pieces;
}

}  // namespace logic::unzip
