#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "logic/base/io_error.hpp"
#include "logic/http/client.hpp"
#include "logic/http/error.hpp"
#include "logic/http/retry.hpp"

namespace logic::http {

// The most bytes that one progress report covers: the body's progress moves in these steps,
// whatever size the chunks arrive in.
inline constexpr std::size_t kChunkSize = 4096;

// The package of a build on the package host: the origin, "/", the tag as it is (no escaping),
// "/korvane-linux.zip".
std::string package_url(std::string_view tag);

// Told the bytes received so far and the size the download expects: (0, 1) before the request,
// then after every chunk.
using DownloadProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// What is on disk of the package from an earlier download of the same URL: the start of it in
// the part file (cut off), or, with `whole`, all of it at the archive path (kept from a finished
// download).
struct Resume {
    std::uint64_t held = 0;
    std::string validator;  // the ETag (or else Last-Modified) the server gave for them
    bool whole = false;
};

// How a download ended well.
enum class Fetched : std::uint8_t {
    Body,           // the answer's body is in the sink
    KeptIsCurrent,  // the server still serves the whole package kept (304): nothing was written
};

// Where a download keeps the package's bytes as they arrive (a file on disk in the program).
class PackageSink {
  public:
    virtual ~PackageSink();
    // The answer's head has arrived (also that of an answer without a body). With `continues`
    // its body carries on after the held bytes; otherwise the sink starts again from empty.
    // `announced` is the length of the body that follows, when the server gave it; `validator`
    // is what lets a later download resume from these bytes ("" when the server gave nothing
    // usable). A failure stops the download before any of the body is taken, and the download
    // fails with it.
    [[nodiscard]] virtual std::expected<void, IoError> begin(bool continues,
                                                             std::optional<std::uint64_t> announced,
                                                             const std::string& validator) = 0;
    // The next bytes of the body. A failure stops the download, which fails with it.
    [[nodiscard]] virtual std::expected<void, IoError> write(
        std::span<const std::uint8_t> bytes) = 0;
};

// Why a download failed: the HTTP layer's error, or the sink's own failure as the sink gave it
// (the disk it writes to, full or failing), which the caller reports its own way.
using DownloadFailure = std::variant<Error, IoError>;

// Fetches the body of `url` into `sink`, whatever the answer's status. With `resume` holding part
// of the package only the rest is asked for ("Range" with "If-Range"); a 200 (the whole package,
// as when the validator changed) is taken whole from the start. Any other answer to the range
// (an error page) never touches the held bytes: it is dropped as an answer that cannot be used
// (below), and so is any answer but a 200 to the whole package asked for then.
// With `resume` holding the whole package the request asks whether it is still current
// ("If-None-Match" with an ETag, "If-Modified-Since" with a date): a 304 ends the download with
// KeptIsCurrent, any other answer is taken whole. A kept validator that is not a plain header
// value (see `is_plain_header_value`) is not sent: the package is asked for whole.
//
// An answer that cannot be used at all (a 416 to a range, a 206 for another range than asked or
// to a request without one, a 206 whose validator differs from the one held, an encoded 206) is
// dropped before its body, and the package is asked for once more, whole. Never twice in one
// download: the second such answer fails with ReadBody, saying what the server did.
//
// An answer with a Content-Encoding reaches the sink decoded, so that its bytes cannot be
// continued by a range of the server's: it is given no validator, and a cut one starts over.
//
// With `retrying`, a transfer that fails for a reason that may pass (see `is_transient`) is
// tried again after a pause, continuing whatever the sink holds, and so is an answer that says
// the server is busy (see `BusyAnswers`: dropped at its head, before the sink sees it); the last
// failure is reported once the policy gives up, and the last busy answer is taken as any other.
// Once `retrying.cancellation` is cancelled, the transfer under way and any pause end at once,
// and the download fails as the abandoned transfer does (aborted), with no attempt after it.
//
// Progress goes to (0, 1) first; when the answer continues held bytes, to (held, expected) at
// its head (to (held, held) when the kept package is current); then, after every chunk of at
// most 4096 bytes, to (bytes held, expected), where `expected` follows the rule of a receive
// buffer: it starts at the held bytes plus the announced length (0 when none is announced) and,
// when the bytes outgrow it, becomes the larger of twice its value and the bytes held, at least
// 8. So a correct length gives the package's size throughout, and without one the fraction stays
// between a half and one. The bytes reported never go backwards: while an attempt that started
// over is behind, the furthest figures are reported again.
//
// Fails with GetRequest when no answer arrived and ReadBody when its body could not be read;
// when the sink refused the answer or its bytes, with the sink's failure, whatever the answer
// (a refused answer without a body is no success either), and at once: waiting does not mend it.
[[nodiscard]] std::expected<Fetched, DownloadFailure> download(Transport& transport,
                                                               const std::string& url,
                                                               const std::optional<Resume>& resume,
                                                               PackageSink& sink,
                                                               const DownloadProgress& progress);
[[nodiscard]] std::expected<Fetched, DownloadFailure> download(
    Transport& transport, const std::string& url, const std::optional<Resume>& resume,
    PackageSink& sink, const DownloadProgress& progress, const Retrying& retrying);

// The longest validator that is ever sent back; a longer one is not a plain header value.
inline constexpr std::size_t kLongestValidator = 1024;

// Whether a validator can be sent back as it is: at most kLongestValidator bytes, without control
// characters. A validator is only ever sent back when it is, so that nothing read from a file or
// an answer can add a line to a request.
bool is_plain_header_value(std::string_view text);

// The validator of an answer that a later request can resume from: a strong ETag, else the
// Last-Modified date; "" when there is neither, or when it is not a plain header value. (The
// download gives none for an encoded answer, whatever its validators.)
std::string resume_validator(const ResponseHead& head);

// Whether a 206 speaks for other bytes than those of `held` (a validator): it names validators,
// and `held` is none of them. (A server that honours If-Range answers 200 then; one that ignores
// it would splice two packages.)
bool validator_differs(const ResponseHead& head, const std::string& held);

// Whether the body on the wire is encoded ("gzip"): libcurl hands it on decoded, so that the
// bytes received are not the bytes that a range of the server's counts.
bool is_encoded(const ResponseHead& head);

}  // namespace logic::http
