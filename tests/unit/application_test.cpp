// Label: threads (code that runs on several threads: these tests run under ThreadSanitizer too)
#include "app/application.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "thread_probe.hpp"

namespace {

// Runs `wait` on a thread of its own and tells whether it has returned. Both waits of the
// application block in a futex: a thread seen there again after a write has looked at it and
// gone back to waiting.
class Waiter {
  public:
    explicit Waiter(std::function<void()> wait)
        : thread_([this, wait = std::move(wait)] {
              id_.store(test_support::this_thread_id());
              id_.notify_all();
              wait();
              returned_ = true;
          }) {
        id_.wait(0);
    }
    ~Waiter() { join(); }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    bool returned() const { return returned_; }
    std::uint64_t waits() const { return test_support::ThreadProbe(id_).waits(); }

    // Returns once the thread has waited more than `waits_before` times and is blocked in its
    // wait, or has returned; false when neither happens.
    [[nodiscard]] bool settle(std::uint64_t waits_before) const {
        return test_support::ThreadProbe(id_).wait_until_blocked_in(
            SYS_futex, waits_before, [this] { return returned_.load(); });
    }

    void join() {
        if (thread_.joinable())
            thread_.join();
    }

  private:
    std::atomic<pid_t> id_ = 0;
    std::atomic<bool> returned_ = false;
    std::thread thread_;  // last: started once the rest is there
};

// Writes each of `others` in turn and checks that the waiter looked at it and kept waiting;
// then writes `wanted`, which ends the wait.
void expect_only_wanted_ends_the_wait(app::Application& application, Waiter& waiter,
                                      const std::vector<app::State>& others,
                                      const app::State& wanted) {
    EXPECT_TRUE(waiter.settle(0)) << "the waiter never started waiting";
    EXPECT_FALSE(waiter.returned());
    for (const app::State& other : others) {
        const std::uint64_t waits = waiter.waits();
        application.set_state(other);
        EXPECT_TRUE(waiter.settle(waits)) << "the waiter did not look at state " << other.index();
        EXPECT_FALSE(waiter.returned()) << "returned on state " << other.index();
    }
    application.set_state(wanted);
    waiter.join();
    EXPECT_TRUE(waiter.returned());
}

TEST(WaitForState, ReturnsOnlyOnTheExactValue) {
    app::Application application(app::DefaultMode{});
    Waiter waiter([&] { app::wait_for_state(application, app::Ready{}); });
    expect_only_wanted_ends_the_wait(application, waiter,
                                     {app::CheckingUpdates{}, app::Launching{}, app::Starting{}},
                                     app::Ready{});
}

TEST(WaitForState, ComparesThePayloadToo) {
    app::Application application(app::DefaultMode{});
    Waiter waiter([&] { app::wait_for_state(application, app::Installing{true, false, true}); });
    expect_only_wanted_ends_the_wait(
        application, waiter,
        {app::Installing{true, true, true}, app::Installing{}, app::Downloading{1, 2}},
        app::Installing{true, false, true});
}

TEST(WaitForState, ReturnsAtOnceWhenTheStateIsAlreadyTheValue) {
    app::Application application(app::DefaultMode{});
    application.set_state(app::Downloading{3, 4});
    app::wait_for_state(application, app::Downloading{3, 4});
}

TEST(WaitUntilFinished, BlocksUntilTheRunSetsFinished) {
    app::Application application(app::DefaultMode{});
    Waiter waiter([&] { application.wait_until_finished(); });
    EXPECT_TRUE(waiter.settle(0)) << "the waiter never started waiting";
    EXPECT_FALSE(waiter.returned());
    EXPECT_FALSE(application.finished());
    application.set_finished();
    waiter.join();
    EXPECT_TRUE(waiter.returned());
    EXPECT_TRUE(application.finished());
}

}  // namespace
