#include "logic/install_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "logic/launch.hpp"
#include "temp_dir.hpp"

namespace {

using logic::InstallLock;
using namespace std::chrono_literals;

TEST(InstallLock, ASecondRunWaitsUntilTheFirstHasFinished) {
    TempDir data;
    std::optional<std::expected<InstallLock, logic::IoError>> first =
        InstallLock::acquire(data.path());
    ASSERT_TRUE(*first);
    std::atomic<bool> second_holds = false;
    std::thread second([&] {
        const auto lock = InstallLock::acquire(data.path());
        EXPECT_TRUE(lock);
        second_holds = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(second_holds);
    first.reset();
    second.join();
    EXPECT_TRUE(second_holds);
}

TEST(InstallLock, CreatesTheDataFolderButNothingInsideIt) {
    TempDir dir;
    const auto data = dir / "share";
    ASSERT_TRUE(InstallLock::acquire(data));
    EXPECT_TRUE(std::filesystem::is_directory(data));
    EXPECT_TRUE(std::filesystem::is_empty(data));
}

TEST(InstallLock, IsDroppedWhenItsHolderIsKilled) {
    TempDir data;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto lock = InstallLock::acquire(data.path());
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(InstallLock::acquire(data.path()));
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(InstallLock, IsNotHandedToTheProgramsTheRunStarts) {
    // The client outlives the run: it must not keep the next run waiting.
    TempDir data;
    {
        const auto lock = InstallLock::acquire(data.path());
        ASSERT_TRUE(lock);
        ASSERT_TRUE(logic::start_detached("/bin/sleep", {"3"}));
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(InstallLock::acquire(data.path()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
