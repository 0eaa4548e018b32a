#include "logic/http/latest_build_ahead.hpp"

#include "app/fatal.hpp"

namespace logic::http {

LatestBuildAhead::LatestBuildAhead(Transport& transport, std::string url, RetryPolicy policy,
                                   RetryClock& clock)
    : thread_([this, &transport, url = std::move(url), policy, &clock] {
          const Retrying retrying{policy, clock, {}, &cancellation_};
          answer_.emplace(check_latest(transport, url, retrying));
      }) {}

LatestBuildAhead::LatestBuildAhead(std::unique_ptr<Transport> transport, std::string url,
                                   RetryPolicy policy, RetryClock& clock)
    : LatestBuildAhead(*transport, std::move(url), policy, clock) {
    // Only the pointer moves: the transport that the thread uses stays where it is.
    // NOLINTNEXTLINE(cppcoreguidelines-prefer-member-initializer): a delegating constructor
    own_transport_ = std::move(transport);
}

LatestBuildAhead::~LatestBuildAhead() {
    if (thread_.joinable()) {
        cancellation_.cancel();
        thread_.join();
    }
}

std::expected<LatestBuild, Error> LatestBuildAhead::take() {
    if (taken_)
        app::fatal("The release service's answer was taken twice.");
    taken_ = true;
    thread_.join();  // the thread's writes are seen after the join
    return std::move(*answer_);
}

}  // namespace logic::http
