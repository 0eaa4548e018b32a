// Label: threads (code that runs on several threads: these tests run under ThreadSanitizer too)
#include "logic/run/install_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "logic/run/launch.hpp"
#include "temp_dir.hpp"
#include "thread_probe.hpp"

namespace {

using logic::InstallLock;
using logic::processes::Process;
using namespace std::chrono_literals;

constexpr auto kLongWait = std::chrono::milliseconds(30s);

// Every holder the wait was told of.
struct Told {
    std::vector<std::optional<Process>> holders;
    InstallLock::OnWait callback() {
        return [this](const std::optional<Process>& holder) { holders.push_back(holder); };
    }
};

// Another run in a child process, named "first-run", that holds the lock until it reads a byte
// from its pipe (or is killed).
class OtherRun {
  public:
    explicit OtherRun(const std::filesystem::path& data) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(release_) != 0)
            std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_NAME, "first-run");
            Told told;
            const auto lock = InstallLock::acquire(data, kLongWait, told.callback());
            (void)!::write(ready[1], lock ? "y" : "n", 1);
            char byte = 0;
            (void)!::read(release_[0], &byte, 1);
            ::_exit(0);
        }
        char byte = 0;
        if (::read(ready[0], &byte, 1) != 1 || byte != 'y')
            std::abort();
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~OtherRun() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(release_[0]);
        ::close(release_[1]);
    }
    pid_t pid() const { return pid_; }
    // Lets the run end, which drops the lock.
    void finish() { (void)!::write(release_[1], "x", 1); }

  private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
};

TEST(InstallLock, IsTakenAtOnceWhenNobodyHoldsIt) {
    TempDir data;
    Told told;
    EXPECT_TRUE(InstallLock::acquire(data.path(), kLongWait, told.callback()));
    // A run that has to wait says so before it waits: it was not told, so it did not wait.
    EXPECT_TRUE(told.holders.empty());
}

TEST(InstallLock, ASecondRunSaysAtOnceWhoItWaitsForAndGoesOnWhenThatRunHasFinished) {
    TempDir data;
    OtherRun first(data.path());
    Told told;
    std::atomic<pid_t> second_id = 0;
    std::atomic<bool> second_holds = false;
    std::thread second([&] {
        second_id.store(test_support::this_thread_id());
        second_id.notify_all();
        const auto lock = InstallLock::acquire(data.path(), kLongWait, told.callback());
        EXPECT_TRUE(lock);
        second_holds = true;
    });
    second_id.wait(0);
    // Seen in its pause between two tries, which comes only after a try found the lock held; and
    // again after the next try.
    const test_support::ThreadProbe probe(second_id);
    const auto pauses = [&](std::uint64_t waits_before) {
        return probe.wait_until_blocked_in(SYS_clock_nanosleep, waits_before,
                                           [&] { return second_holds.load(); });
    };
    EXPECT_TRUE(pauses(0)) << "the second run never waited";
    EXPECT_TRUE(pauses(probe.waits())) << "the second run did not try again";
    EXPECT_FALSE(second_holds);
    first.finish();
    second.join();
    EXPECT_TRUE(second_holds);
    EXPECT_EQ(told.holders,
              (std::vector<std::optional<Process>>{Process{first.pid(), "first-run"}}))
        << "told once, naming the other run";
}

TEST(InstallLock, GivesUpAfterTheLimitNamingTheHolder) {
    TempDir data;
    OtherRun first(data.path());
    Told told;
    const auto start = std::chrono::steady_clock::now();
    const auto lock = InstallLock::acquire(data.path(), 500ms, told.callback());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    ASSERT_FALSE(lock);
    const auto* timed_out = std::get_if<logic::LockTimedOut>(&lock.error());
    ASSERT_NE(timed_out, nullptr);
    EXPECT_EQ(timed_out->holder, (Process{first.pid(), "first-run"}));
    EXPECT_EQ(told.holders.size(), 1u);
}

TEST(InstallLock, CreatesTheDataFolderButNothingInsideIt) {
    TempDir dir;
    const auto data = dir / "share";
    ASSERT_TRUE(InstallLock::acquire(data, kLongWait, Told().callback()));
    EXPECT_TRUE(std::filesystem::is_directory(data));
    EXPECT_TRUE(std::filesystem::is_empty(data));
}

// Asked before a run may touch the installation: it only looks, and holds or creates nothing.
TEST(InstallLock, TellsWhetherAnotherRunHoldsItWithoutTakingIt) {
    TempDir dir;
    const auto data = dir / "share";
    EXPECT_FALSE(InstallLock::held_by_another(data));
    EXPECT_FALSE(std::filesystem::exists(data)) << "the probe created the data folder";
    std::filesystem::create_directories(data);
    EXPECT_FALSE(InstallLock::held_by_another(data));
    {
        OtherRun first(data);
        EXPECT_TRUE(InstallLock::held_by_another(data));
    }
    EXPECT_FALSE(InstallLock::held_by_another(data));
    // The probe itself left no lock behind.
    Told told;
    EXPECT_TRUE(InstallLock::acquire(data, kLongWait, told.callback()));
    EXPECT_TRUE(told.holders.empty());
}

TEST(InstallLock, IsDroppedWhenItsHolderIsKilled) {
    TempDir data;
    std::optional<OtherRun> first(data.path());
    first.reset();  // killed
    Told told;
    EXPECT_TRUE(InstallLock::acquire(data.path(), kLongWait, told.callback()));
    EXPECT_TRUE(told.holders.empty());
}

TEST(InstallLock, IsNotHandedToTheProgramsTheRunStarts) {
    // The client outlives the run: it must not keep the next run waiting.
    TempDir dir;
    const auto data = dir / "data";
    const auto fifo = dir / "hold";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        const auto lock = InstallLock::acquire(data, kLongWait, Told().callback());
        ASSERT_TRUE(lock);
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
    // One try, no wait: the lock is free while the program runs.
    Told told;
    EXPECT_TRUE(InstallLock::acquire(data, 0ms, told.callback()));
    EXPECT_TRUE(told.holders.empty());
}

}  // namespace
