// Label: threads (code that runs on several threads: these tests run under ThreadSanitizer too)
// One thread abandoning what another waits for: the pause before a retry and the waker that ends
// a transfer's poll.
#include "logic/http/cancellation.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "eventually.hpp"
#include "thread_probe.hpp"

namespace {

using logic::http::Cancellation;
using namespace std::chrono_literals;

TEST(Cancellation, APauseUnderWayEndsWhenAnotherThreadCancels) {
    Cancellation cancellation;
    std::atomic<pid_t> sleeper_id = 0;
    std::atomic<bool> returned = false;
    std::thread sleeper([&] {
        sleeper_id.store(test_support::this_thread_id());
        cancellation.sleep_for(std::chrono::hours(1));
        returned.store(true);
    });
    ASSERT_TRUE(test_support::eventually([&] { return sleeper_id.load() != 0; }));
    // In its wait (a futex) rather than on its way there: the cancel must end the wait itself.
    const test_support::ThreadProbe probe(sleeper_id.load());
    const bool waiting = probe.wait_until_blocked_in(SYS_futex, 0, [&] { return returned.load(); });
    EXPECT_TRUE(waiting);
    EXPECT_FALSE(returned.load()) << "an hour's pause ended by itself";

    cancellation.cancel();
    EXPECT_TRUE(test_support::eventually([&] { return returned.load(); })) << "the pause went on";
    if (!returned.load())
        std::abort();  // the thread cannot be joined: end here rather than hang
    sleeper.join();
    EXPECT_TRUE(cancellation.cancelled());
}

TEST(Cancellation, APauseLastsItsTimeUntilCancelledAndNotAtAllAfterwards) {
    Cancellation cancellation;
    const auto before = std::chrono::steady_clock::now();
    cancellation.sleep_for(20ms);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);

    cancellation.cancel();
    cancellation.cancel();  // cancelling again changes nothing
    // Final: an hour's pause after the cancel returns at once (the test would hang otherwise).
    cancellation.sleep_for(std::chrono::hours(1));
    EXPECT_TRUE(cancellation.cancelled());
}

TEST(Cancellation, TheWakerIsCalledOnceOnTheCancellingThreadOrAtOnceWhenTheCancelCameFirst) {
    Cancellation cancellation;
    int calls = 0;
    std::thread::id called_on;
    std::thread::id cancelling;
    {
        const Cancellation::Waker waker(cancellation, [&] {
            ++calls;
            called_on = std::this_thread::get_id();
        });
        EXPECT_EQ(calls, 0) << "called before any cancel";
        std::thread canceller([&] {
            cancelling = std::this_thread::get_id();
            cancellation.cancel();
        });
        canceller.join();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(called_on, cancelling);
    }

    // Set after the cancel: called at once, by the one who sets it.
    int late_calls = 0;
    const Cancellation::Waker late(cancellation, [&] {
        ++late_calls;
        called_on = std::this_thread::get_id();
    });
    EXPECT_EQ(late_calls, 1);
    EXPECT_EQ(called_on, std::this_thread::get_id());
    EXPECT_EQ(calls, 1);
}

TEST(Cancellation, AWakerThatIsGoneIsNotCalled) {
    Cancellation cancellation;
    int calls = 0;
    {
        const Cancellation::Waker waker(cancellation, [&] { ++calls; });
    }
    std::thread canceller([&] { cancellation.cancel(); });
    canceller.join();
    EXPECT_EQ(calls, 0);
}

}  // namespace
