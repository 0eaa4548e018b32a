#include "logic/unzip/bzip2_blocks.hpp"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "app/locks.hpp"

namespace logic::unzip {
namespace {

// The markers of a bzip2 stream: every block starts with the first (at any bit position), the
// stream ends with the second; each is followed by a 32-bit checksum.
constexpr std::uint64_t kBlockMarker = 0x314159265359;
constexpr std::uint64_t kEndMarker = 0x177245385090;
constexpr std::uint64_t kMarkerBits = 48;
constexpr std::uint64_t kCrcBits = 32;
constexpr std::uint64_t kHeaderBytes = 4;  // "BZh" and the block-size digit

// Blocks in flight: enough that neither thread waits for the other while one of them writes.
constexpr std::size_t kSlots = 4;
// A block holds at most 900 000 bytes before it is encoded, and its encoded form stays well
// below twice that; a longer stretch without a marker is not a stream this way can handle.
constexpr std::uint64_t kMaxBlockBytes = 3 << 20;
// Decoded bytes held for a block waiting for its turn. A block of long runs can decode to some
// 45 MB: such a block is decoded again when its turn comes, straight into the sink.
constexpr std::size_t kMaxHeldOutput = 4 << 20;
constexpr std::size_t kFirstHeldOutput = 1 << 20;
constexpr std::size_t kReadChunk = 1 << 20;
constexpr std::size_t kStreamChunk = 1 << 20;

// `count` (at most 57) bits starting `bit` bits into `bytes`, most significant first, as
// bzip2 writes them. The bytes they span must be readable.
std::uint64_t bits_at(const std::uint8_t* bytes, std::uint64_t bit, unsigned count) {
    const std::uint8_t* first = bytes + bit / 8;
    const unsigned shift = static_cast<unsigned>(bit % 8);
    const unsigned n = (shift + count + 7) / 8;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < n; ++i)
        value = (value << 8) | first[i];
    value >>= n * 8 - shift - count;
    return value & ((std::uint64_t{1} << count) - 1);
}

// Every 16-bit value that two whole bytes inside a marker can take, for each of the eight bit
// alignments and the first three whole bytes of each marker. A marker always has at least
// four whole bytes, so one of any three consecutive byte positions starts such a pair: the
// search looks at every third position and checks the bits around it only on a hit.
class MarkerFilter {
  public:
    MarkerFilter() {
        for (const std::uint64_t marker : {kBlockMarker, kEndMarker}) {
            for (unsigned skipped = 0; skipped < 8; ++skipped) {
                for (unsigned whole = 0; whole < 3; ++whole) {
                    const unsigned from = skipped + 8 * whole;
                    const auto pair =
                        static_cast<unsigned>((marker >> (kMarkerBits - from - 16)) & 0xFFFF);
                    bits_[pair / 64] |= std::uint64_t{1} << (pair % 64);
                }
            }
        }
    }

    bool maybe(unsigned pair) const { return ((bits_[pair / 64] >> (pair % 64)) & 1) != 0; }

  private:
    std::array<std::uint64_t, 1024> bits_{};
};

const MarkerFilter& marker_filter() {
    static const MarkerFilter filter;
    return filter;
}

// The entry's compressed bytes: in place for an archive in memory, otherwise a window read in
// chunks that drops what is no longer needed, so that it holds little more than one block.
class Window {
  public:
    Window(ArchiveSource& source, std::uint64_t offset, std::uint64_t size)
        : source_(source), offset_(offset), size_(size) {
        if (auto whole = source.contiguous()) {
            const std::uint64_t start = std::min<std::uint64_t>(offset, whole->size());
            size_ = std::min<std::uint64_t>(size, whole->size() - start);
            whole_ = whole->data() + start;
            held_ = size_;
        }
    }

    std::uint64_t end() const { return base_ + held_; }
    // Whether end() is the end of the data.
    bool complete() const { return end() == size_; }
    // Bytes from `position` to end() (`position` no lower than what was kept).
    const std::uint8_t* at(std::uint64_t position) const {
        const std::uint8_t* held = whole_ != nullptr ? whole_ : buffer_.data();
        return held + (position - base_);
    }

    // Makes the bytes up to `wanted` available (fewer where the data ends), dropping those
    // before `keep`. False when the source failed.
    bool fill(std::uint64_t keep, std::uint64_t wanted) {
        if (whole_ != nullptr || wanted <= end() || complete())
            return true;
        if (keep > base_) {
            const auto dropped = static_cast<std::size_t>(std::min(keep, end()) - base_);
            std::memmove(buffer_.data(), buffer_.data() + dropped, held_ - dropped);
            base_ += dropped;
            held_ -= dropped;
        }
        const std::uint64_t target =
            std::min<std::uint64_t>(std::max<std::uint64_t>(wanted, end() + kReadChunk), size_);
        const auto reading = static_cast<std::size_t>(target - end());
        if (buffer_.size() < held_ + reading)
            buffer_.resize(held_ + reading);
        auto n = source_.read_at(offset_ + end(), std::span(buffer_.data() + held_, reading));
        if (!n)
            return false;
        held_ += *n;
        if (*n < reading)
            size_ = end();  // the archive is shorter than its directory says
        return true;
    }

  private:
    ArchiveSource& source_;
    std::uint64_t offset_;
    std::uint64_t size_;
    const std::uint8_t* whole_ = nullptr;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t base_ = 0;
    std::size_t held_ = 0;
};

struct Marker {
    std::uint64_t bit;
    bool end;
};

// The first marker starting at or after bit `from` and before `limit`; nothing when there is
// none, or when the source failed. The bytes from `keep` on stay in the window.
std::optional<Marker> find_marker(Window& window, std::uint64_t keep, std::uint64_t from,
                                  std::uint64_t limit) {
    const MarkerFilter& filter = marker_filter();
    std::uint64_t position = from / 8;
    for (;;) {
        // A hit at `position` checks the markers that start from three bytes before it up to
        // it, which reach six bytes past it.
        if (!window.fill(keep, position + 8 + kReadChunk))
            return std::nullopt;
        const std::uint64_t end = window.end();
        const bool last = window.complete();
        const std::uint64_t stop = last ? end : end - 6;
        const std::uint8_t* bytes = window.at(keep);
        for (; position + 1 < end && position < stop; position += 3) {
            const std::uint8_t* pair = bytes + (position - keep);
            if (!filter.maybe(static_cast<unsigned>(pair[0]) << 8 | pair[1]))
                continue;
            for (std::uint64_t bit = std::max(position * 8 - 23, from); bit <= position * 8;
                 ++bit) {
                if (bit + kMarkerBits > end * 8)
                    break;
                const std::uint64_t value =
                    bits_at(bytes, bit - keep * 8, static_cast<unsigned>(kMarkerBits));
                if (value == kBlockMarker || value == kEndMarker)
                    return Marker{bit, value == kEndMarker};
            }
        }
        if (last || position * 8 >= limit)
            return std::nullopt;
    }
}

// One block on its way: its bits as found, the single-block stream made of them, and what that
// stream decoded to.
struct Slot {
    enum class Outcome { Held, TooLarge, Broken };

    std::vector<std::uint8_t> raw;  // the bytes the block's bits lie in, and one zero byte
    unsigned first_bit = 0;
    std::uint64_t bit_count = 0;
    std::uint32_t block_crc = 0;
    char level = '9';

    std::vector<std::uint8_t> stream;
    std::vector<std::uint8_t> output;
    std::size_t produced = 0;
    std::uint32_t output_crc = 0;
    Outcome outcome = Outcome::Broken;
    bool decoded = false;  // guarded by the pipeline's mutex
};

void put_bits(std::uint8_t* bytes, std::uint64_t bit, std::uint64_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i, ++bit) {
        if (((value >> (count - 1 - i)) & 1) != 0)
            bytes[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
    }
}

// A stream of the one block: the same header, the block's bits moved to a byte boundary, the
// end marker and a combined checksum, which for a single block is the block's own. The
// decoder then checks the block exactly as it would inside the whole stream.
void build_stream(Slot& slot) {
    const std::uint64_t bits = slot.bit_count + kMarkerBits + kCrcBits;
    const auto size = static_cast<std::size_t>(kHeaderBytes + (bits + 7) / 8);
    slot.stream.assign(size, 0);
    std::uint8_t* out = slot.stream.data();
    out[0] = 'B';
    out[1] = 'Z';
    out[2] = 'h';
    out[3] = static_cast<std::uint8_t>(slot.level);
    out += kHeaderBytes;
    const std::uint8_t* in = slot.raw.data();
    const auto whole = static_cast<std::size_t>((slot.bit_count + 7) / 8);
    const unsigned shift = slot.first_bit;
    std::size_t i = 0;
    if (shift == 0) {
        std::memcpy(out, in, whole);
        i = whole;
    }
    // `raw` ends with a zero byte, so in[i + 8] is there for every i < whole.
    for (; i + 8 <= whole; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, in + i, 8);
        word = std::byteswap(word);
        word = (word << shift) | (in[i + 8] >> (8 - shift));
        word = std::byteswap(word);
        std::memcpy(out + i, &word, 8);
    }
    for (; i < whole; ++i) {
        out[i] = static_cast<std::uint8_t>((in[i] << shift) | (in[i + 1] >> (8 - shift)));
    }
    const unsigned tail = static_cast<unsigned>(slot.bit_count % 8);
    if (tail != 0)
        out[whole - 1] &= static_cast<std::uint8_t>(0xFF00u >> tail);
    put_bits(out, slot.bit_count, kEndMarker, static_cast<unsigned>(kMarkerBits));
    put_bits(out, slot.bit_count + kMarkerBits, slot.block_crc, static_cast<unsigned>(kCrcBits));
}

class Bz2Stream {
  public:
    explicit Bz2Stream(std::span<const std::uint8_t> input)
        : ready_(::BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK) {
        stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(input.data()));
        stream_.avail_in = static_cast<unsigned>(input.size());
    }
    Bz2Stream(const Bz2Stream&) = delete;
    Bz2Stream& operator=(const Bz2Stream&) = delete;
    ~Bz2Stream() {
        if (ready_)
            ::BZ2_bzDecompressEnd(&stream_);
    }

    enum class Step { More, End, Broken };

    // Decodes into `out`; how many bytes were written goes to `produced`.
    Step step(std::span<std::uint8_t> out, std::size_t& produced) {
        produced = 0;
        if (!ready_)
            return Step::Broken;
        stream_.next_out = reinterpret_cast<char*>(out.data());
        stream_.avail_out = static_cast<unsigned>(out.size());
        const unsigned had = stream_.avail_in;
        const int status = ::BZ2_bzDecompress(&stream_);
        produced = out.size() - stream_.avail_out;
        if (status == BZ_STREAM_END)
            return Step::End;
        if (status != BZ_OK || (produced == 0 && stream_.avail_in == had))
            return Step::Broken;
        return Step::More;
    }

  private:
    bz_stream stream_{};
    bool ready_ = false;
};

// Decodes the slot's stream into its held output; a block that decodes to more than may be
// held is left for later.
void decode_slot(Slot& slot) {
    build_stream(slot);
    Bz2Stream stream(slot.stream);
    slot.produced = 0;
    for (;;) {
        if (slot.produced == slot.output.size()) {
            if (slot.output.size() >= kMaxHeldOutput) {
                slot.outcome = Slot::Outcome::TooLarge;
                return;
            }
            slot.output.resize(
                std::clamp(slot.output.size() * 2, kFirstHeldOutput, kMaxHeldOutput));
        }
        std::size_t produced = 0;
        const auto step = stream.step(std::span(slot.output).subspan(slot.produced), produced);
        slot.produced += produced;
        if (step == Bz2Stream::Step::Broken) {
            slot.outcome = Slot::Outcome::Broken;
            return;
        }
        if (step == Bz2Stream::Step::End)
            break;
    }
    slot.output_crc = update_crc32(0, std::span(slot.output.data(), slot.produced));
    slot.outcome = Slot::Outcome::Held;
}

void decode_slot_safely(Slot& slot) {
    try {
        decode_slot(slot);
    } catch (const std::bad_alloc&) {
        slot.outcome = Slot::Outcome::Broken;
    }
}

// Walks the stream from marker to marker and hands out its blocks in order.
class BlockSplitter {
  public:
    BlockSplitter(ArchiveSource& source, std::uint64_t offset, std::uint64_t size)
        : window_(source, offset, size) {}

    // Checks the stream header and that a block follows it.
    bool start() {
        if (!window_.fill(0, kHeaderBytes + 8) || window_.end() < kHeaderBytes + 6)
            return false;
        const std::uint8_t* header = window_.at(0);
        if (header[0] != 'B' || header[1] != 'Z' || header[2] != 'h' || header[3] < '1' ||
            header[3] > '9') {
            return false;
        }
        level_ = static_cast<char>(header[3]);
        block_ = kHeaderBytes * 8;
        return bits_at(header, block_, static_cast<unsigned>(kMarkerBits)) == kBlockMarker;
    }

    enum class Next { Block, LastBlock, Broken };

    // The next block into the slot. After the last one the stream's combined checksum has been
    // checked against its blocks' checksums.
    Next next(Slot& slot) {
        const std::uint64_t keep = block_ / 8;
        const std::uint64_t limit = block_ + kMaxBlockBytes * 8;
        const auto marker = find_marker(window_, keep, block_ + kMarkerBits, limit);
        if (!marker || marker->bit >= limit)
            return Next::Broken;
        // The block's checksum and, after the last block, the stream's.
        const std::uint64_t needed =
            marker->end ? marker->bit + kMarkerBits + kCrcBits : block_ + kMarkerBits + kCrcBits;
        if (!window_.fill(keep, (needed + 7) / 8) || window_.end() * 8 < needed)
            return Next::Broken;
        const std::uint8_t* bytes = window_.at(keep);
        const std::uint64_t base = keep * 8;
        slot.block_crc = static_cast<std::uint32_t>(
            bits_at(bytes, block_ + kMarkerBits - base, static_cast<unsigned>(kCrcBits)));
        combined_ = std::rotl(combined_, 1) ^ slot.block_crc;
        slot.level = level_;
        slot.first_bit = static_cast<unsigned>(block_ % 8);
        slot.bit_count = marker->bit - block_;
        const auto length = static_cast<std::size_t>((marker->bit + 7) / 8 - keep);
        slot.raw.resize(length + 1);
        std::memcpy(slot.raw.data(), bytes, length);
        slot.raw[length] = 0;
        block_ = marker->bit;
        if (!marker->end)
            return Next::Block;
        const auto stored = static_cast<std::uint32_t>(
            bits_at(bytes, marker->bit + kMarkerBits - base, static_cast<unsigned>(kCrcBits)));
        return stored == combined_ ? Next::LastBlock : Next::Broken;
    }

  private:
    Window window_;
    char level_ = '9';
    std::uint64_t block_ = 0;  // bit position of the block being looked for
    std::uint32_t combined_ = 0;
};

// The decoded bytes of the slot into the sink: those held, or for a block too large to hold,
// decoded once more straight into it. False when the block did not decode.
[[nodiscard]] std::expected<bool, Error> emit(Slot& slot, ByteSink& sink, std::uint32_t& crc,
                                              std::vector<std::uint8_t>& chunk) {
    switch (slot.outcome) {
        case Slot::Outcome::Broken:
            return false;
        case Slot::Outcome::Held: {
            auto written = sink.write(std::span(slot.output.data(), slot.produced));
            if (!written)
                return std::unexpected(written.error());
            crc = static_cast<std::uint32_t>(
                ::crc32_combine(crc, slot.output_crc, static_cast<z_off_t>(slot.produced)));
            return true;
        }
        case Slot::Outcome::TooLarge:
            break;
    }
    chunk.resize(kStreamChunk);
    Bz2Stream stream(slot.stream);
    for (;;) {
        std::size_t produced = 0;
        const auto step = stream.step(chunk, produced);
        if (step == Bz2Stream::Step::Broken)
            return false;
        const std::span<const std::uint8_t> bytes(chunk.data(), produced);
        crc = update_crc32(crc, bytes);
        auto written = sink.write(bytes);
        if (!written)
            return std::unexpected(written.error());
        if (step == Bz2Stream::Step::End)
            return true;
    }
}

// The slots and the helper thread that decodes them alongside the calling thread. Blocks are
// taken for decoding in order, and written in order by the calling thread.
class Pipeline {
  public:
    Pipeline() = default;
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    ~Pipeline() {
        {
            const app::MutexLock lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (helper_.joinable())
            helper_.join();
    }

    bool start_helper() {
        try {
            helper_ = std::thread([this] { help(); });
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    [[nodiscard]] std::expected<bool, Error> run(BlockSplitter& splitter, ByteSink& sink,
                                                 std::uint32_t& crc) {
        std::vector<std::uint8_t> chunk;
        bool splitting = true;
        app::MutexLock lock(mutex_);
        for (;;) {
            if (splitting && filled_ - written_ < kSlots) {
                Slot& slot = slots_[filled_ % kSlots];
                lock.unlock();
                BlockSplitter::Next next = BlockSplitter::Next::Broken;
                try {
                    next = splitter.next(slot);
                } catch (const std::bad_alloc&) {
                    next = BlockSplitter::Next::Broken;
                }
                lock.lock();
                if (next == BlockSplitter::Next::Broken)
                    return false;
                splitting = next == BlockSplitter::Next::Block;
                slot.decoded = false;
                ++filled_;
                changed_.notify_all();
                continue;
            }
            if (written_ == filled_)
                return true;
            Slot& front = slots_[written_ % kSlots];
            if (front.decoded) {
                lock.unlock();
                auto emitted = emit(front, sink, crc, chunk);
                lock.lock();
                if (!emitted || !*emitted)
                    return emitted;
                ++written_;
                continue;
            }
            if (taken_ < filled_) {
                Slot& slot = slots_[taken_++ % kSlots];
                lock.unlock();
                decode_slot_safely(slot);
                lock.lock();
                slot.decoded = true;
                continue;
            }
            lock.wait(changed_);
        }
    }

  private:
    void help() {
        app::MutexLock lock(mutex_);
        for (;;) {
            while (!stop_ && taken_ >= filled_)
                lock.wait(changed_);
            if (stop_)
                return;
            Slot& slot = slots_[taken_++ % kSlots];
            lock.unlock();
            decode_slot_safely(slot);
            lock.lock();
            slot.decoded = true;
            changed_.notify_all();
        }
    }

    app::Mutex mutex_;
    std::condition_variable changed_;
    // A slot's fields belong to one thread at a time, handed over through `decoded` and the
    // counters under the mutex.
    std::array<Slot, kSlots> slots_;
    std::uint64_t filled_ GUARDED_BY(mutex_) = 0;   // blocks handed out so far
    std::uint64_t taken_ GUARDED_BY(mutex_) = 0;    // of them, taken for decoding
    std::uint64_t written_ GUARDED_BY(mutex_) = 0;  // of them, written
    bool stop_ GUARDED_BY(mutex_) = false;
    std::thread helper_;
};

}  // namespace

std::expected<bool, Error> decode_bzip2_blocks(ArchiveSource& source, std::uint64_t offset,
                                               std::uint64_t size, ByteSink& sink,
                                               std::uint32_t& crc) {
    BlockSplitter splitter(source, offset, size);
    if (!splitter.start())
        return false;
    Pipeline pipeline;
    if (!pipeline.start_helper())
        return false;
    return pipeline.run(splitter, sink, crc);
}

}  // namespace logic::unzip
