#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include "logic/http/cancellation.hpp"
#include "logic/http/client.hpp"
#include "logic/http/error.hpp"

// Riding out a flaky network: a transfer that failed for a reason that may pass by waiting (no
// connection, a connection reset or closed early, a stall) is tried again after a growing pause,
// as every download tool does, and so is an answer that says the server is busy; one that will
// not pass by waiting (a refused certificate, no space, an answer over the limit) is not.
namespace logic::http {

// The clock and the pause of the retries: the real ones in the program, a fake in tests so
// that they never sleep.
class RetryClock {
  public:
    using Clock = std::chrono::steady_clock;
    virtual ~RetryClock();
    virtual Clock::time_point now() = 0;
    virtual void sleep_for(Clock::duration pause) = 0;
    // The same pause, cut short once `cancellation` is cancelled. By default it is not cut
    // short (a clock that never really sleeps has nothing to cut).
    virtual void sleep_unless_cancelled(Clock::duration pause, Cancellation& cancellation);
};

// The steady clock and a real sleep.
RetryClock& system_retry_clock();

// How long an operation keeps trying. Pauses grow from `first_pause`, doubling each time (with
// some jitter, so that many players cut off at once do not come back at once), up to
// `longest_pause`. The operation gives up after `retries` failed retries in a row that brought
// no progress (new bytes at a working pace, see `Retries::after_failure`), or once
// `longest_without_progress` has passed without any.
struct RetryPolicy {
    int retries = 0;
    std::chrono::milliseconds first_pause{1000};
    std::chrono::milliseconds longest_pause{30000};
    std::chrono::milliseconds longest_without_progress{120000};

    // The package download: 4 retries; the first pause is a setting of the build.
    static RetryPolicy package();
    // The release service's answer: small, so fewer retries (3).
    static RetryPolicy release_answer();
};

// What a retrying operation needs: its policy, its clock, whom to tell before each pause when
// the next attempt is due (the terminal line says so), and who may abandon it: once
// `cancellation` is cancelled, the attempt under way and any pause end at once, and no further
// attempt is made.
struct Retrying {
    RetryPolicy policy;
    RetryClock& clock;
    std::function<void(RetryClock::Clock::time_point next_attempt)> on_pause;
    Cancellation* cancellation = nullptr;
};

// Whether a transfer that failed so may succeed when it is tried again: it could not connect, it
// was reset, closed early or answered nothing, or it stalled past the time limit. A host name
// that does not resolve is counted here too; `Retries` gives it one retry only.
bool is_transient(const TransportError& error);

// Whether an answer with this status says that the server cannot answer now but may soon: 429
// (too many requests), 500, 502, 503 and 504 (an overloaded server, or a proxy in front of one
// that is restarting). Such an answer's body is an error page, never what was asked for.
bool is_busy_status(long status);

// The longest wait a busy server may ask for (Retry-After) and still be waited for within the run.
inline constexpr std::chrono::seconds kLongestRetryAfter{30};

// The wait that a Retry-After value asks for, read at `now`: whole seconds, or an HTTP date (one
// already past asks for none). Nothing when the value is neither.
std::optional<std::chrono::seconds> retry_after_wait(std::string_view value,
                                                     std::chrono::system_clock::time_point now);

// Follows the attempts of one operation and decides, after each failure, whether another one
// comes and after which pause.
class Retries {
  public:
    Retries(const RetryPolicy& policy, RetryClock& clock);

    // The attempt that just failed with `error` got `reached` bytes into the body (counted from
    // the start of the whole body, whatever it held before). Progress is bytes beyond any that
    // an earlier attempt reached, brought at kSlowestWorkingPace or faster over the attempt (from
    // the operation's start or the end of the pause before it): a trickle cut off for its pace
    // time after time brings a few bytes each time, and is given up all the same. Returns the
    // pause before the next attempt, or nothing when the operation gives up.
    [[nodiscard]] std::optional<RetryClock::Clock::duration> after_failure(
        const TransportError& error, std::uint64_t reached);

    // The attempt that just ended got an answer that says the server is busy (see
    // `is_busy_status`), which asked for `asked_wait` (see `retry_after_wait`; nothing when it
    // asked for none). It counts as a failure without progress. The pause is the one a failed
    // transfer gets, or the server's wait when that is longer; a server that asks for more than
    // kLongestRetryAfter is given up at once: it says that it will not answer while the player
    // waits, and asking earlier than it said is what a rate limit counts against a client.
    [[nodiscard]] std::optional<RetryClock::Clock::duration> after_busy_answer(
        std::optional<std::chrono::seconds> asked_wait);

  private:
    // Counts one more failure in a row; the pause before the next attempt, or nothing.
    [[nodiscard]] std::optional<RetryClock::Clock::duration> next_pause(
        RetryClock::Clock::time_point now);

    RetryPolicy policy_;
    RetryClock& clock_;
    std::minstd_rand random_;
    std::uint64_t furthest_ = 0;
    RetryClock::Clock::time_point last_progress_;
    RetryClock::Clock::time_point attempt_began_;
    int failures_in_a_row_ = 0;     // the last with progress counted as the first
    bool resolve_retried_ = false;  // since the last progress
};

// Within one attempt of a retrying operation: whether an answer that says the server is busy is
// dropped, for another attempt after a pause, or taken as any other answer. It is decided on the
// answer's head, before any of its body is taken, so that only an answer that no attempt follows
// can hand its body on (the error page of a busy server is then what the operation makes of it).
class BusyAnswers {
  public:
    // Without retries: every answer is taken.
    BusyAnswers() = default;
    BusyAnswers(Retries& retries, Cancellation* cancellation)
        : retries_(&retries), cancellation_(cancellation) {}

    // Takes the answer with `head`, or fails, dropping it, when it is a busy one (see
    // `is_busy_status`) and another attempt follows: the pause before it is decided now (see
    // `Retries::after_busy_answer`) and waited once this attempt has ended. The failure is what
    // the operation gives if it is abandoned during that pause. An answer is taken whenever no
    // attempt follows it: its status is not a busy one, the operation does not retry, its
    // retries are used up, the server asks for too long a wait, or the operation was abandoned.
    [[nodiscard]] std::expected<void, Error> take(const ResponseHead& head);

    // The pause that `take` decided on when it dropped an answer.
    const std::optional<RetryClock::Clock::duration>& pause() const { return pause_; }

  private:
    Retries* retries_ = nullptr;
    Cancellation* cancellation_ = nullptr;
    std::optional<RetryClock::Clock::duration> pause_;
};

// The pause before the `retry`-th retry in a row (1 for the first): the first pause doubled
// `retry` - 1 times, times `jitter` (between 0.8 and 1.2), at most the longest pause.
RetryClock::Clock::duration retry_pause(const RetryPolicy& policy, int retry, double jitter);

// How an attempt's transfer failed: its error, and how far into the body it got (see
// `Retries::after_failure`).
struct FailedTransfer {
    TransportError error;
    std::uint64_t reached = 0;
};

// How one attempt of a retrying operation ended: what the operation gives when no attempt
// follows, and, when the attempt's transfer failed, how; an attempt that ended otherwise (a
// success, an answer that cannot be used, a failure of the caller's own) is the last, unless its
// BusyAnswers dropped a busy answer.
template <typename Result>
struct AttemptEnd {
    Result result;
    std::optional<FailedTransfer> failed;
};

// After an attempt, with the pause that the retries decided on (nothing: the operation gives
// up): tells `retrying.on_pause` when the next attempt is due and waits the pause, cut short once
// `retrying.cancellation` is cancelled. True when the next attempt is to be made: there is a
// pause, and nobody abandoned the operation before or during it.
[[nodiscard]] bool wait_before_retry(const Retrying& retrying,
                                     const std::optional<RetryClock::Clock::duration>& pause);

// Runs the attempts of one operation: `attempt(busy)` makes one and gives its AttemptEnd, asking
// `busy` (a BusyAnswers) on the head of each answer whether it is taken. With `retrying`
// (nullptr: one attempt only, every answer taken), an attempt whose transfer failed, or whose
// busy answer was dropped, is followed by another after the pause the retries decide on (see
// `wait_before_retry`). Gives the last attempt's result. Every retrying operation goes through
// here, so that each honours the policy, the pauses, `on_pause` and the cancellation alike.
template <typename MakeAttempt>
[[nodiscard]] auto run_attempts(const Retrying* retrying, MakeAttempt&& attempt)
    -> decltype(attempt(std::declval<BusyAnswers&>()).result) {
    std::optional<Retries> retries;
    if (retrying != nullptr)
        retries.emplace(retrying->policy, retrying->clock);
    for (;;) {
        BusyAnswers busy = retries ? BusyAnswers(*retries, retrying->cancellation) : BusyAnswers();
        auto end = attempt(busy);
        if (!retries)
            return std::move(end.result);
        std::optional<RetryClock::Clock::duration> pause = busy.pause();
        if (!pause && end.failed)
            pause = retries->after_failure(end.failed->error, end.failed->reached);
        if (!wait_before_retry(*retrying, pause))
            return std::move(end.result);
    }
}

}  // namespace logic::http
