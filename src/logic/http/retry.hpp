#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>

#include "logic/http/cancellation.hpp"
#include "logic/http/error.hpp"

// Riding out a flaky network: a transfer that failed for a reason that may pass by waiting (no
// connection, a connection reset or closed early, a stall) is tried again after a growing pause,
// as every download tool does; one that will not pass by waiting (a refused certificate, no
// space, an answer over the limit) is not.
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
// no new byte, or once `longest_without_progress` has passed without one.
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

// Follows the attempts of one operation and decides, after each failure, whether another one
// comes and after which pause.
class Retries {
  public:
    Retries(const RetryPolicy& policy, RetryClock& clock);

    // The attempt that just failed with `error` got `reached` bytes into the body (counted from
    // the start of the whole body, whatever it held before). Progress is a byte beyond any that
    // an earlier attempt reached. Returns the pause before the next attempt, or nothing when
    // the operation gives up.
    [[nodiscard]] std::optional<RetryClock::Clock::duration> after_failure(
        const TransportError& error, std::uint64_t reached);

  private:
    RetryPolicy policy_;
    RetryClock& clock_;
    std::minstd_rand random_;
    std::uint64_t furthest_ = 0;
    RetryClock::Clock::time_point last_progress_;
    int failures_in_a_row_ = 0;     // the last with progress counted as the first
    bool resolve_retried_ = false;  // since the last progress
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
// success, an answer that cannot be used, a failure of the caller's own) is the last.
template <typename Result>
struct AttemptEnd {
    Result result;
    std::optional<FailedTransfer> failed;
};

// After an attempt whose transfer failed so: asks `retries` for the pause, tells
// `retrying.on_pause` when the next attempt is due and waits the pause, cut short once
// `retrying.cancellation` is cancelled. True when the next attempt is to be made: the policy
// allows it, and nobody abandoned the operation before or during the pause.
[[nodiscard]] bool wait_before_retry(const Retrying& retrying, Retries& retries,
                                     const FailedTransfer& failed);

// Runs the attempts of one operation: `attempt()` makes one and gives its AttemptEnd. With
// `retrying` (nullptr: one attempt only), an attempt whose transfer failed is followed by
// another as `wait_before_retry` allows. Gives the last attempt's result. Every retrying
// operation goes through here, so that each honours the policy, the pauses, `on_pause` and the
// cancellation alike.
template <typename MakeAttempt>
[[nodiscard]] auto run_attempts(const Retrying* retrying, MakeAttempt&& attempt)
    -> decltype(attempt().result) {
    std::optional<Retries> retries;
    if (retrying != nullptr)
        retries.emplace(retrying->policy, retrying->clock);
    for (;;) {
        auto end = attempt();
        if (!end.failed || !retries || !wait_before_retry(*retrying, *retries, *end.failed))
            return std::move(end.result);
    }
}

}  // namespace logic::http
