/*
 * Decodes one zip entry at a time into a sink and compares the CRC-32 of the result with the one
 * the entry records. decode() chooses a route by compression method; the route pulls stored bytes
 * through a ChunkReader, pushes output through a DeclaredSize wrapper, and hands the running
 * checksum back by reference. A faster route that gives up reports false instead of an error, upon
 * which decode() resets checksum and sink and runs the plain route from the entry's start. The
 * routes share the decoder's buffers and zlib state, so one decode() must return before the next
 * begins.
 */
#include "logic/unzip/entry_decoder.hpp"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

#ifdef KORVANE_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif
#ifdef KORVANE_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include "logic/unzip/bzip2_blocks.hpp"

namespace logic::unzip {
namespace {

// 1 MiB, the size the input and output buffers grow to on first use; it fits the 32-bit counters
// the decoding libraries take.
constexpr std::size_t kBufferSize = 1 << 20;
// zlib and libbz2 count their input in unsigned int.
constexpr std::size_t kMaxChunk = 1 << 30;

// Hands out an entry's stored bytes in chunks: in place when the archive is in memory, through
// the given buffer otherwise. An empty chunk means the data has ended (also when the archive
// turned out shorter than its directory said).
class ChunkReader {
  public:
    ChunkReader(ArchiveSource& source, const ZipEntry& entry, std::vector<std::uint8_t>& buffer)
        : source_(source),
          entry_(entry),
          whole_(source.contiguous()),
          buffer_(buffer),
          position_(entry.data_offset),
          remaining_(entry.compressed_size) {}

    // A chunk that lies in the buffer is overwritten by the next call, so callers use one up
    // completely before asking for another.
    [[nodiscard]] std::expected<std::span<const std::uint8_t>, Error> next() {
        if (remaining_ == 0)
            return std::span<const std::uint8_t>();
        if (whole_) {
            // Must come before the subtraction below, which is unsigned and would wrap to a huge
            // length for an entry that starts past the archive's end.
            if (position_ >= whole_->size())
                return std::span<const std::uint8_t>();
            // With 2.5 GiB remaining and all of it present, successive calls give 1 GiB, 1 GiB,
            // 0.5 GiB and then the empty chunk.
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>({remaining_, kMaxChunk, whole_->size() - position_}));
            const auto chunk = whole_->subspan(static_cast<std::size_t>(position_), n);
            advance(n);
            return chunk;
        }
        if (buffer_.size() < kBufferSize)
            buffer_.resize(kBufferSize);
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buffer_.size()));
        // A read may give fewer bytes than wanted; the position moves by what came, so the next
        // call carries on from there.
        auto n = source_.read_at(position_, std::span(buffer_.data(), wanted));
        if (!n)
            return std::unexpected(Error::ReadEntry{entry_.name, n.error()});
        // The source has ended early: later calls then return the empty chunk without reading
        // again.
        if (*n == 0)
            remaining_ = 0;
        advance(*n);
        return std::span<const std::uint8_t>(buffer_.data(), *n);
    }

  private:
    // Both requests are capped at remaining_, which keeps this subtraction from wrapping.
    void advance(std::size_t n) {
        position_ += n;
        remaining_ -= n;
    }

    ArchiveSource& source_;
    const ZipEntry& entry_;
    // Set when the source has the whole archive in memory; buffer_ is then left untouched.
    std::optional<std::span<const std::uint8_t>> whole_;
    std::vector<std::uint8_t>& buffer_;
    std::uint64_t position_;
    std::uint64_t remaining_;
};

// Passes the decoded bytes on up to the entry's declared size, and refuses the first byte
// beyond it: whichever way an entry is decoded, it cannot write more than its archive says.
class DeclaredSize : public ByteSink {
  public:
    DeclaredSize(ByteSink& sink, const ZipEntry& entry) : sink_(sink), entry_(entry) {}

    // For an entry declared as 100 bytes with 90 written, a chunk of 25 finds room for 10: those
    // 10 go to the sink, then EntryTooLarge is returned. Since written_ stops at the declared
    // size, the subtraction cannot wrap.
    [[nodiscard]] std::expected<void, Error> write(std::span<const std::uint8_t> bytes) override {
        const std::uint64_t room = entry_.uncompressed_size - written_;
        if (bytes.size() <= room) {
            written_ += bytes.size();
            return sink_.write(bytes);
        }
        if (room > 0) {
            written_ += room;
            if (auto written = sink_.write(bytes.first(static_cast<std::size_t>(room))); !written)
                return written;
        }
        return std::unexpected(Error::EntryTooLarge{entry_.name, entry_.uncompressed_size});
    }

    bool can_restart() const override { return sink_.can_restart(); }

    [[nodiscard]] std::expected<void, Error> restart() override {
        // The count starts over with the sink; otherwise bytes of the abandoned attempt would use
        // up room, 60 of 100 leaving just 40 for the full second decoding.
        written_ = 0;
        return sink_.restart();
    }

  private:
    ByteSink& sink_;
    const ZipEntry& entry_;
    std::uint64_t written_ = 0;
};

// Hands decoded bytes to the sink, folding them into the entry's running CRC-32.
[[nodiscard]] std::expected<void, Error> pass_on(std::span<const std::uint8_t> bytes,
                                                 ByteSink& sink, std::uint32_t& crc) {
    // A decoder call may consume input without giving output; the sink is spared such empty
    // writes.
    if (bytes.empty())
        return {};
    crc = update_crc32(crc, bytes);
    return sink.write(bytes);
}

}  // namespace

ByteSink::~ByteSink() = default;

// A sink that does not override this is decoded by the reference ways, as decode() asks here
// before it tries a fast one.
bool ByteSink::can_restart() const {
    return false;
}

// A sink whose can_restart() says true has to override this as well, or falling back from a fast
// way ends in this error.
std::expected<void, Error> ByteSink::restart() {
    return std::unexpected(Error::Io{{}, IoError::from_errno(ENOTSUP)});
}

// Starts from 0 and chains: the result for one chunk is passed in with the next, giving the same
// value as one pass over both.
std::uint32_t update_crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
#ifdef KORVANE_HAVE_LIBDEFLATE
    return libdeflate_crc32(crc, bytes.data(), bytes.size());
#else
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), kMaxChunk);
        crc = static_cast<std::uint32_t>(::crc32(crc, bytes.data(), static_cast<uInt>(n)));
        bytes = bytes.subspan(n);
    }
    return crc;
#endif
}

struct EntryDecoder::Streams {
    // Zeroed, so that zlib finds null allocator hooks and uses its own default ones.
    z_stream zlib{};
    bool zlib_ready = false;
#ifdef KORVANE_HAVE_ISAL
    // Some 40 kB: allocated once per decoder, not per entry.
    std::unique_ptr<inflate_state> fast;
#endif

    // inflateEnd() is called just for a stream that inflateInit2() has set up, which zlib_ready
    // records.
    ~Streams() {
        if (zlib_ready)
            ::inflateEnd(&zlib);
    }
};

std::expected<void, Error> check_decodable(const ZipEntry& entry) {
    if (entry.is_encrypted())
        return std::unexpected(Error::Encrypted{entry.name});
    // A method number that matches no case drops out of the switch to the error below.
    switch (static_cast<Method>(entry.method)) {
        case Method::Stored:
        case Method::Deflate:
        case Method::Bzip2:
            return {};
    }
    return std::unexpected(Error::UnsupportedMethod{entry.name, entry.method});
}

EntryDecoder::EntryDecoder(Ways ways) : ways_(ways), streams_(std::make_unique<Streams>()) {}
// Defined here, where Streams is a complete type, which unique_ptr needs in order to delete it.
EntryDecoder::~EntryDecoder() = default;

std::expected<void, Error> EntryDecoder::decode(ArchiveSource& source, const ZipEntry& entry,
                                                ByteSink& destination) {
    // Besides refusing early, this ensures that one of the cases below applies, so an unknown
    // method cannot pass through the switch as a success.
    if (auto decodable = check_decodable(entry); !decodable)
        return decodable;
    DeclaredSize sink(destination, entry);
    // The fast ways may have to start an entry over.
    const bool fast = ways_ == Ways::Fastest && sink.can_restart();
    std::uint32_t crc = 0;
    // Starts out as success, and the fast ways rely on it: they leave the switch without assigning
    // it.
    std::expected<void, Error> decoded;
    switch (static_cast<Method>(entry.method)) {
        case Method::Stored:
            decoded = copy_stored(source, entry, sink, crc);
            break;
        case Method::Deflate: {
#ifdef KORVANE_HAVE_ISAL
            if (fast) {
                // Three outcomes: an error ends the decoding, true means the entry is complete
                // with crc set, false sends it on to zlib.
                auto quick = inflate_fast(source, entry, sink, crc);
                if (!quick)
                    return std::unexpected(quick.error());
                if (*quick)
                    break;
                // Something did not check: zlib decodes the entry again from its start and
                // gives the exact outcome and message.
                crc = 0;
                if (auto restarted = sink.restart(); !restarted)
                    return restarted;
            }
#endif
            decoded = inflate(source, entry, sink, crc);
            break;
        }
        case Method::Bzip2: {
            if (fast && decodes_block_by_block(entry)) {
                auto blocks = decode_bzip2_blocks(source, entry.data_offset, entry.compressed_size,
                                                  sink, crc);
                if (!blocks)
                    return std::unexpected(blocks.error());
                if (*blocks)
                    break;
                // Something did not check: decode in one piece from the start, which gives the
                // exact outcome and message.
                crc = 0;
                auto restarted = sink.restart();
                if (!restarted)
                    return restarted;
            }
            decoded = bunzip(source, entry, sink, crc);
            break;
        }
    }
    if (!decoded)
        return decoded;
    // Reached after the bytes have gone to the sink, so on a mismatch the caller already holds the
    // bad output. It also judges a stored entry whose data ended early, which copy_stored()
    // returns as a success.
    if (crc != entry.crc32)
        return std::unexpected(Error::ChecksumMismatch{entry.name});
    return {};
}

// With the archive in memory the sink is given views straight into it, and input_ is not used.
std::expected<void, Error> EntryDecoder::copy_stored(ArchiveSource& source, const ZipEntry& entry,
                                                     ByteSink& sink, std::uint32_t& crc) {
    ChunkReader reader(source, entry, input_);
    for (;;) {
        auto chunk = reader.next();
        if (!chunk)
            return std::unexpected(chunk.error());
        if (chunk->empty())
            return {};
        crc = update_crc32(crc, *chunk);
        auto written = sink.write(*chunk);
        if (!written)
            return written;
    }
}

#ifdef KORVANE_HAVE_ISAL
std::expected<bool, Error> EntryDecoder::inflate_fast(ArchiveSource& source, const ZipEntry& entry,
                                                      ByteSink& sink, std::uint32_t& crc) {
    if (!streams_->fast)
        streams_->fast = std::make_unique<inflate_state>();
    inflate_state& state = *streams_->fast;
    // Resets what the previous entry left, crc_flag and avail_in included; so the flag is set
    // after this call, and the first round of the loop fetches a chunk.
    isal_inflate_init(&state);
    state.crc_flag = ISAL_GZIP_NO_HDR;  // raw deflate, and the CRC-32 of what it decodes
    if (output_.size() < kBufferSize)
        output_.resize(kBufferSize);
    ChunkReader reader(source, entry, input_);
    for (;;) {
        if (state.avail_in == 0) {
            auto chunk = reader.next();
            // Also a source that fails or ends too soon: zlib's way says how.
            if (!chunk || chunk->empty())
                return false;
            state.next_in = const_cast<std::uint8_t*>(chunk->data());
            state.avail_in = static_cast<std::uint32_t>(chunk->size());
        }
        state.next_out = output_.data();
        state.avail_out = static_cast<std::uint32_t>(output_.size());
        const int status = isal_inflate(&state);
        // Negative values are errors. The others, such as running out of input or output space,
        // just mean another round.
        if (status < 0)
            return false;
        const std::size_t produced = output_.size() - state.avail_out;
        if (produced > 0) {
            if (auto written = sink.write(std::span(output_.data(), produced)); !written) {
                // More than the entry declares is judged by zlib's way too, so that the file
                // holds what that way writes.
                if (written.error().is_data_fault())
                    return false;
                return std::unexpected(written.error());
            }
        }
        // The checksum is compared here as well as in decode(), because at this point a mismatch
        // can still be handed to zlib by returning false.
        if (state.block_state == ISAL_BLOCK_FINISH) {
            if (state.crc != entry.crc32)
                return false;
            crc = state.crc;
            return true;
        }
    }
}
#endif

std::expected<void, Error> EntryDecoder::inflate(ArchiveSource& source, const ZipEntry& entry,
                                                 ByteSink& sink, std::uint32_t& crc) {
    z_stream& zs = streams_->zlib;
    if (!streams_->zlib_ready) {
        // Negative window bits select raw deflate, without zlib's header and trailer, which is how
        // zip stores it. Later entries reset the stream and so reuse its memory.
        if (::inflateInit2(&zs, -MAX_WBITS) != Z_OK) {
            return std::unexpected(Error::OutOfMemory{});
        }
        streams_->zlib_ready = true;
    } else {
        ::inflateReset(&zs);
    }
    if (output_.size() < kBufferSize)
        output_.resize(kBufferSize);
    ChunkReader reader(source, entry, input_);
    bool input_ended = false;
    // inflateReset() leaves avail_in alone, and an earlier entry may have stopped with input
    // unread; without this, its leftover bytes would be decoded as the start of this entry.
    zs.avail_in = 0;
    for (;;) {
        // After the input has ended the loop still calls inflate(), which may hold output that did
        // not fit the last buffer.
        if (zs.avail_in == 0 && !input_ended) {
            auto chunk = reader.next();
            if (!chunk)
                return std::unexpected(chunk.error());
            input_ended = chunk->empty();
            zs.next_in = const_cast<Bytef*>(chunk->data());
            zs.avail_in = static_cast<uInt>(chunk->size());
        }
        zs.next_out = output_.data();
        zs.avail_out = static_cast<uInt>(output_.size());
        const int status = ::inflate(&zs, Z_NO_FLUSH);
        const std::size_t produced = output_.size() - zs.avail_out;
        // Output is passed on before the status is judged, so bytes decoded ahead of a fault still
        // reach the sink.
        if (auto passed = pass_on(std::span(output_.data(), produced), sink, crc); !passed)
            return passed;
        switch (status) {
            case Z_STREAM_END:
                return {};
            case Z_OK:
                break;
            case Z_BUF_ERROR:
                // No progress: either more input is needed or the data ended too soon.
                if (input_ended)
                    return std::unexpected(Error::CorruptDeflate{entry.name});
                break;
            case Z_MEM_ERROR:
                return std::unexpected(Error::OutOfMemory{});
            default:
                return std::unexpected(Error::CorruptDeflate{entry.name});
        }
        // No input left and nothing produced means another round would change nothing; without
        // this check, a cut-off stream that keeps returning Z_OK would loop forever.
        if (input_ended && zs.avail_in == 0 && produced == 0) {
            return std::unexpected(Error::CorruptDeflate{entry.name});
        }
    }
}

std::expected<void, Error> EntryDecoder::bunzip(ArchiveSource& source, const ZipEntry& entry,
                                                ByteSink& sink, std::uint32_t& crc) {
    // Set up anew for each entry, as libbz2 has no call to reset a stream.
    bz_stream bs{};
    if (::BZ2_bzDecompressInit(&bs, 0, 0) != BZ_OK) {
        return std::unexpected(Error::OutOfMemory{});
    }
    // Releases the stream on each return below. It is declared after the init check, so a failed
    // init is not followed by an end call.
    struct End {
        bz_stream& stream;
        ~End() { ::BZ2_bzDecompressEnd(&stream); }
    } end{bs};
    if (output_.size() < kBufferSize)
        output_.resize(kBufferSize);
    ChunkReader reader(source, entry, input_);
    bool input_ended = false;
    for (;;) {
        if (bs.avail_in == 0 && !input_ended) {
            auto chunk = reader.next();
            if (!chunk)
                return std::unexpected(chunk.error());
            input_ended = chunk->empty();
            bs.next_in = const_cast<char*>(reinterpret_cast<const char*>(chunk->data()));
            bs.avail_in = static_cast<unsigned>(chunk->size());
        }
        bs.next_out = reinterpret_cast<char*>(output_.data());
        bs.avail_out = static_cast<unsigned>(output_.size());
        const int status = ::BZ2_bzDecompress(&bs);
        const std::size_t produced = output_.size() - bs.avail_out;
        if (auto passed = pass_on(std::span(output_.data(), produced), sink, crc); !passed)
            return passed;
        if (status == BZ_STREAM_END)
            return {};
        if (status == BZ_MEM_ERROR)
            return std::unexpected(Error::OutOfMemory{});
        // libbz2 returns BZ_OK even when it is starved of input, so a stream cut short is not
        // caught here but by the progress check that follows.
        if (status != BZ_OK)
            return std::unexpected(Error::CorruptBzip2{entry.name});
        // The data ended before the stream did.
        if (input_ended && bs.avail_in == 0 && produced == 0) {
            return std::unexpected(Error::CorruptBzip2{entry.name});
        }
    }
}

}  // namespace logic::unzip
