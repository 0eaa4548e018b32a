/*
 * Asks a server for parts of a file and passes on body bytes only after the answer's head has
 * matched the request. `fetch_file_end` makes one request on the caller's thread; `EndReceiver`
 * judges the head and gathers the body. In `RangeFetch`, lanes claim ranges in order, `Receiver`
 * passes what arrives to `take_head` and `take_body`, `end_answer` settles the outcome, and the
 * owner drains `answers_` through `next`. `mutex_` guards that shared state; `arrived_` wakes the
 * owner and `changed_` the lanes. A refusal's reason is stored before the transfer is refused, so
 * it is found once the transport returns.
 */
#include "logic/http/ranges.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "logic/http/download.hpp"

namespace logic::http {
namespace {

// Reads a decimal number at the start of `text`, moving past it.
std::optional<std::uint64_t> take_number(std::string_view& text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // `from_chars` takes no sign or leading space for an unsigned value and reports one too large
    // for 64 bits as an error, so all of these give nothing and leave `text` unmoved.
    if (error != std::errc() || end == text.data())
        return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

std::string range_text(std::uint64_t first, std::uint64_t last) {
    return std::to_string(first) + "-" + std::to_string(last);
}

// A failure of the transfer itself, as every operation of the layer reports it.
[[nodiscard]] RangeFailure failed_transfer(const std::string& url, const GetFailure& failure) {
    RangeFailure failed{
        RangeFailure::Kind::Failed,
        error_of(url, failure, [](IoError error) { return Error::ReadBody{std::move(error)}; }),
        failure.error};
    return failed;
}

// What a transfer that was abandoned reports: libcurl's own form of it.
[[nodiscard]] RangeFailure abandoned_transfer(const std::string& url) {
    return failed_transfer(
        url, GetFailure{GetFailure::Phase::Body,
                        TransportError(TransportError::Kind::Unknown, "The transfer was abandoned",
                                       CURLE_ABORTED_BY_CALLBACK)});
}

// What is wrong with `head` as the answer to a request for the bytes `range` of a file of
// `size` bytes whose validator is `validator`, if anything is.
std::optional<std::string> wrong_part(const ResponseHead& head, const ByteRange& range,
                                      std::uint64_t size, const std::string& validator) {
    // Range headers name the last byte inclusively: 50 bytes from byte 100 on are "bytes 100-149".
    // The length must be at least 1, or the subtraction would name a wrong last byte.
    const std::string asked = "bytes " + range_text(range.first, range.first + range.length - 1);
    if (head.status != 206) {
        return "The server answered the request for " + asked + " of the package with status " +
               std::to_string(head.status);
    }
    const std::optional<ContentRange> part = parse_content_range(head.content_range);
    // The size is compared too: a part at the right place in a file of another size belongs to
    // another file.
    if (!part || part->first != range.first || part->last != range.first + range.length - 1 ||
        part->size != size) {
        return "The server answered the request for " + asked + " of the package with range " +
               (head.content_range.empty() ? std::string("none") : head.content_range);
    }
    if (validator_differs(head, validator))
        return std::string("The package changed on the server while it was assembled");
    if (is_encoded(head)) {
        return "The server answered with an encoded part of the package (" + head.content_encoding +
               ")";
    }
    return std::nullopt;
}

// Takes the answer to the request for a file's end.
class EndReceiver : public ResponseHandler {
  public:
    EndReceiver(std::uint64_t length, BusyAnswers& busy, FileEnd& end,
                std::optional<RangeFailure>& failure)
        : length_(length), busy_(busy), end_(end), failure_(failure) {}

    [[nodiscard]] std::expected<void, Refusal> on_response(const ResponseHead& head) override {
        head_arrived_ = std::chrono::steady_clock::now();
        // Asked before the status check below, which would otherwise report a busy server as
        // Unusable, and so as not worth another attempt.
        if (auto taken = busy_.take(head); !taken) {
            failure_ = RangeFailure{RangeFailure::Kind::Busy, taken.error(), std::nullopt};
            return std::unexpected(std::move(taken.error()));
        }
        const std::string asked = "the last " + std::to_string(length_) + " bytes of the package";
        if (head.status != 206) {
            return refuse("The server answered the request for " + asked + " with status " +
                          std::to_string(head.status));
        }
        const std::optional<ContentRange> part = parse_content_range(head.content_range);
        // The part must reach the file's last byte and be as long as asked, or the whole of a
        // shorter file. With `length_` 100, a file of 1000 bytes must give 900-999/1000, and one
        // of 60 bytes 0-59/60.
        if (!part || part->size == 0 || part->last != part->size - 1 ||
            part->last - part->first + 1 != std::min(length_, part->size)) {
            return refuse("The server answered the request for " + asked + " with range " +
                          (head.content_range.empty() ? std::string("none") : head.content_range));
        }
        if (is_encoded(head)) {
            return refuse("The server answered with an encoded part of the package (" +
                          head.content_encoding + ")");
        }
        // Without a validator, later requests could not tell whether they still read the same
        // file, so an end that lacks one is refused even though its bytes could be read.
        end_.validator = resume_validator(head);
        if (end_.validator.empty())
            return refuse("The server gave no validator for the package");
        end_.size = part->size;
        end_.first = part->first;
        // The check above has bounded this by `length_`, so the server's header cannot make the
        // reservation larger than what was asked for.
        end_.bytes.reserve(static_cast<std::size_t>(part->last - part->first + 1));
        return {};
    }

    [[nodiscard]] std::expected<void, Refusal> on_body(
        std::span<const std::uint8_t> bytes) override {
        // Compared with the room left, not by adding to the count: the bytes held never exceed the
        // announced length, so the subtraction cannot wrap.
        if (bytes.size() > end_.size - end_.first - end_.bytes.size())
            return refuse("The server sent more of the package's end than it announced");
        end_.bytes.insert(end_.bytes.end(), bytes.begin(), bytes.end());
        return {};
    }

    // When the answer's head came, if it did.
    const std::optional<std::chrono::steady_clock::time_point>& head_arrived() const {
        return head_arrived_;
    }

  private:
    // Records the reason for `fetch_file_end` and gives the transport a copy of its error, which
    // ends the transfer.
    [[nodiscard]] std::unexpected<Refusal> refuse(std::string reason) {
        failure_ = RangeFailure::unusable(std::move(reason));
        return std::unexpected(Refusal(failure_->error));
    }

    std::uint64_t length_;
    BusyAnswers& busy_;
    FileEnd& end_;
    std::optional<RangeFailure>& failure_;
    std::optional<std::chrono::steady_clock::time_point> head_arrived_;
};

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view text) {
    constexpr std::string_view unit = "bytes ";
    if (!text.starts_with(unit))
        return std::nullopt;
    text.remove_prefix(unit.size());
    const auto first = take_number(text);
    if (!first || !text.starts_with('-'))
        return std::nullopt;
    text.remove_prefix(1);
    const auto last = take_number(text);
    if (!last || !text.starts_with('/'))
        return std::nullopt;
    text.remove_prefix(1);
    const auto size = take_number(text);
    // Trailing text is refused, and so are ranges that contradict themselves: "bytes 0-99/1000" is
    // taken, "bytes 5-4/10" and "bytes 0-10/10" are not. As `last` is below `size`, callers can
    // compute `last - first + 1` without overflow, and `size` is never 0.
    if (!size || !text.empty() || *first > *last || *last >= *size)
        return std::nullopt;
    return ContentRange{*first, *last, *size};
}

RangeFailure RangeFailure::unusable(std::string reason) {
    return RangeFailure{Kind::Unusable, Error::ReadBody{IoError::other(std::move(reason))},
                        std::nullopt};
}

std::expected<FileEnd, RangeFailure> fetch_file_end(Transport& transport, const std::string& url,
                                                    std::uint64_t length, BusyAnswers& busy,
                                                    Cancellation* cancellation) {
    using Clock = std::chrono::steady_clock;
    FileEnd end;
    std::optional<RangeFailure> failure;
    EndReceiver receiver(length, busy, end, failure);
    const Request request{url, {"Range: bytes=-" + std::to_string(length)}, cancellation};
    const Clock::time_point asked = Clock::now();
    const auto got = transport.get(request, receiver);
    // Looked at before `got`: a refusal by the receiver also makes `got` an error, but only
    // `failure` tells Busy from Unusable.
    if (failure)
        return std::unexpected(std::move(*failure));
    if (!got) {
        if (const auto* transfer = std::get_if<GetFailure>(&got.error()))
            return std::unexpected(failed_transfer(url, *transfer));
        return std::unexpected(RangeFailure::unusable("The package's end was refused"));
    }
    // A transfer can succeed and still bring too little; `on_body` catches only a surplus.
    if (end.bytes.size() != end.size - end.first) {
        return std::unexpected(RangeFailure::unusable(
            "The server sent " + std::to_string(end.bytes.size()) + " of the " +
            std::to_string(end.size - end.first) + " bytes of the package's end"));
    }
    const Clock::time_point finished = Clock::now();
    // With no head time, the whole wait counts as the round trip and the transfer as zero.
    const Clock::time_point head = receiver.head_arrived().value_or(finished);
    end.round_trip = head - asked;
    end.transfer = finished - head;
    return end;
}

// Hands one answer to its fetch, from its lane's thread.
class RangeFetch::Receiver : public ResponseHandler {
  public:
    Receiver(RangeFetch& fetch, std::size_t index) : fetch_(fetch), index_(index) {}

    [[nodiscard]] std::expected<void, Refusal> on_response(const ResponseHead& head) override {
        return fetch_.take_head(index_, head);
    }
    [[nodiscard]] std::expected<void, Refusal> on_body(
        std::span<const std::uint8_t> bytes) override {
        return fetch_.take_body(index_, bytes);
    }

  private:
    RangeFetch& fetch_;
    std::size_t index_;
};

RangeFetch::RangeFetch(Transport& transport, std::string url, std::string validator,
                       std::uint64_t size, std::vector<ByteRange> ranges, BusyAnswers& busy,
                       Cancellation* cancellation)
    : transport_(transport),
      url_(std::move(url)),
      validator_(std::move(validator)),
      size_(size),
      cancellation_(cancellation),
      busy_(busy) {
    {
        const app::MutexLock lock(mutex_);
        // The vector is never resized after this, so a reference to an answer stays valid while a
        // lane waits with the lock released.
        answers_.resize(ranges.size());
        for (std::size_t index = 0; index < ranges.size(); ++index)
            answers_[index].range = ranges[index];
        requests_end_ = ranges.size();
    }
    // `abandon` needs only what is set up above, so a cancel may come before the lanes exist: each
    // then finds `stopping_` set and returns without a request.
    if (cancellation_ != nullptr)
        waker_.emplace(*cancellation_, [this] { abandon(); });
    const std::size_t lanes = std::min(kLanes, ranges.size());
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        try {
            // Lanes are not tied to ranges, so a single one can still fetch them all, one after
            // another.
            lanes_.emplace_back([this] { run_lane(); });
        } catch (const std::system_error&) {
            break;  // fewer lanes, or none (below)
        }
    }
    if (lanes_.empty() && !ranges.empty()) {
        const app::MutexLock lock(mutex_);
        // Nothing would ever fill the answers, so `next` must fail here and not wait for ever.
        no_lanes_ = true;
    }
}

RangeFetch::~RangeFetch() {
    waker_.reset();  // no cancel reaches the fetch from here on
    // Must come before the joins: a lane may be waiting for the owner to take bytes, which will
    // not happen any more.
    abandon();
    for (std::thread& lane : lanes_)
        lane.join();
}

void RangeFetch::abandon() {
    {
        const app::MutexLock lock(mutex_);
        stopping_ = true;
        for (Answer& answer : answers_) {
            // An answer has a cancellation only once its request is made. Holding the lock keeps
            // `next` from freeing it during the call.
            if (answer.cancellation && !answer.finished)
                answer.cancellation->cancel();
        }
    }
    changed_.notify_all();
    arrived_.notify_all();
}

// Adds up what the answers from `current_` up to `index` still lack. With 3 MiB asked for and 1
// MiB received before it, 2 MiB are to come and the request waits; at 1 MiB or less it may go. For
// `current_` itself the sum is 0, so the range the owner needs is never held back.
bool RangeFetch::may_start(std::size_t index) const {
    std::uint64_t to_come = 0;
    for (std::size_t before = current_; before < index; ++before) {
        const Answer& answer = answers_[before];
        if (!answer.finished)
            to_come += answer.range.length - answer.received;
    }
    return to_come <= kLookahead;
}

void RangeFetch::stop_after(std::size_t index) {
    // The minimum lets the earliest failure win whichever comes first: if range 4 fails and then
    // range 3, the end goes from 5 to 4; in the other order it stays at 4. Waiting lanes are woken
    // by `run_lane` once the failed transfer has returned.
    requests_end_ = std::min(requests_end_, index + 1);
    for (std::size_t later = index + 1; later < answers_.size(); ++later) {
        if (answers_[later].cancellation && !answers_[later].finished)
            answers_[later].cancellation->cancel();
    }
}

void RangeFetch::run_lane() {
    const std::unique_ptr<Transport> connection = transport_.connection();
    app::MutexLock lock(mutex_);
    for (;;) {
        while (!stopping_ && next_request_ < requests_end_ && !may_start(next_request_))
            lock.wait(changed_);
        if (stopping_ || next_request_ >= requests_end_)
            return;
        // Claimed under the lock, so no two lanes ask for the same range. The cancellation is made
        // in the same hold, so a stop finds it as soon as the range is claimed.
        const std::size_t index = next_request_++;
        Answer& answer = answers_[index];
        answer.cancellation = std::make_unique<Cancellation>();
        const ByteRange range = answer.range;
        Request request{url_,
                        {"Range: bytes=" + range_text(range.first, range.first + range.length - 1),
                         "If-Range: " + validator_},
                        answer.cancellation.get()};
        // The transfer calls `take_head` and `take_body`, which lock the mutex themselves. The
        // request's pointer to the cancellation stays valid, as `next` frees it only after
        // `end_answer` has set `finished`.
        lock.unlock();
        Receiver receiver(*this, index);
        const auto got = connection->get(request, receiver);
        lock.lock();
        end_answer(index, got);
        lock.unlock();
        arrived_.notify_all();
        changed_.notify_all();
        lock.lock();
    }
}

std::expected<void, Refusal> RangeFetch::take_head(std::size_t index, const ResponseHead& head) {
    const app::MutexLock lock(mutex_);
    Answer& answer = answers_[index];
    if (stopping_ || index >= requests_end_)
        return std::unexpected(abandoned_transfer(url_).error);
    // One busy answer decides the pause of the attempt; any other that comes meanwhile is only
    // dropped, as the attempt ends anyway.
    if (is_busy_status(head.status)) {
        std::expected<void, Error> taken =
            busy_dropped_ ? std::expected<void, Error>(std::unexpected(
                                Error(Error::ReadBody{IoError::other("The server is busy")})))
                          : busy_.take(head);
        if (!taken) {
            busy_dropped_ = true;
            answer.failure = RangeFailure{RangeFailure::Kind::Busy, taken.error(), std::nullopt};
            stop_after(index);
            return std::unexpected(std::move(taken.error()));
        }
    }
    // A busy status that `busy_` let through ends here too, since only a 206 passes.
    if (std::optional<std::string> wrong = wrong_part(head, answer.range, size_, validator_)) {
        answer.failure = RangeFailure::unusable(std::move(*wrong));
        stop_after(index);
        return std::unexpected(answer.failure->error);
    }
    return {};
}

std::expected<void, Refusal> RangeFetch::take_body(std::size_t index,
                                                   std::span<const std::uint8_t> bytes) {
    {
        app::MutexLock lock(mutex_);
        Answer& answer = answers_[index];
        for (;;) {
            if (stopping_ || index >= requests_end_)
                return std::unexpected(abandoned_transfer(url_).error);
            if (bytes.size() > answer.range.length - answer.received) {
                answer.failure = RangeFailure::unusable(
                    "The server sent more of the package than the range asked for");
                stop_after(index);
                return std::unexpected(answer.failure->error);
            }
            // The owner takes the bytes in order: those of a later answer wait while it holds
            // enough of them.
            if (answer.held == 0 || answer.held + bytes.size() <= kHeldPerAnswer)
                break;
            // Example: with 3 MiB held, a piece of 2 MiB would pass the 4 MiB limit and waits
            // until the owner takes some. With nothing held, a piece of any size goes in, or one
            // above the limit would wait for ever. A stop is checked again after each wake.
            lock.wait(changed_);
        }
        answer.pieces.emplace_back(bytes.begin(), bytes.end());
        answer.held += bytes.size();
        answer.received += bytes.size();
    }
    arrived_.notify_all();
    return {};
}

void RangeFetch::end_answer(std::size_t index, const std::expected<void, GetError>& got) {
    Answer& answer = answers_[index];
    answer.finished = true;
    if (answer.failure)
        return;  // refused at its head or for its body, stopped already
    // Only a stop makes the receiver refuse without storing a failure, so any error other than a
    // `GetFailure` means the transfer was abandoned.
    if (!got) {
        if (const auto* transfer = std::get_if<GetFailure>(&got.error()))
            answer.failure = failed_transfer(url_, *transfer);
        else
            answer.failure = abandoned_transfer(url_);  // refused for a stop
    } else if (answer.received != answer.range.length) {
        answer.failure = RangeFailure::unusable(
            "The server sent " + std::to_string(answer.received) + " of the " +
            std::to_string(answer.range.length) + " bytes asked for");
    }
    if (answer.failure)
        stop_after(index);
}

std::expected<std::span<const std::uint8_t>, RangeFailure> RangeFetch::next() {
    // Ends the validity of the span given by the previous call.
    handed_.clear();
    app::MutexLock lock(mutex_);
    for (;;) {
        if (no_lanes_)
            return std::unexpected(RangeFailure::unusable("No thread could fetch the ranges"));
        if (current_ == answers_.size())
            return std::span<const std::uint8_t>();
        Answer& answer = answers_[current_];
        // Pieces come before `failure` and `finished`, so what had arrived of a range is handed
        // over before its failure is reported.
        if (!answer.pieces.empty()) {
            handed_ = std::move(answer.pieces.front());
            answer.pieces.pop_front();
            answer.held -= handed_.size();
            lock.unlock();
            changed_.notify_all();
            return std::span<const std::uint8_t>(handed_);
        }
        // Copied, and `current_` stays put, so a further call reports the same failure.
        if (answer.failure)
            return std::unexpected(*answer.failure);
        if (answer.finished) {
            answer.cancellation.reset();
            // Moving on shortens the sum in `may_start`, so a lane waiting to make its request
            // must look again.
            ++current_;
            lock.unlock();
            changed_.notify_all();
            lock.lock();
            continue;
        }
        // Checked last, so a stop does not hide bytes that have arrived or a more exact failure.
        if (stopping_)
            return std::unexpected(abandoned_transfer(url_));
        lock.wait(arrived_);
    }
}

}  // namespace logic::http
