#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "logic/base/io_error.hpp"
#include "logic/http/client.hpp"
#include "logic/http/error.hpp"
#include "logic/http/retry.hpp"

namespace logic::http {

// An answer read whole: the release service's list of builds, a package's signature.
struct SmallAnswer {
    long status = 0;
    std::string body;  // after content decoding
};

// What becomes of the body of an answer whose status is not 2xx: an error page.
enum class ErrorPages : std::uint8_t {
    Read,     // read as any other body, within the same limit
    Skipped,  // not read: the transfer ends at the answer's head, and the answer has no body
};

// Asks `url` for an answer small enough to be held whole, and reads its body, up to `limit`
// bytes after content decoding (so a small compressed answer that inflates without end stops
// at the limit like a plain one). One GET with nothing but the client's own headers. Fails with
// BodyTooLarge when the body goes on past the limit (abandoned there), with GetRequest naming
// the URL when no answer arrived, and with `unreadable(error)` when the body could not be read
// (it broke off, or there was no memory for it). With `retrying` (nullptr: one attempt only),
// a transfer that failed for a reason that may pass is tried again, and a busy server's answer
// is dropped, unread, while another attempt follows it, as every retrying request does
// (run_attempts); the last busy answer is taken as any other.
[[nodiscard]] std::expected<SmallAnswer, Error> fetch_small_answer(
    Transport& transport, const std::string& url, std::uint64_t limit, ErrorPages error_pages,
    const std::function<Error(IoError)>& unreadable, const Retrying* retrying);

}  // namespace logic::http
