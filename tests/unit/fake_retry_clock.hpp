#pragma once

// A clock for the retries that never sleeps: a pause moves its time on and is recorded, so that
// tests can check the pauses taken without waiting for them.

#include <chrono>
#include <functional>
#include <vector>

#include "logic/http/retry.hpp"

namespace test_support {

class FakeRetryClock : public logic::http::RetryClock {
  public:
    Clock::time_point now() override { return now_; }
    void sleep_for(Clock::duration pause) override {
        pauses.push_back(pause);
        now_ += pause;
        if (after_pause)
            after_pause();
    }
    // Time passing otherwise (a transfer that takes a while).
    void advance(Clock::duration duration) { now_ += duration; }

    std::vector<Clock::duration> pauses;
    std::function<void()> after_pause;  // runs at the end of every pause

  private:
    Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
};

}  // namespace test_support
