#include "logic/run/package_assembly.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include "logic/http/ranges.hpp"
#include "logic/unzip/archive_source.hpp"
#include "logic/unzip/reuse_plan.hpp"
#include "logic/unzip/zip_archive.hpp"

namespace logic {
namespace {

// What a request costs besides its bytes, at least: its head and its answer's.
constexpr std::uint64_t kHeadBytes = 1024;
// The most that another request is ever judged to cost: on a slow network far away, the bytes
// between two ranges are fetched rather than asked for apart up to this many.
constexpr std::uint64_t kMostRequestCost = std::uint64_t{256} << 10;
// A central directory larger than this (millions of entries) is not fetched to plan with.
constexpr std::uint64_t kMostDirectoryBytes = std::uint64_t{64} << 20;
// Copied data goes from the kept package to the sink in pieces of this size.
constexpr std::size_t kCopyPiece = std::size_t{1} << 20;

// The new package as far as its end is in hand: reads of anything before those bytes fail, so
// that the zip reader, asked for the central directory, either finds it there or says it cannot.
class HeldEnd : public unzip::ArchiveSource {
  public:
    HeldEnd(std::uint64_t size, std::uint64_t first, std::span<const std::uint8_t> bytes)
        : size_(size), first_(first), bytes_(bytes) {}

    std::uint64_t size() const override { return size_; }
    [[nodiscard]] std::expected<std::size_t, IoError> read_at(
        std::uint64_t offset, std::span<std::uint8_t> buffer) override {
        if (offset >= size_)
            return 0;
        if (offset < first_)
            return std::unexpected(IoError::other("Those bytes of the package are not fetched"));
        const auto start = static_cast<std::size_t>(offset - first_);
        const std::size_t count = std::min(buffer.size(), bytes_.size() - start);
        std::memcpy(buffer.data(), bytes_.data() + start, count);
        return count;
    }

  private:
    std::uint64_t size_;
    std::uint64_t first_;
    std::span<const std::uint8_t> bytes_;
};

// What one more request costs, in bytes of the package that could come in its place: its head
// and its answer's, and the bytes that would come at the package's pace during its round trip,
// of which the lanes (requests under way at once) hide all but a share.
std::uint64_t request_cost(const http::FileEnd& end) {
    const double seconds = std::chrono::duration<double>(end.transfer).count();
    if (seconds <= 0 || end.bytes.empty())
        return kHeadBytes;
    const double pace = static_cast<double>(end.bytes.size()) / seconds;
    const double waited = std::chrono::duration<double>(end.round_trip).count();
    const double lost = pace * waited / static_cast<double>(http::RangeFetch::kLanes);
    const double cost = static_cast<double>(kHeadBytes) + lost;
    return static_cast<std::uint64_t>(std::min(cost, static_cast<double>(kMostRequestCost)));
}

using Outcome = std::expected<Assembled, http::DownloadFailure>;
using End = http::AttemptEnd<Outcome>;

// One assembly, across the attempts of its retries.
class Assembly {
  public:
    Assembly(http::Transport& transport, const std::string& url,
             const std::optional<http::Resume>& held, unzip::FileSource& kept,
             std::vector<unzip::ZipEntry> kept_entries, const std::filesystem::path& part,
             http::PackageSink& sink, const AssemblyProgress& progress,
             http::Cancellation* cancellation)
        : transport_(transport),
          url_(url),
          kept_(kept),
          kept_entries_(std::move(kept_entries)),
          part_(part),
          sink_(sink),
          progress_(progress),
          cancellation_(cancellation),
          given_(held) {
        if (held && !held->whole) {
            held_ = held->held;
            held_validator_ = held->validator;
        }
    }

    End attempt(http::BusyAnswers& busy) {
        if (!end_) {
            if (std::optional<End> ended = learn_package(busy))
                return std::move(*ended);
        }
        return assemble(busy);
    }

  private:
    // Fetches the package's end, then its central directory where it begins before that, and
    // plans what is reused. Gives how the attempt ends when it ends here.
    std::optional<End> learn_package(http::BusyAnswers& busy) {
        auto end = http::fetch_file_end(transport_, url_, kPackageEndBytes, busy, cancellation_);
        if (!end)
            return failed(end.error());
        fetched_ += end->bytes.size();
        // The bytes held continue only the file they are the start of.
        if (held_ > 0 && (held_validator_ != end->validator || held_ > end->size))
            held_ = 0;
        first_held_ = held_;
        cost_ = request_cost(*end);
        in_hand_first_ = end->first;
        in_hand_ = std::move(end->bytes);
        if (in_hand_first_ > 0) {
            std::optional<End> learnt = learn_directory(*end, busy);
            if (learnt)
                return learnt;
        }
        end_ = std::move(*end);
        return std::nullopt;
    }

    std::optional<End> learn_directory(const http::FileEnd& end, http::BusyAnswers& busy) {
        HeldEnd tail(end.size, in_hand_first_, in_hand_);
        auto place = unzip::locate_central_directory(tail);
        if (!place)
            return End{rest(), std::nullopt};  // not a zip that can be read
        if (place->start < in_hand_first_) {
            const std::uint64_t missing = in_hand_first_ - place->start;
            if (missing > kMostDirectoryBytes)
                return End{rest(), std::nullopt};
            std::vector<std::uint8_t> directory;
            directory.reserve(static_cast<std::size_t>(missing));
            http::RangeFetch fetch(transport_, url_, end.validator, end.size,
                                   {http::ByteRange{place->start, missing}}, busy, cancellation_);
            for (;;) {
                auto bytes = fetch.next();
                if (!bytes)
                    return failed(bytes.error());
                if (bytes->empty())
                    break;
                directory.insert(directory.end(), bytes->begin(), bytes->end());
            }
            fetched_ += directory.size();
            directory.insert(directory.end(), in_hand_.begin(), in_hand_.end());
            in_hand_ = std::move(directory);
            in_hand_first_ = place->start;
        }
        HeldEnd whole_directory(end.size, in_hand_first_, in_hand_);
        auto entries = unzip::read_central_directory(whole_directory);
        if (!entries)
            return End{rest(), std::nullopt};
        reused_ = unzip::plan_reuse(*entries, *place, kept_entries_);
        return std::nullopt;
    }

    End assemble(http::BusyAnswers& busy) {
        const std::uint64_t size = end_->size;
        if (!begun_) {
            if (auto begun = sink_.begin(held_ > 0, size - held_, end_->validator); !begun)
                return End{std::unexpected(std::move(begun.error())), std::nullopt};
            begun_ = true;
            report();
        }
        for (;;) {
            const std::vector<unzip::PackagePiece> pieces =
                unzip::plan_pieces(reused_, size, held_, in_hand_first_, cost_);
            std::vector<http::ByteRange> ranges;
            for (const unzip::PackagePiece& piece : pieces) {
                if (piece.source == unzip::PackagePiece::Source::Fetch)
                    ranges.push_back(http::ByteRange{piece.offset, piece.length});
            }
            std::optional<http::RangeFetch> fetch;
            if (!ranges.empty()) {
                fetch.emplace(transport_, url_, end_->validator, size, std::move(ranges), busy,
                              cancellation_);
            }
            bool planned_anew = false;
            for (const unzip::PackagePiece& piece : pieces) {
                std::optional<End> ended;
                switch (piece.source) {
                    case unzip::PackagePiece::Source::Fetch:
                        ended = take_fetched(*fetch, piece);
                        break;
                    case unzip::PackagePiece::Source::Kept:
                        if (!header_is_kept_ones(piece.reused)) {
                            // Its data begins elsewhere than the kept entry's would: fetched.
                            std::erase(reused_, piece.reused);
                            planned_anew = true;
                            break;
                        }
                        ended = copy_kept(piece);
                        break;
                    case unzip::PackagePiece::Source::InHand:
                        ended = write_in_hand(piece);
                        break;
                }
                if (ended)
                    return std::move(*ended);
                if (planned_anew)
                    break;
            }
            if (!planned_anew)
                break;
        }
        Assembled assembled;
        assembled.whole = true;
        assembled.pieced = in_hand_first_ > 0;
        assembled.fetched = fetched_;
        assembled.reused = reused_bytes_;
        return End{assembled, std::nullopt};
    }

    std::optional<End> take_fetched(http::RangeFetch& fetch, const unzip::PackagePiece& piece) {
        std::uint64_t left = piece.length;
        while (left > 0) {
            auto bytes = fetch.next();
            if (!bytes)
                return failed(bytes.error());
            if (bytes->empty() || bytes->size() > left)
                return End{rest(), std::nullopt};  // cannot be: each piece is one range
            if (std::optional<End> ended = write(*bytes))
                return ended;
            fetched_ += bytes->size();
            left -= bytes->size();
        }
        return std::nullopt;
    }

    std::optional<End> copy_kept(const unzip::PackagePiece& piece) {
        if (copied_.size() < kCopyPiece)
            copied_.resize(kCopyPiece);
        std::uint64_t from = piece.reused.kept_offset + (piece.offset - piece.reused.offset);
        std::uint64_t left = piece.length;
        while (left > 0) {
            const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyPiece));
            const std::span<std::uint8_t> buffer(copied_.data(), count);
            auto read = kept_.read_at(from, buffer);
            // A kept package that cannot give what it held when it was read: the rest is
            // fetched.
            if (!read || *read != count)
                return End{rest(), std::nullopt};
            reused_bytes_ += count;
            if (std::optional<End> ended = write(buffer))
                return ended;
            from += count;
            left -= count;
        }
        return std::nullopt;
    }

    std::optional<End> write_in_hand(const unzip::PackagePiece& piece) {
        const auto start = static_cast<std::size_t>(piece.offset - in_hand_first_);
        return write(std::span<const std::uint8_t>(in_hand_).subspan(
            start, static_cast<std::size_t>(piece.length)));
    }

    // Hands bytes at the end of what is assembled to the sink.
    std::optional<End> write(std::span<const std::uint8_t> bytes) {
        if (auto written = sink_.write(bytes); !written)
            return End{std::unexpected(std::move(written.error())), std::nullopt};
        keep_headers(held_, bytes);
        held_ += bytes.size();
        report();
        return std::nullopt;
    }

    // Keeps what `bytes`, at `position` in the package, hold of the local headers of reused
    // entries, to be checked before their data is copied.
    void keep_headers(std::uint64_t position, std::span<const std::uint8_t> bytes) {
        const std::uint64_t end = position + bytes.size();
        auto data = std::upper_bound(
            reused_.begin(), reused_.end(), position,
            [](std::uint64_t at, const unzip::ReusedData& reused) { return at < reused.offset; });
        for (; data != reused_.end() && data->header_offset < end; ++data) {
            const std::uint64_t first = std::max(data->header_offset, position);
            const std::uint64_t last = std::min(data->offset, end);
            if (first >= last)
                continue;
            std::vector<std::uint8_t>& header = headers_[data->header_offset];
            header.resize(static_cast<std::size_t>(data->offset - data->header_offset));
            std::memcpy(header.data() + (first - data->header_offset),
                        bytes.data() + (first - position), static_cast<std::size_t>(last - first));
        }
    }

    // Whether the new entry's local header is as long as the kept entry's, so that its data
    // begins where `reused` says. The header came before the data: fetched in this run, or
    // in the part file from an earlier one.
    bool header_is_kept_ones(const unzip::ReusedData& reused) {
        const std::uint64_t length = reused.offset - reused.header_offset;
        std::vector<std::uint8_t> header(static_cast<std::size_t>(length));
        const std::uint64_t read_back = std::min(reused.offset, first_held_);
        if (reused.header_offset < read_back) {
            auto part = unzip::FileSource::open(part_);
            if (!part)
                return false;
            const std::span<std::uint8_t> start(
                header.data(), static_cast<std::size_t>(read_back - reused.header_offset));
            auto read = part->read_at(reused.header_offset, start);
            if (!read || *read != start.size())
                return false;
        }
        if (read_back < reused.offset) {
            const auto found = headers_.find(reused.header_offset);
            if (found == headers_.end() || found->second.size() != header.size())
                return false;
            const std::size_t from = static_cast<std::size_t>(
                std::max(read_back, reused.header_offset) - reused.header_offset);
            std::copy(found->second.begin() + static_cast<std::ptrdiff_t>(from),
                      found->second.end(), header.begin() + static_cast<std::ptrdiff_t>(from));
        }
        return unzip::local_header_length(header) == length;
    }

    void report() {
        if (progress_ && end_)
            progress_(held_, end_->size, reused_bytes_);
    }

    // What a download of the rest continues from: the bytes assembled, or, when the assembly
    // never began the sink, what it was given.
    Assembled rest() const {
        Assembled rest;
        if (!begun_)
            rest.rest = given_;
        else if (held_ > 0)
            rest.rest = http::Resume{held_, end_->validator, false};
        return rest;
    }

    End failed(const http::RangeFailure& failure) {
        switch (failure.kind) {
            case http::RangeFailure::Kind::Unusable:
                return End{rest(), std::nullopt};
            case http::RangeFailure::Kind::Busy:
                return End{std::unexpected(failure.error), std::nullopt};
            case http::RangeFailure::Kind::Failed:
                break;
        }
        return End{std::unexpected(failure.error), http::FailedTransfer{*failure.transport, held_}};
    }

    http::Transport& transport_;
    const std::string& url_;
    unzip::FileSource& kept_;
    std::vector<unzip::ZipEntry> kept_entries_;
    const std::filesystem::path& part_;
    http::PackageSink& sink_;
    const AssemblyProgress& progress_;
    http::Cancellation* cancellation_;
    const std::optional<http::Resume>& given_;

    std::uint64_t held_ = 0;  // bytes of the package in the sink
    std::string held_validator_;
    std::uint64_t first_held_ = 0;  // of them, those an earlier run left in the part file
    bool begun_ = false;

    std::optional<http::FileEnd> end_;  // the package's size and validator, once planned
    std::uint64_t in_hand_first_ = 0;   // `in_hand_` holds the package from here to its end
    std::vector<std::uint8_t> in_hand_;
    std::vector<unzip::ReusedData> reused_;
    std::uint64_t cost_ = kHeadBytes;
    std::map<std::uint64_t, std::vector<std::uint8_t>> headers_;  // by where they begin
    std::vector<std::uint8_t> copied_;

    std::uint64_t fetched_ = 0;
    std::uint64_t reused_bytes_ = 0;
};

}  // namespace

std::expected<Assembled, http::DownloadFailure> assemble_package(
    http::Transport& transport, const std::string& url, const std::optional<http::Resume>& held,
    const std::filesystem::path& kept, const std::filesystem::path& part, http::PackageSink& sink,
    const AssemblyProgress& progress, const http::Retrying& retrying) {
    Assembled nothing;
    nothing.rest = held;
    auto source = unzip::FileSource::open(kept);
    if (!source)
        return nothing;
    auto entries = unzip::read_entries(*source);
    if (!entries)
        return nothing;
    Assembly assembly(transport, url, held, *source, std::move(*entries), part, sink, progress,
                      retrying.cancellation);
    return http::run_attempts(&retrying,
                              [&](http::BusyAnswers& busy) { return assembly.attempt(busy); });
}

std::expected<FetchedPackage, http::DownloadFailure> fetch_package(
    http::Transport& transport, const std::string& url, const std::optional<http::Resume>& resume,
    const std::optional<std::filesystem::path>& kept, const std::filesystem::path& part,
    http::PackageSink& sink, const FetchProgress& progress, const http::Retrying& retrying) {
    // The furthest figures shown stay until the bytes are past them: an assembly that starts
    // over, or the download after it, never moves the bar back.
    std::uint64_t furthest = 0;
    std::uint64_t furthest_total = 1;
    std::uint64_t reused = 0;
    const auto show = [&](std::uint64_t received, std::uint64_t total) {
        if (received >= furthest) {
            furthest = received;
            furthest_total = total;
        }
        if (progress)
            progress(furthest, furthest_total, reused);
    };
    std::optional<http::Resume> rest = resume;
    if (kept && !(resume && resume->whole)) {
        auto assembled = assemble_package(
            transport, url, resume, *kept, part, sink,
            [&](std::uint64_t assembled_bytes, std::uint64_t size, std::uint64_t reused_bytes) {
                reused = reused_bytes;
                show(assembled_bytes, size);
            },
            retrying);
        if (!assembled)
            return std::unexpected(std::move(assembled.error()));
        if (assembled->whole)
            return FetchedPackage{http::Fetched::Body, *assembled};
        rest = assembled->rest;
    }
    auto downloaded = http::download(transport, url, rest, sink, show, retrying);
    if (!downloaded)
        return std::unexpected(std::move(downloaded.error()));
    return FetchedPackage{*downloaded, std::nullopt};
}

}  // namespace logic
