#include "app/application.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(State, EqualityComparesTagAndPayload) {
    EXPECT_EQ(app::State(app::Ready{}), app::State(app::Ready{}));
    EXPECT_NE(app::State(app::Ready{}), app::State(app::Starting{}));
    EXPECT_EQ(app::State(app::Downloading{1, 2}), app::State(app::Downloading{1, 2}));
    EXPECT_NE(app::State(app::Downloading{1, 2}), app::State(app::Downloading{1, 3}));
    EXPECT_NE(app::State(app::Installing{true, false, true}),
              app::State(app::Installing{true, true, true}));
    // A zero total is stored as it is.
    app::Application application(app::DefaultMode{});
    application.set_state(app::Downloading{0, 0});
    EXPECT_EQ(application.state(), app::State(app::Downloading{0, 0}));
}

TEST(Application, StartsWithInitialValues) {
    app::Application application(app::LocalMode{app::Channel::Debug, "t", "/z.zip"});
    EXPECT_EQ(application.state(), app::State(app::Starting{}));
    EXPECT_FALSE(application.logo().has_value());
    EXPECT_FALSE(application.finished());
    EXPECT_EQ(application.mode(), app::Mode(app::LocalMode{app::Channel::Debug, "t", "/z.zip"}));
}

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
