// Label: threads (code that runs on several threads: these tests run under ThreadSanitizer too)
#include "logic/run/install_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "logic/run/launch.hpp"
#include "temp_dir.hpp"
#include "thread_probe.hpp"

namespace {

using logic::InstallLock;
using logic::processes::Process;
using namespace std::chrono_literals;

constexpr auto kLongWait = std::chrono::milliseconds(30s);

// Every name below `folder`, relative to it, sorted.
std::vector<std::string> names_below(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        names.push_back(entry.path().lexically_relative(folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every holder the wait was told of.
struct Told {
    std::vector<std::optional<Process>> holders;
    InstallLock::OnWait callback() {
        return [this](const std::optional<Process>& holder) { holders.push_back(holder); };
    }
};

// Where the program keeps its lock, below a data folder.
std::filesystem::path lock_below(const std::filesystem::path& data) {
    return data / "godot/app_userdata/Korvane/korvane-updater.lock";
}

// Another run in a child process, named "first-run", that holds the lock until it reads a byte
// from its pipe (or is killed).
class OtherRun {
  public:
    explicit OtherRun(const std::filesystem::path& lock) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(release_) != 0)
            std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_NAME, "first-run");
            Told told;
            const auto held = InstallLock::acquire(lock, kLongWait, told.callback());
            (void)!::write(ready[1], held ? "y" : "n", 1);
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
    EXPECT_TRUE(InstallLock::acquire(lock_below(data.path()), kLongWait, told.callback()));
    // A run that has to wait says so before it waits: it was not told, so it did not wait.
    EXPECT_TRUE(told.holders.empty());
}

TEST(InstallLock, ASecondRunSaysAtOnceWhoItWaitsForAndGoesOnWhenThatRunHasFinished) {
    TempDir data;
    const auto lock = lock_below(data.path());
    OtherRun first(lock);
    Told told;
    std::atomic<pid_t> second_id = 0;
    std::atomic<bool> second_holds = false;
    std::optional<InstallLock> held;
    std::thread second([&] {
        second_id.store(test_support::this_thread_id());
        second_id.notify_all();
        auto taken = InstallLock::acquire(lock, kLongWait, told.callback());
        ASSERT_TRUE(taken);
        held = std::move(*taken);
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
    ASSERT_TRUE(second_holds);
    EXPECT_EQ(told.holders,
              (std::vector<std::optional<Process>>{Process{first.pid(), "first-run"}}))
        << "told once, naming the other run";
    // The first run removed its file as it let go; the second one holds the file at the name,
    // which a third run finds locked.
    EXPECT_TRUE(std::filesystem::is_regular_file(lock));
    EXPECT_TRUE(InstallLock::held_by_another(lock));
    Told third;
    const auto refused = InstallLock::acquire(lock, 0ms, third.callback());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<logic::LockTimedOut>(refused.error()));
}

TEST(InstallLock, GivesUpAfterTheLimitNamingTheHolder) {
    TempDir data;
    OtherRun first(lock_below(data.path()));
    Told told;
    const auto start = std::chrono::steady_clock::now();
    const auto lock = InstallLock::acquire(lock_below(data.path()), 500ms, told.callback());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    ASSERT_FALSE(lock);
    const auto* timed_out = std::get_if<logic::LockTimedOut>(&lock.error());
    ASSERT_NE(timed_out, nullptr);
    EXPECT_EQ(timed_out->holder, (Process{first.pid(), "first-run"}));
    EXPECT_EQ(told.holders.size(), 1u);
}

// Nothing but the installation's own folder holds the lock, and a first run that fails early
// leaves nothing behind: the file goes as the run lets go, with the folders made for it.
TEST(InstallLock, IsAFileOfTheInstallationThatGoesWithTheFoldersMadeForIt) {
    TempDir dir;
    const auto data = dir / "share";
    const auto root = data / "godot/app_userdata/Korvane";
    const auto lock = lock_below(data);
    {
        const auto held = InstallLock::acquire(lock, kLongWait, Told().callback());
        ASSERT_TRUE(held);
        EXPECT_TRUE(std::filesystem::is_regular_file(lock));
        EXPECT_EQ(
            names_below(dir.path()),
            (std::vector<std::string>{"share", "share/godot", "share/godot/app_userdata",
                                      "share/godot/app_userdata/Korvane",
                                      "share/godot/app_userdata/Korvane/korvane-updater.lock"}));
    }
    EXPECT_EQ(names_below(dir.path()), std::vector<std::string>{}) << "a failed first run";
    {
        const auto held = InstallLock::acquire(lock, kLongWait, Told().callback());
        ASSERT_TRUE(held);
        write_file(root / "update_info", "[active]\n");
    }
    EXPECT_EQ(names_below(dir.path()),
              (std::vector<std::string>{"share", "share/godot", "share/godot/app_userdata",
                                        "share/godot/app_userdata/Korvane",
                                        "share/godot/app_userdata/Korvane/update_info"}))
        << "a run that installed";
    // Folders that were there stay, empty or not.
    std::filesystem::remove(root / "update_info");
    ASSERT_TRUE(InstallLock::acquire(lock, kLongWait, Told().callback()));
    EXPECT_TRUE(std::filesystem::is_directory(root));
    EXPECT_FALSE(std::filesystem::exists(lock));
}

// Asked before a run may touch the installation: it only looks, and holds or creates nothing.
TEST(InstallLock, TellsWhetherAnotherRunHoldsItWithoutTakingIt) {
    TempDir dir;
    const auto lock = lock_below(dir / "share");
    EXPECT_FALSE(InstallLock::held_by_another(lock));
    EXPECT_FALSE(std::filesystem::exists(dir / "share")) << "the probe created a folder";
    {
        OtherRun first(lock);
        EXPECT_TRUE(InstallLock::held_by_another(lock));
    }
    // Killed, the run left its file: not held, and the probe leaves it as it is.
    ASSERT_TRUE(std::filesystem::exists(lock));
    EXPECT_FALSE(InstallLock::held_by_another(lock));
    EXPECT_EQ(std::filesystem::file_size(lock), 0u);
    // The probe itself left no lock behind.
    Told told;
    EXPECT_TRUE(InstallLock::acquire(lock, kLongWait, told.callback()));
    EXPECT_TRUE(told.holders.empty());
}

TEST(InstallLock, IsDroppedWhenItsHolderIsKilled) {
    TempDir data;
    std::optional<OtherRun> first(lock_below(data.path()));
    first.reset();  // killed
    Told told;
    EXPECT_TRUE(InstallLock::acquire(lock_below(data.path()), kLongWait, told.callback()));
    EXPECT_TRUE(told.holders.empty());
}

// What stands at the lock's name and is not a plain file is not the lock: it is replaced, never
// followed and never waited on (a FIFO would hold an open for reading or writing for ever).
TEST(InstallLock, AnOddFileAtItsNameIsReplacedNeitherFollowedNorWaitedOn) {
    TempDir dir;
    const auto lock = dir / "Korvane/korvane-updater.lock";
    write_file(dir / "elsewhere", "the player's file");
    const struct {
        const char* label;
        std::function<void()> plant;
    } cases[] = {
        {"a link", [&] { std::filesystem::create_symlink(dir / "elsewhere", lock); }},
        {"a link to nothing", [&] { std::filesystem::create_symlink(dir / "gone", lock); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
        {"a socket",
         [&] {
             const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             ASSERT_LT(lock.native().size(), sizeof address.sun_path);
             std::copy(lock.native().begin(), lock.native().end(), address.sun_path);
             ASSERT_EQ(
                 ::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
             ::close(listening);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::create_directories(lock.parent_path());
        c.plant();
        EXPECT_FALSE(InstallLock::held_by_another(lock));
        {
            const auto held = InstallLock::acquire(lock, kLongWait, Told().callback());
            ASSERT_TRUE(held);
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(lock)));
        }
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(lock)));
        EXPECT_EQ(read_file(dir / "elsewhere"), "the player's file");
    }
    // A folder there is not the lock's to remove.
    std::filesystem::create_directories(lock);
    const auto refused = InstallLock::acquire(lock, kLongWait, Told().callback());
    ASSERT_FALSE(refused);
    EXPECT_EQ(std::get<logic::IoError>(refused.error()), logic::IoError::from_errno(EISDIR));
}

TEST(InstallLock, IsNotHandedToTheProgramsTheRunStarts) {
    // The client outlives the run: it must not keep the next run waiting.
    TempDir dir;
    const auto lock = lock_below(dir / "data");
    const auto fifo = dir / "hold";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        const auto held = InstallLock::acquire(lock, kLongWait, Told().callback());
        ASSERT_TRUE(held);
        // A program that runs until the test lets it go: it reads the pipe until it is closed.
        ASSERT_TRUE(
            logic::start_detached("/bin/sh", {"-c", "exec cat \"$0\" >/dev/null", fifo.string()}));
    }
    // The pipe opens for writing once the program has opened it for reading: it is running then,
    // with whatever descriptors it was handed.
    logic::files::FileDescriptor writer;
    ASSERT_TRUE(test_support::eventually([&] {
        writer = logic::files::FileDescriptor(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
        return static_cast<bool>(writer);
    })) << "the program did not start";
    // One try, no wait: the lock is free while the program runs.
    Told told;
    EXPECT_TRUE(InstallLock::acquire(lock, 0ms, told.callback()));
    EXPECT_TRUE(told.holders.empty());
}

}  // namespace
