#include "logic/http/download.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "logic/base/settings.hpp"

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

bool is_entity_tag(std::string_view validator) {
    return validator.starts_with('"') || validator.starts_with("W/");
}

// Reports the progress so that it never goes backwards: an attempt that started over reports the
// furthest figures again until it is past them.
class MonotoneProgress {
  public:
    explicit MonotoneProgress(const DownloadProgress& report) : report_(report) {}
    void operator()(std::uint64_t received, std::uint64_t total) {
        if (received >= received_) {
            received_ = received;
            total_ = total;
        }
        report_(received_, total_);
    }

  private:
    const DownloadProgress& report_;
    std::uint64_t received_ = 0;
    std::uint64_t total_ = 1;
};

// How one attempt ended.
struct Attempt {
    enum class End : std::uint8_t { Body, KeptIsCurrent, Busy, Unusable, SinkRefused, Failed };
    End end = End::Failed;
    std::optional<GetFailure> failure;  // Failed
    // Busy: what the download fails with if nothing follows after all; Unusable: if it recurs.
    std::optional<Error> unusable;
    std::optional<IoError> refusal;  // SinkRefused: the sink's
    // What a next attempt can continue from, when this one began a body (nothing when it cannot
    // be continued); `began` false leaves the held bytes as they were.
    bool began = false;
    std::optional<Resume> resumable;
    // How far into the package this attempt's body reached; 0 when it brought no byte.
    std::uint64_t reached = 0;
};

// What one request asks for, and what it must leave as it is.
struct Asked {
    std::optional<Resume> resume;  // what the request builds on (a range, a condition)
    // The bytes at the start of the sink that a later download can continue: only an answer that
    // continues them (206) or replaces them (200) may begin the sink; 0 when nothing is held so.
    std::uint64_t guarded = 0;
};

// Hands the body to the sink and reports the progress in steps of at most kChunkSize bytes,
// whatever libcurl hands over at once.
class PackageReceiver : public ResponseHandler {
  public:
    PackageReceiver(const Asked& asked, PackageSink& sink, MonotoneProgress& progress,
                    BusyAnswers& busy, Attempt& attempt)
        : asked_(asked),
          resume_(asked.resume),
          sink_(sink),
          progress_(progress),
          busy_(busy),
          attempt_(attempt) {}

    [[nodiscard]] std::expected<void, Refusal> on_response(const ResponseHead& head) override {
        if (resume_ && resume_->whole && head.status == 304) {
            kept_is_current_ = true;
            progress_(resume_->held, resume_->held);
            return {};
        }
        if (auto taken = busy_.take(head); !taken) {
            dropped_busy_ = true;
            return std::unexpected(std::move(taken.error()));
        }
        if (std::optional<std::string> refused = unusable(head))
            return std::unexpected(Error::ReadBody{IoError::other(std::move(*refused))});
        const bool continues = resume_ && !resume_->whole && head.status == 206;
        held_ = continues ? resume_->held : 0;
        // Decoded bytes cannot be continued by a range of the encoded ones: no validator is
        // given for them, so that neither a retry nor a later download asks for one.
        validator_ = continues          ? resume_->validator
                     : is_encoded(head) ? ""
                                        : resume_validator(head);
        expected_ = held_;
        if (head.announced_length && *head.announced_length > 0)
            expected_ += *head.announced_length;
        if (auto begun = sink_.begin(continues, head.announced_length, validator_); !begun)
            return std::unexpected(std::move(begun.error()));
        attempt_.began = true;
        note_held();
        if (continues)
            progress_(held_, expected_);
        return {};
    }

    [[nodiscard]] std::expected<void, Refusal> on_body(
        std::span<const std::uint8_t> bytes) override {
        if (kept_is_current_)
            return {};  // a 304 has no body; whatever comes is not the package
        if (auto written = sink_.write(bytes); !written)
            return std::unexpected(std::move(written.error()));
        while (!bytes.empty()) {
            const std::size_t step = std::min(bytes.size(), kChunkSize);
            held_ += step;
            if (held_ > expected_)
                expected_ = std::max({2 * expected_, held_, std::uint64_t{8}});
            progress_(held_, expected_);
            bytes = bytes.subspan(step);
        }
        note_held();
        attempt_.reached = held_;
        return {};
    }

    // The server said that the kept package is still the one it serves (304).
    bool kept_is_current() const { return kept_is_current_; }
    // The answer said that the server is busy, and was dropped for another attempt.
    bool dropped_busy() const { return dropped_busy_; }

  private:
    // Why the answer's body cannot be the package or its rest, if it cannot.
    std::optional<std::string> unusable(const ResponseHead& head) const {
        const std::string range = head.content_range.empty() ? "none" : head.content_range;
        const std::string status = std::to_string(head.status);
        if (!resume_ || resume_->whole) {
            if (head.status == 206)
                return "The server answered with a part of the package (range " + range +
                       ") to a request for all of it";
            // Bytes held from an earlier answer stay until an answer replaces them whole.
            if (asked_.guarded > 0 && head.status != 200) {
                return "The server answered the request for the whole package with status " +
                       status + " (the " + std::to_string(asked_.guarded) + " bytes held are kept)";
            }
            return std::nullopt;
        }
        const std::string asked = "from byte " + std::to_string(resume_->held);
        if (head.status == 416)
            return "The server refused the rest of the package " + asked + " (status 416)";
        // Anything but the rest or the whole package (an error page, a busy server's once the
        // retries are used up) is not written over the bytes held.
        if (head.status != 206 && head.status != 200) {
            return "The server answered the request for the rest of the package " + asked +
                   " with status " + status;
        }
        if (head.status != 206)
            return std::nullopt;
        if (range_start(head.content_range) != resume_->held) {
            return "The server answered with another part of the package (range " + range +
                   ") than the one asked for, " + asked;
        }
        if (validator_differs(head, resume_->validator))
            return "The package changed on the server while it was downloaded";
        if (is_encoded(head))
            return "The server answered with an encoded part of the package (" +
                   head.content_encoding + "), which cannot continue the bytes held";
        return std::nullopt;
    }

    void note_held() {
        attempt_.resumable.reset();
        if (!validator_.empty())
            attempt_.resumable = Resume{held_, validator_, false};
    }

    const Asked& asked_;
    const std::optional<Resume>& resume_;
    PackageSink& sink_;
    MonotoneProgress& progress_;
    BusyAnswers& busy_;
    Attempt& attempt_;
    std::uint64_t held_ = 0;
    std::uint64_t expected_ = 0;
    std::string validator_;
    bool kept_is_current_ = false;
    bool dropped_busy_ = false;
};

// Whether the held bytes can be asked after: some bytes, and a validator that can be sent.
bool usable(const Resume& resume) {
    return resume.held > 0 && !resume.validator.empty() && is_plain_header_value(resume.validator);
}

Attempt fetch(Transport& transport, const std::string& url, const Asked& asked, PackageSink& sink,
              MonotoneProgress& progress, BusyAnswers& busy, Cancellation* cancellation) {
    Request request{url, {}, cancellation};
    const std::optional<Resume>& resume = asked.resume;
    if (resume && resume->whole) {
        request.headers.push_back(
            (is_entity_tag(resume->validator) ? "If-None-Match: " : "If-Modified-Since: ") +
            resume->validator);
    } else if (resume) {
        request.headers.push_back("Range: bytes=" + std::to_string(resume->held) + "-");
        request.headers.push_back("If-Range: " + resume->validator);
    }
    Attempt attempt;
    PackageReceiver receiver(asked, sink, progress, busy, attempt);
    auto received = transport.get(request, receiver);
    if (received) {
        attempt.end = receiver.kept_is_current() ? Attempt::End::KeptIsCurrent : Attempt::End::Body;
        return attempt;
    }
    if (auto* failure = std::get_if<GetFailure>(&received.error())) {
        attempt.end = Attempt::End::Failed;
        attempt.failure = std::move(*failure);
        return attempt;
    }
    // The receiver refuses an answer that cannot be used with the error of the HTTP layer that
    // it would be, and the sink's failures as they are.
    Refusal& refusal = std::get<Refusal>(received.error());
    if (auto* unusable = std::get_if<Error>(&refusal)) {
        attempt.end = receiver.dropped_busy() ? Attempt::End::Busy : Attempt::End::Unusable;
        attempt.unusable = std::move(*unusable);
    } else {
        attempt.end = Attempt::End::SinkRefused;
        attempt.refusal = std::get<IoError>(std::move(refusal));
    }
    return attempt;
}

[[nodiscard]] std::expected<Fetched, DownloadFailure> download_retrying(
    Transport& transport, const std::string& url, std::optional<Resume> held, PackageSink& sink,
    const DownloadProgress& report, const Retrying* retrying) {
    MonotoneProgress progress(report);
    progress(0, 1);
    Cancellation* const cancellation = retrying != nullptr ? retrying->cancellation : nullptr;
    // `held` is what the sink holds that a request can build on; after an answer that could not
    // be used, the package is asked for whole until an answer begins the sink again.
    bool ask_whole = false;
    bool started_over = false;
    using End = AttemptEnd<std::expected<Fetched, DownloadFailure>>;
    return run_attempts(retrying, [&](BusyAnswers& busy) -> End {
        for (;;) {
            if (held && !usable(*held))
                held.reset();
            const Asked asked{ask_whole ? std::nullopt : held,
                              held && !held->whole ? held->held : 0};
            Attempt attempt = fetch(transport, url, asked, sink, progress, busy, cancellation);
            switch (attempt.end) {
                case Attempt::End::Body:
                    return {Fetched::Body, std::nullopt};
                case Attempt::End::KeptIsCurrent:
                    return {Fetched::KeptIsCurrent, std::nullopt};
                case Attempt::End::Busy:
                    // Another attempt follows after the pause that `busy` decided on.
                    return {std::unexpected(std::move(*attempt.unusable)), std::nullopt};
                case Attempt::End::Unusable:
                    // The answer cannot build on what the sink holds: the whole package is
                    // asked for once more, without a pause (bytes that a later download can
                    // continue stay until an answer replaces them).
                    if (started_over)
                        return {std::unexpected(std::move(*attempt.unusable)), std::nullopt};
                    started_over = true;
                    ask_whole = true;
                    continue;
                case Attempt::End::SinkRefused:
                    return {std::unexpected(std::move(*attempt.refusal)), std::nullopt};
                case Attempt::End::Failed:
                    break;
            }
            // A next attempt continues whatever this one brought.
            if (attempt.began) {
                held = attempt.resumable;
                ask_whole = false;
            }
            return {std::unexpected(error_of(
                        url, *attempt.failure,
                        [](IoError failure) { return Error::ReadBody{std::move(failure)}; })),
                    FailedTransfer{attempt.failure->error, attempt.reached}};
        }
    });
}

}  // namespace

bool validator_differs(const ResponseHead& head, const std::string& held) {
    if (head.etag.empty() && head.last_modified.empty())
        return false;
    return held != head.etag && held != head.last_modified;
}

bool is_encoded(const ResponseHead& head) {
    std::string encoding = head.content_encoding;
    for (char& c : encoding)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return !encoding.empty() && encoding != "identity";
}

std::string package_url(std::string_view tag) {
    return std::string(settings::package_host_url()) + "/" + std::string(tag) +
           "/korvane-linux.zip";
}

bool is_plain_header_value(std::string_view text) {
    return text.size() <= kLongestValidator && std::none_of(text.begin(), text.end(), [](char c) {
               const auto byte = static_cast<unsigned char>(c);
               return byte < 0x20 || byte == 0x7f;
           });
}

std::string resume_validator(const ResponseHead& head) {
    // A weak ETag ("W/...") cannot vouch for the bytes of a range.
    std::string validator =
        !head.etag.empty() && !head.etag.starts_with("W/") ? head.etag : head.last_modified;
    return is_plain_header_value(validator) ? validator : std::string();
}

std::expected<Fetched, DownloadFailure> download(Transport& transport, const std::string& url,
                                                 const std::optional<Resume>& resume,
                                                 PackageSink& sink,
                                                 const DownloadProgress& progress) {
    return download_retrying(transport, url, resume, sink, progress, nullptr);
}

std::expected<Fetched, DownloadFailure> download(Transport& transport, const std::string& url,
                                                 const std::optional<Resume>& resume,
                                                 PackageSink& sink,
                                                 const DownloadProgress& progress,
                                                 const Retrying& retrying) {
    return download_retrying(transport, url, resume, sink, progress, &retrying);
}

}  // namespace logic::http
