#include "logic/unzip/unchanged_files.hpp"

#include <algorithm>
#include <new>

#include "logic/base/batches.hpp"
#include "logic/unzip/entry_decoder.hpp"

namespace logic::unzip {
namespace {

// Threads that check at once, the calling one among them: more find no more to do where the
// files are small and cached, and would only wait on a disk that is not.
constexpr std::size_t kThreads = 4;
// Files a thread takes at a time, so that taking them costs nothing beside their reading.
constexpr std::size_t kBatch = 32;
// A large file is read in pieces of this size; a smaller one in one read (and one more that
// finds its end).
constexpr std::size_t kLargestRead = 1 << 20;

bool holds(files::FileSystem& files, const std::filesystem::path& path,
           const ExpectedContent& expected, std::vector<std::uint8_t>& buffer) {
    auto file = files.open_for_reading(path);
    if (!file)
        return false;
    // A byte beyond the expected size, when there is one, comes with the first read.
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(expected.size + 1, kLargestRead));
    if (buffer.size() < wanted)
        buffer.resize(wanted);
    const std::span<std::uint8_t> piece(buffer.data(), wanted);
    std::uint64_t seen = 0;
    std::uint32_t crc = 0;
    for (;;) {
        auto count = (*file)->read(piece);
        if (!count)
            return false;
        seen += *count;
        if (seen > expected.size)
            return false;
        crc = update_crc32(crc, piece.first(*count));
        // Fewer bytes than asked for: the file ends there.
        if (*count < piece.size())
            break;
    }
    return seen == expected.size && crc == expected.crc32;
}

}  // namespace

std::vector<std::uint8_t> find_unchanged_files(files::FileSystem& files,
                                               const std::filesystem::path& destination,
                                               std::span<const ExpectedContent> expected,
                                               Checking checking) {
    std::vector<std::uint8_t> unchanged(expected.size(), 0);
    // Each file's answer has a place of its own, written by the one thread that checked it.
    for_each_batch(expected.size(), kBatch, checking == Checking::Parallel ? kThreads : 1,
                   [&](std::size_t first, std::size_t end) {
                       std::vector<std::uint8_t> buffer;
                       for (std::size_t index = first; index < end; ++index) {
                           try {
                               unchanged[index] = holds(files, destination / expected[index].name,
                                                        expected[index], buffer)
                                                      ? 1
                                                      : 0;
                           } catch (const std::bad_alloc&) {
                               buffer = {};  // the file is written instead, as any other
                           }
                       }
                   });
    return unchanged;
}

}  // namespace logic::unzip
