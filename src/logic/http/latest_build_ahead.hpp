#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "logic/http/cancellation.hpp"
#include "logic/http/check_latest.hpp"

namespace logic::http {

// The release service's answer, asked for on a thread of its own before the update run needs
// it, so that the exchange (retries included) overlaps with what the program does meanwhile
// (the window's set-up). The same exchange as `check_latest` with `policy`, made once.
//
// The answer is taken once, by the run, at the point where it would have asked itself: the
// failure, if any, surfaces there, exactly as `check_latest` would have returned it. A handle
// whose answer is not taken (the run ended before, or it asks again) abandons the request when it
// goes: the transfer or the pause under way ends at once, and the thread is joined, so that
// nothing outlives it and its end is never held by the time limits.
class LatestBuildAhead {
  public:
    // Starts asking `url` at once. `transport` and `clock` must outlive the handle.
    LatestBuildAhead(Transport& transport, std::string url, RetryPolicy policy, RetryClock& clock);
    // The same, through a transport of its own.
    LatestBuildAhead(std::unique_ptr<Transport> transport, std::string url, RetryPolicy policy,
                     RetryClock& clock);
    ~LatestBuildAhead();
    LatestBuildAhead(const LatestBuildAhead&) = delete;
    LatestBuildAhead& operator=(const LatestBuildAhead&) = delete;

    // The answer, waiting for it when it has not come yet. Once only: a second take is a broken
    // precondition (a fatal stop).
    [[nodiscard]] std::expected<LatestBuild, Error> take();

  private:
    std::unique_ptr<Transport> own_transport_;
    Cancellation cancellation_;
    std::optional<std::expected<LatestBuild, Error>> answer_;  // written by the thread only
    bool taken_ = false;
    std::thread thread_;  // last: it starts once everything it uses is there
};

}  // namespace logic::http
