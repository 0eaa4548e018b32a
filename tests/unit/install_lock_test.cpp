#include "logic/install_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "logic/launch.hpp"
#include "temp_dir.hpp"
#include "thread_probe.hpp"

namespace {

using logic::InstallLock;
using namespace std::chrono_literals;

TEST(InstallLock, ASecondRunWaitsUntilTheFirstHasFinished) {
    TempDir data;
    std::optional<std::expected<InstallLock, logic::IoError>> first =
        InstallLock::acquire(data.path());
    ASSERT_TRUE(*first);
    std::atomic<pid_t> second_id = 0;
    std::atomic<bool> second_holds = false;
    std::thread second([&] {
        second_id.store(test_support::this_thread_id());
        second_id.notify_all();
        const auto lock = InstallLock::acquire(data.path());
        EXPECT_TRUE(lock);
        second_holds = true;
    });
    second_id.wait(0);
    // Seen blocked in the lock's system call while the first run holds it.
    EXPECT_TRUE(test_support::ThreadProbe(second_id).wait_until_blocked_in(SYS_flock, 0, [&] {
        return second_holds.load();
    })) << "the second run never waited";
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

// Whether another open of the folder could take the lock now, without waiting for it.
bool lock_is_free(const std::filesystem::path& data) {
    const logic::files::FileDescriptor fd(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

TEST(InstallLock, IsNotHandedToTheProgramsTheRunStarts) {
    // The client outlives the run: it must not keep the next run waiting.
    TempDir dir;
    const auto data = dir / "data";
    const auto fifo = dir / "hold";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        const auto lock = InstallLock::acquire(data);
        ASSERT_TRUE(lock);
        EXPECT_FALSE(lock_is_free(data));
        // A program that runs until the test lets it go: it reads the pipe until it is closed.
        ASSERT_TRUE(
            logic::start_detached("/bin/sh", {"-c", "exec cat \"$0\" >/dev/null", fifo.string()}));
    }
    // The pipe opens for writing once the program has opened it for reading: it is running then,
    // with whatever descriptors it was handed.
    logic::files::FileDescriptor writer;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!writer && std::chrono::steady_clock::now() < deadline) {
        writer = logic::files::FileDescriptor(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
        if (!writer)
            std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(writer) << "the program did not start";
    EXPECT_TRUE(lock_is_free(data));
}

}  // namespace
