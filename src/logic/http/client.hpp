#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "logic/base/io_error.hpp"
#include "logic/http/cancellation.hpp"
#include "logic/http/error.hpp"

// The program's one HTTP client, over libcurl, set up once (set_up_shared_client below). Every
// request is a GET of an http or https URL (any other scheme is refused before anything is
// sent), with HTTP/2 when TLS offers it, certificates checked against the system's CA
// certificates wherever the distribution keeps them (ca_certificates.hpp; an HTTPS request fails
// at once, saying so, on a machine without any), redirects not followed. Beyond libcurl's
// defaults it sets: the encodings it decodes ("deflate, gzip", decoded before the body
// reaches the handler), a receive buffer of 512 KiB (far fewer system calls for a large package),
// its User-Agent, and the time limits, so that a silent or trickling server cannot hold the
// player forever.
namespace logic::http {

// The slowest pace of a transfer that still works, in bytes per second. Slower than this for a
// whole stall window is a stall: a server that trickles a few bytes a second never ends a
// package, and a player's slow line (tens of KiB/s) is far above it.
inline constexpr std::uint64_t kSlowestWorkingPace = 1024;

struct TimeLimits {
    long connect_seconds;  // to set up the connection (TCP and TLS)
    // The transfer is aborted when it stays slower than kSlowestWorkingPace (silent included)
    // for this long.
    long stall_seconds;

    // The fixed values of the build.
    static TimeLimits from_settings();
};

// One GET: the URL and any header lines to send besides the client's own ("Range: bytes=10-"),
// and who may abandon it: once `cancellation` is cancelled, the transfer ends at once (whether
// it connects, waits for the answer or receives it) and fails as aborted
// (CURLE_ABORTED_BY_CALLBACK, of the Unknown kind). A request that nobody can abandon (the
// default) is not watched at all.
struct Request {
    std::string url;
    std::vector<std::string> headers;
    Cancellation* cancellation = nullptr;
};

// What the head of the final response says, as far as the program looks at it.
struct ResponseHead {
    long status = 0;
    // The body length the server announced (normally Content-Length), when it did.
    std::optional<std::uint64_t> announced_length;
    // Validators and range of the answer, as the server wrote them (empty when absent).
    std::string etag;
    std::string last_modified;
    std::string content_range;
    // The encoding of the body on the wire ("gzip"), as the server wrote it; the handler sees
    // the decoded bytes, so that positions in them are not positions in what the server sent.
    std::string content_encoding;
    // When the server asks to be asked again (seconds, or an HTTP date), as it wrote it.
    std::string retry_after;
};

// Why a handler stops its transfer: the answer cannot be used, and the operation fails with
// this error of the HTTP layer (an answer too large, a part of a package that does not continue
// the bytes held); or what the handler does with the bytes failed (the disk that a download
// writes to), which the caller reports its own way.
using Refusal = std::variant<Error, IoError>;

// Receives one response as it arrives. Called on the thread that called `get`.
class ResponseHandler {
  public:
    virtual ~ResponseHandler() = default;
    // The head of the final response has arrived (also for an answer without a body). A refusal
    // aborts the transfer before any of the body is taken, and `get` fails with it.
    [[nodiscard]] virtual std::expected<void, Refusal> on_response(const ResponseHead& head) = 0;
    // The next bytes of the body, after any content decoding. A refusal aborts the transfer, and
    // `get` fails with it.
    [[nodiscard]] virtual std::expected<void, Refusal> on_body(
        std::span<const std::uint8_t> bytes) = 0;
};

// Why a transfer ended early: before any response arrived (the request failed), or during its
// body.
struct GetFailure {
    enum class Phase : std::uint8_t { Request, Body };
    Phase phase;
    TransportError error;
};

// What a GET fails with: the transfer's own failure, or the handler's refusal as the handler
// gave it.
using GetError = std::variant<GetFailure, Refusal>;

// The error a caller reports for a GET that failed: GetRequest with the URL when no answer
// arrived; when the answer's body broke off, `broken_body` made from the transport's description
// (each operation names that failure its own way).
template <typename BrokenBody>
[[nodiscard]] Error error_of(const std::string& url, const GetFailure& failure,
                             BrokenBody broken_body) {
    if (failure.phase == GetFailure::Phase::Request)
        return Error::GetRequest{url, failure.error};
    return broken_body(IoError::other(failure.error.message()));
}

// Sends one GET and hands the response to `handler`, whatever its status code. Blocks until the
// body has been received, the transfer has failed or the handler has refused it.
[[nodiscard]] std::expected<void, GetError> get(const Request& request, ResponseHandler& handler,
                                                const TimeLimits& limits);

// Where the program's GET requests go: the network in the program, a stand-in in tests. `get`
// may be called from several threads at once.
class Transport {
  public:
    virtual ~Transport();
    [[nodiscard]] virtual std::expected<void, GetError> get(const Request& request,
                                                            ResponseHandler& handler) = 0;
    // A transport of its own for requests made one after the other on one thread, which keeps
    // its connection to a server open from one request to the next (keep-alive), so that many
    // small requests do not each pay for a new connection (and a TLS handshake). It must not
    // outlive this transport. By default, this transport itself.
    virtual std::unique_ptr<Transport> connection();
};

// GET over libcurl with the given time limits: each request on a connection of its own, but
// those of one `connection()`, which reuse theirs.
class CurlTransport : public Transport {
  public:
    explicit CurlTransport(const TimeLimits& limits = TimeLimits::from_settings())
        : limits_(limits) {}
    [[nodiscard]] std::expected<void, GetError> get(const Request& request,
                                                    ResponseHandler& handler) override {
        return http::get(request, handler, limits_);
    }
    std::unique_ptr<Transport> connection() override;

  private:
    TimeLimits limits_;
};

// Sets libcurl's global state up now, on the calling thread, when it is not yet. libcurl's global
// set-up may run other libraries' own, which are not safe beside other threads: the program's
// entry (src/main.cpp) calls this first, before the process has any other thread, whichever way
// it goes on. (Without the call, as in the unit tests, the first request sets it up.)
void set_up_shared_client();

// The "User-Agent" every request carries: "curl/" + libcurl's version + " " + this program's
// name/version token.
std::string user_agent();

}  // namespace logic::http
