#include "app/application.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(WaitForState, ReturnsOnlyOnTheExactValue) {
    app::Application application(app::DefaultMode{});
    std::atomic<bool> returned = false;
    std::thread waiter([&] {
        app::wait_for_state(application, app::Ready{});
        returned = true;
    });
    // A later step is not Ready: the waiter keeps waiting.
    application.set_state(app::CheckingUpdates{});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned);
    application.set_state(app::Ready{});
    waiter.join();
    EXPECT_TRUE(returned);
}

TEST(WaitForState, ComparesThePayloadToo) {
    app::Application application(app::DefaultMode{});
    std::atomic<bool> returned = false;
    std::thread waiter([&] {
        app::wait_for_state(application, app::Installing{true, false, true});
        returned = true;
    });
    application.set_state(app::Installing{true, true, true});
    application.set_state(app::Downloading{1, 2});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned);
    application.set_state(app::Installing{true, false, true});
    waiter.join();
    EXPECT_TRUE(returned);
}

TEST(WaitUntilFinished, BlocksUntilTheRunSetsFinished) {
    app::Application application(app::DefaultMode{});
    std::atomic<bool> returned = false;
    std::thread waiter([&] {
        application.wait_until_finished();
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned);
    application.set_finished();
    waiter.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(application.finished());
}

}  // namespace
