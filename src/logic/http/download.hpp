#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "logic/http/client.hpp"
#include "logic/http/error.hpp"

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

// Bytes of the package kept from an earlier download of the same URL that was cut off.
struct Resume {
    std::uint64_t held = 0;
    std::string validator;  // the ETag (or else Last-Modified) the server gave for them
};

// Where a download keeps the package's bytes as they arrive (a file on disk in the program).
class PackageSink {
  public:
    virtual ~PackageSink();
    // The answer's head has arrived. With `continues` its body carries on after the held bytes;
    // otherwise the sink starts again from empty. `announced` is the length of the body that
    // follows, when the server gave it; `validator` is what lets a later download resume from
    // these bytes ("" when the server gave nothing usable). False stops the download before any
    // of the body is taken; the sink keeps the reason.
    virtual bool begin(bool continues, std::optional<std::uint64_t> announced,
                       const std::string& validator) = 0;
    // The next bytes of the body. False stops the download; the sink keeps the reason.
    virtual bool write(std::span<const std::uint8_t> bytes) = 0;
};

// Fetches the body of `url` into `sink`, whatever the answer's status. With `resume` (held bytes
// and their validator) only the rest is asked for ("Range" with "If-Range"); an answer that does
// not continue exactly there (a 200, or a validator that changed) is taken whole from the start.
//
// Progress goes to (0, 1) first; when the answer continues held bytes, to (held, expected) at
// its head; then, after every chunk of at most 4096 bytes, to (bytes held, expected), where
// `expected` follows the rule of a receive buffer: it starts at the held bytes plus the announced
// length (0 when none is announced) and, when the bytes outgrow it, becomes the larger of twice
// its value and the bytes held, at least 8. So a correct length gives the package's size
// throughout, and without one the fraction stays between a half and one.
//
// Fails with GetRequest when no answer arrived and ReadBody when its body could not be read;
// when the sink stopped the download, the sink's reason is what counts.
[[nodiscard]] std::expected<void, Error> download(Transport& transport, const std::string& url,
                                                  const std::optional<Resume>& resume,
                                                  PackageSink& sink,
                                                  const DownloadProgress& progress);

// The validator of an answer that a later request can resume from: a strong ETag, else the
// Last-Modified date; "" when there is neither.
std::string resume_validator(const ResponseHead& head);

}  // namespace logic::http
