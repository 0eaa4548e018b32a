#include "logic/http/retry.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <string>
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

bool is_busy_status(long status) {
    switch (status) {
        case 429:  // too many requests
        case 500:  // internal server error
        case 502:  // bad gateway
        case 503:  // service unavailable
        case 504:  // gateway time-out
            return true;
        default:
            return false;
    }
}

std::optional<std::chrono::seconds> retry_after_wait(std::string_view value,
                                                     std::chrono::system_clock::time_point now) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    if (value.empty())
        return std::nullopt;
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::uint64_t seconds = 0;
        const auto [end, error] =
            std::from_chars(value.data(), value.data() + value.size(), seconds);
        // So many digits that they overflow: a wait far beyond any limit.
        if (error == std::errc::result_out_of_range)
            return std::chrono::seconds::max();
        if (error != std::errc() || end != value.data() + value.size())
            return std::nullopt;
        constexpr auto kMost = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
        return std::chrono::seconds(
            static_cast<std::chrono::seconds::rep>(std::min(seconds, kMost)));
    }
    // The three date forms of HTTP (IMF-fixdate, RFC 850, asctime), read by libcurl, which reads
    // them for cookies already.
    const std::string date(value);
    const time_t when = curl_getdate(date.c_str(), nullptr);
    if (when == -1)
        return std::nullopt;
    const auto wait =
        std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::from_time_t(when) - now);
    return std::max(wait, std::chrono::seconds(0));
}

Retries::Retries(const RetryPolicy& policy, RetryClock& clock)
    : policy_(policy),
      clock_(clock),
      random_(std::random_device{}()),
      last_progress_(clock.now()),
      attempt_began_(last_progress_) {}

std::optional<RetryClock::Clock::duration> Retries::after_failure(const TransportError& error,
                                                                  std::uint64_t reached) {
    if (!is_transient(error))
        return std::nullopt;
    const auto now = clock_.now();
    if (reached > furthest_) {
        const std::uint64_t brought = reached - furthest_;
        furthest_ = reached;
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - attempt_began_);
        // At the slowest working pace or faster: brought / took >= pace, in whole numbers.
        const auto milliseconds =
            static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0));
        if (brought >= kSlowestWorkingPace * milliseconds / 1000) {
            last_progress_ = now;
            failures_in_a_row_ = 0;
            resolve_retried_ = false;
        }
    }
    // A name that does not resolve may be a network still coming up, once; more often it is a
    // name that does not exist, and waiting will not make it.
    if (error.kind() == TransportError::Kind::Resolve) {
        if (resolve_retried_)
            return std::nullopt;
        resolve_retried_ = true;
    }
    return next_pause(now);
}

std::optional<RetryClock::Clock::duration> Retries::after_busy_answer(
    std::optional<std::chrono::seconds> asked_wait) {
    const auto now = clock_.now();
    if (asked_wait && *asked_wait > kLongestRetryAfter)
        return std::nullopt;
    std::optional<RetryClock::Clock::duration> pause = next_pause(now);
    if (pause && asked_wait)
        pause = std::max<RetryClock::Clock::duration>(*pause, *asked_wait);
    if (pause)
        attempt_began_ = now + *pause;  // the pause may have grown
    return pause;
}

std::optional<RetryClock::Clock::duration> Retries::next_pause(RetryClock::Clock::time_point now) {
    ++failures_in_a_row_;
    if (failures_in_a_row_ > policy_.retries ||
        now - last_progress_ >= policy_.longest_without_progress)
        return std::nullopt;
    std::uniform_real_distribution<double> jitter(0.8, 1.2);
    const auto pause = retry_pause(policy_, failures_in_a_row_, jitter(random_));
    attempt_began_ = now + pause;
    return pause;
}

std::expected<void, Error> BusyAnswers::take(const ResponseHead& head) {
    if (retries_ == nullptr || !is_busy_status(head.status) ||
        (cancellation_ != nullptr && cancellation_->cancelled()))
        return {};
    const auto asked_wait = retry_after_wait(head.retry_after, std::chrono::system_clock::now());
    pause_ = retries_->after_busy_answer(asked_wait);
    if (!pause_)
        return {};
    return std::unexpected(Error::ReadBody{
        IoError::other("The server answered with status " + std::to_string(head.status))});
}

bool wait_before_retry(const Retrying& retrying,
                       const std::optional<RetryClock::Clock::duration>& pause) {
    Cancellation* const cancellation = retrying.cancellation;
    const auto abandoned = [&] { return cancellation != nullptr && cancellation->cancelled(); };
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
