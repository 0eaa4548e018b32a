#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/locks.hpp"
#include "logic/http/cancellation.hpp"
#include "logic/http/client.hpp"
#include "logic/http/error.hpp"
#include "logic/http/retry.hpp"

// Parts of a file on a server, fetched with Range requests: its end, where a zip keeps its
// central directory, and then any stretches of it, in file order, several requests under way at
// once. Each answer is checked to be exactly the part asked for, of the same file (its validator
// and size), before any of its body is handed on.
namespace logic::http {

// `length` bytes of a file, from byte `first` on.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t length = 0;

    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// What "Content-Range: bytes FIRST-LAST/SIZE" says; nothing for any other form (an unknown size
// "*" included).
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t size = 0;

    friend bool operator==(const ContentRange&, const ContentRange&) = default;
};
std::optional<ContentRange> parse_content_range(std::string_view text);

// Why the bytes asked for by range did not all come.
struct RangeFailure {
    enum class Kind : std::uint8_t {
        // The server does not answer ranges of this file as asked: a 200 (it ignores ranges, or
        // the file changed, which If-Range tells so), another range, size or validator, an
        // encoded part, none that can be asked after, an error page. Asking again would not
        // mend it: the whole file is what such a server serves.
        Unusable,
        // A busy server's answer, dropped at its head; the pause before another attempt is
        // decided (see BusyAnswers).
        Busy,
        // The transfer failed: `transport` says how.
        Failed,
    };
    Kind kind = Kind::Failed;
    Error error;  // what the failure is, as the HTTP layer reports it
    std::optional<TransportError> transport;

    [[nodiscard]] static RangeFailure unusable(std::string reason);
};

// The end of a file, fetched with a suffix range ("Range: bytes=-N").
struct FileEnd {
    std::uint64_t size = 0;  // the whole file's, as the server names it
    // What the rest of the file is asked with (If-Range): a strong ETag, else Last-Modified.
    std::string validator;
    std::uint64_t first = 0;  // where `bytes` begin in the file (0 for a file no longer than asked)
    std::vector<std::uint8_t> bytes;
    // From the request to the answer's head (a new connection's set-up included), and from the
    // head to the body's end: what one request costs on this network, and its pace.
    std::chrono::steady_clock::duration round_trip{};
    std::chrono::steady_clock::duration transfer{};
};

// Asks `url` for its last `length` bytes (at least 1), with no condition, and takes them only
// from a 206 for exactly those bytes (all of a shorter file) that names the file's size and a
// validator, with no Content-Encoding; any other answer is abandoned at its head (Unusable),
// having cost a head. `busy` is asked about the answer's head (see BusyAnswers); the request can
// be abandoned through `cancellation` (none: it cannot).
[[nodiscard]] std::expected<FileEnd, RangeFailure> fetch_file_end(Transport& transport,
                                                                  const std::string& url,
                                                                  std::uint64_t length,
                                                                  BusyAnswers& busy,
                                                                  Cancellation* cancellation);

// Fetches `ranges` of the file at `url` (of `size` bytes, whose validator is `validator`), each
// with one request ("Range: bytes=FIRST-LAST" with "If-Range"), and hands their bytes over in the
// order of the ranges, which must lie within the file. Each answer must be a 206 for exactly its
// range, of a file of `size` bytes, naming `validator` when it names one, not encoded, with no
// more bytes than the range holds; the first that is not (a 200 above all: the file changed)
// fails, and so does one whose transfer fails or that says the server is busy (asking `busy`, as
// every retrying request does). The ranges before it are handed over whole first; nothing of it
// or after it is.
//
// Requests overlap: up to kLanes are under way at once, each lane on a connection of its own that
// it keeps open (Transport::connection), so that one request's round trip passes while the
// answer before it streams. A request is made once the answers before it have at most
// kLookahead bytes still to come, and an answer holds at most kHeldPerAnswer bytes that were not
// taken yet before its transfer waits for them: what is held stays small, and a transfer waits
// only as long as the bytes before it take to come and to be taken.
//
// Thread-safety: one thread (the owner) calls `next`; the lanes are threads of the fetch's own,
// ended by the destructor, which abandons whatever is under way. Once `cancellation` (may be
// none) is cancelled, whatever is under way is abandoned, and `next` fails (Failed, aborted).
class RangeFetch {
  public:
    static constexpr std::size_t kLanes = 2;
    static constexpr std::uint64_t kLookahead = std::uint64_t{1} << 20;
    static constexpr std::size_t kHeldPerAnswer = std::size_t{4} << 20;

    RangeFetch(Transport& transport, std::string url, std::string validator, std::uint64_t size,
               std::vector<ByteRange> ranges, BusyAnswers& busy, Cancellation* cancellation);
    ~RangeFetch();
    RangeFetch(const RangeFetch&) = delete;
    RangeFetch& operator=(const RangeFetch&) = delete;

    // The next bytes, in file order (each piece within one range), waiting for them; empty once
    // every range has been handed over whole. The bytes stay valid until the next call.
    [[nodiscard]] std::expected<std::span<const std::uint8_t>, RangeFailure> next();

  private:
    class Receiver;

    // One range's answer, as it arrives.
    struct Answer {
        ByteRange range;
        std::deque<std::vector<std::uint8_t>> pieces;  // arrived, not yet taken
        std::size_t held = 0;                          // their bytes
        std::uint64_t received = 0;
        bool finished = false;
        std::optional<RangeFailure> failure;
        std::unique_ptr<Cancellation> cancellation;  // made when its request is
    };

    void run_lane();
    // Whether the request of range `index` may be made now.
    bool may_start(std::size_t index) const REQUIRES(mutex_);
    // The range `index` failed: no range after it is asked for, and those under way are
    // abandoned.
    void stop_after(std::size_t index) REQUIRES(mutex_);
    void abandon();
    [[nodiscard]] std::expected<void, Refusal> take_head(std::size_t index,
                                                         const ResponseHead& head);
    [[nodiscard]] std::expected<void, Refusal> take_body(std::size_t index,
                                                         std::span<const std::uint8_t> bytes);
    void end_answer(std::size_t index, const std::expected<void, GetError>& got) REQUIRES(mutex_);

    Transport& transport_;
    const std::string url_;
    const std::string validator_;
    const std::uint64_t size_;
    Cancellation* const cancellation_;

    app::Mutex mutex_;
    std::condition_variable arrived_;  // the owner waits on it: bytes came, or an answer ended
    std::condition_variable changed_;  // the lanes wait on it: bytes were taken, or a stop
    std::vector<Answer> answers_ GUARDED_BY(mutex_);
    BusyAnswers& busy_ GUARDED_BY(mutex_);
    bool busy_dropped_ GUARDED_BY(mutex_) = false;
    std::size_t next_request_ GUARDED_BY(mutex_) = 0;
    std::size_t current_ GUARDED_BY(mutex_) = 0;       // the range the owner takes bytes of
    std::size_t requests_end_ GUARDED_BY(mutex_) = 0;  // no range from here on is asked for
    bool stopping_ GUARDED_BY(mutex_) = false;
    bool no_lanes_ GUARDED_BY(mutex_) = false;  // the system refused every thread

    std::vector<std::uint8_t> handed_;  // the owner's: the bytes `next` gave last
    std::vector<std::thread> lanes_;
    std::optional<Cancellation::Waker> waker_;
};

}  // namespace logic::http
