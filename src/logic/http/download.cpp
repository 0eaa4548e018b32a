#include "logic/http/download.hpp"

#include <algorithm>
#include <charconv>

#include "logic/settings.hpp"

namespace logic::http {

PackageSink::~PackageSink() = default;

namespace {

// The first byte of a "bytes FIRST-LAST/SIZE" range, when the text is one.
std::optional<std::uint64_t> range_start(std::string_view content_range) {
    constexpr std::string_view unit = "bytes ";
    if (!content_range.starts_with(unit))
        return std::nullopt;
    content_range.remove_prefix(unit.size());
    std::uint64_t first = 0;
    const auto [end, error] =
        std::from_chars(content_range.data(), content_range.data() + content_range.size(), first);
    if (error != std::errc() || end == content_range.data() + content_range.size() || *end != '-')
        return std::nullopt;
    return first;
}

// Hands the body to the sink and reports the progress in steps of at most kChunkSize bytes,
// whatever libcurl hands over at once.
class PackageReceiver : public ResponseHandler {
  public:
    PackageReceiver(const std::optional<Resume>& resume, PackageSink& sink,
                    const DownloadProgress& progress)
        : resume_(resume), sink_(sink), progress_(progress) {}

    bool on_response(const ResponseHead& head) override {
        continues_ =
            resume_ && head.status == 206 && range_start(head.content_range) == resume_->held;
        // A part of the package other than the one asked for cannot be used at all.
        if (resume_ && head.status == 206 && !continues_) {
            mismatched_range_ = true;
            return false;
        }
        held_ = continues_ ? resume_->held : 0;
        expected_ = held_;
        if (head.announced_length && *head.announced_length > 0)
            expected_ += *head.announced_length;
        if (!sink_.begin(continues_, head.announced_length, resume_validator(head)))
            return false;
        if (continues_)
            progress_(held_, expected_);
        return true;
    }

    bool on_body(std::span<const std::uint8_t> bytes) override {
        if (!sink_.write(bytes))
            return false;
        while (!bytes.empty()) {
            const std::size_t step = std::min(bytes.size(), kChunkSize);
            held_ += step;
            if (held_ > expected_)
                expected_ = std::max({2 * expected_, held_, std::uint64_t{8}});
            progress_(held_, expected_);
            bytes = bytes.subspan(step);
        }
        return true;
    }

    bool mismatched_range() const { return mismatched_range_; }

  private:
    const std::optional<Resume>& resume_;
    PackageSink& sink_;
    const DownloadProgress& progress_;
    bool continues_ = false;
    bool mismatched_range_ = false;
    std::uint64_t held_ = 0;
    std::uint64_t expected_ = 0;
};

[[nodiscard]] std::expected<void, Error> fetch(Transport& transport, const std::string& url,
                                               const std::optional<Resume>& resume,
                                               PackageSink& sink, const DownloadProgress& progress,
                                               bool& mismatched_range) {
    Request request{url, {}};
    if (resume) {
        request.headers.push_back("Range: bytes=" + std::to_string(resume->held) + "-");
        request.headers.push_back("If-Range: " + resume->validator);
    }
    PackageReceiver receiver(resume, sink, progress);
    auto received = transport.get(request, receiver);
    mismatched_range = receiver.mismatched_range();
    if (!received) {
        return std::unexpected(error_of(url, received.error(), [](IoError error) {
            return Error::ReadBody{std::move(error)};
        }));
    }
    return {};
}

}  // namespace

std::string package_url(std::string_view tag) {
    return std::string(settings::package_host_url()) + "/" + std::string(tag) +
           "/korvane-linux.zip";
}

std::string resume_validator(const ResponseHead& head) {
    // A weak ETag ("W/...") cannot vouch for the bytes of a range.
    if (!head.etag.empty() && !head.etag.starts_with("W/"))
        return head.etag;
    return head.last_modified;
}

std::expected<void, Error> download(Transport& transport, const std::string& url,
                                    const std::optional<Resume>& resume, PackageSink& sink,
                                    const DownloadProgress& progress) {
    progress(0, 1);
    const bool resuming = resume && resume->held > 0 && !resume->validator.empty();
    bool mismatched_range = false;
    auto fetched =
        fetch(transport, url, resuming ? resume : std::nullopt, sink, progress, mismatched_range);
    if (mismatched_range) {
        // The server answered with another range than the one asked for: ask for the whole.
        fetched = fetch(transport, url, std::nullopt, sink, progress, mismatched_range);
    }
    return fetched;
}

}  // namespace logic::http
