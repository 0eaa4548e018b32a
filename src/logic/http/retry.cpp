#include "logic/http/retry.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <thread>

#include "logic/base/settings.hpp"

namespace logic::http {
namespace {

class SystemRetryClock : public RetryClock {
  public:
    Clock::time_point now() override { return Clock::now(); }
    void sleep_for(Clock::duration pause) override { std::this_thread::sleep_for(pause); }
    void sleep_unless_cancelled(Clock::duration pause, Cancellation& cancellation) override {
        cancellation.sleep_for(pause);
    }
};

}  // namespace

RetryClock::~RetryClock() = default;

void RetryClock::sleep_unless_cancelled(Clock::duration pause, Cancellation&) {
    sleep_for(pause);
}

RetryClock& system_retry_clock() {
    static SystemRetryClock clock;
    return clock;
}

RetryPolicy RetryPolicy::package() {
    RetryPolicy policy;
    policy.retries = 4;
    policy.first_pause = std::chrono::milliseconds(settings::retry_first_pause_milliseconds());
    return policy;
}

RetryPolicy RetryPolicy::release_answer() {
    RetryPolicy policy = package();
    policy.retries = 3;
    return policy;
}

bool is_transient(const TransportError& error) {
    switch (error.curl_code()) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_PARTIAL_FILE:        // closed before the announced end of the body
        case CURLE_OPERATION_TIMEDOUT:  // the connect time-out, or a stall past the limit
        case CURLE_GOT_NOTHING:         // closed before any answer
        case CURLE_SEND_ERROR:          // reset while the request went out
        case CURLE_RECV_ERROR:          // reset while the answer came in
        case CURLE_HTTP2_STREAM:        // an HTTP/2 connection closed before its stream ended
            return true;
        default:
            return false;
    }
}

Retries::Retries(const RetryPolicy& policy, RetryClock& clock)
    : policy_(policy),
      clock_(clock),
      random_(std::random_device{}()),
      last_progress_(clock.now()) {}

std::optional<RetryClock::Clock::duration> Retries::after_failure(const TransportError& error,
                                                                  std::uint64_t reached) {
    if (!is_transient(error))
        return std::nullopt;
    const auto now = clock_.now();
    if (reached > furthest_) {
        furthest_ = reached;
        last_progress_ = now;
        failures_in_a_row_ = 0;
        resolve_retried_ = false;
    }
    ++failures_in_a_row_;
    if (failures_in_a_row_ > policy_.retries ||
        now - last_progress_ >= policy_.longest_without_progress)
        return std::nullopt;
    // A name that does not resolve may be a network still coming up, once; more often it is a
    // name that does not exist, and waiting will not make it.
    if (error.kind() == TransportError::Kind::Resolve) {
        if (resolve_retried_)
            return std::nullopt;
        resolve_retried_ = true;
    }
    std::uniform_real_distribution<double> jitter(0.8, 1.2);
    return retry_pause(policy_, failures_in_a_row_, jitter(random_));
}

bool wait_before_retry(const Retrying& retrying, Retries& retries, const FailedTransfer& failed) {
    Cancellation* const cancellation = retrying.cancellation;
    const auto abandoned = [&] { return cancellation != nullptr && cancellation->cancelled(); };
    const auto pause = retries.after_failure(failed.error, failed.reached);
    if (!pause || abandoned())
        return false;
    if (retrying.on_pause)
        retrying.on_pause(retrying.clock.now() + *pause);
    if (cancellation != nullptr)
        retrying.clock.sleep_unless_cancelled(*pause, *cancellation);
    else
        retrying.clock.sleep_for(*pause);
    return !abandoned();
}

RetryClock::Clock::duration retry_pause(const RetryPolicy& policy, int retry, double jitter) {
    using Milliseconds = std::chrono::duration<double, std::milli>;
    Milliseconds pause = policy.first_pause;
    for (int doubling = 1; doubling < retry && pause < policy.longest_pause; ++doubling)
        pause *= 2;
    pause = std::min(pause * jitter, Milliseconds(policy.longest_pause));
    return std::chrono::duration_cast<RetryClock::Clock::duration>(pause);
}

}  // namespace logic::http
