// The process table as the waiting run reads it, against real processes: children that hold or
// wait for a lock, and copies of a real program.

#include "logic/base/processes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "eventually.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace processes = logic::processes;
using namespace std::chrono_literals;

// A child process named `name` in the process list that holds an exclusive lock on the folder
// `locked`, or waits for it when another process holds it, until the child is killed. The
// constructor returns once the child holds the lock or has found it taken.
class Child {
  public:
    Child(const char* name, const fs::path& locked) {
        int ready[2];
        if (::pipe(ready) != 0)
            std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_NAME, name);
            const int fd = ::open(locked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const bool holds = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            (void)!::write(ready[1], "x", 1);
            if (!holds && ::flock(fd, LOCK_EX) != 0)
                ::_exit(1);
            while (true)
                ::pause();
        }
        char byte = 0;
        (void)!::read(ready[0], &byte, 1);
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~Child() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// Waits until the kernel's lock table shows process `pid` waiting for a lock (a line "ID: ->
// FLOCK ... PID ..."); false when it does not within the wait's limit.
[[nodiscard]] bool wait_until_waiting_for_a_lock(pid_t pid) {
    return test_support::eventually([pid] {
        std::ifstream table("/proc/locks");
        std::string line;
        while (std::getline(table, line)) {
            std::istringstream words(line);
            std::string id, arrow, kind, advisory, access;
            pid_t holder = 0;
            if (words >> id >> arrow >> kind >> advisory >> access >> holder && arrow == "->" &&
                kind == "FLOCK" && holder == pid)
                return true;
        }
        return false;
    });
}

// The holder of the lock on `folder`, as the program finds it through its own descriptor.
std::optional<processes::Process> holder_of(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        std::abort();
    auto holder = processes::flock_holder(fd);
    ::close(fd);
    return holder;
}

TEST(FlockHolder, NamesTheProcessThatHoldsTheLockNotTheOnesWaitingForIt) {
    TempDir folder, elsewhere, free;
    EXPECT_EQ(holder_of(folder.path()), std::nullopt) << "nobody holds it yet";

    const Child holder("first-run", folder.path());
    const Child waiter("second-run", folder.path());
    const Child other("other-holder", elsewhere.path());
    // The waiter's request in the lock table, where it must not be taken for the holder.
    ASSERT_TRUE(wait_until_waiting_for_a_lock(waiter.pid()));

    EXPECT_EQ(holder_of(folder.path()), (processes::Process{holder.pid(), "first-run"}));
    EXPECT_EQ(holder_of(elsewhere.path()), (processes::Process{other.pid(), "other-holder"}));
    EXPECT_EQ(holder_of(free.path()), std::nullopt);
}

TEST(FlockHolder, WhereTheLockTableGivesAnotherDeviceTheHolderIsTheOneWithTheFileOpen) {
    // As on btrfs subvolumes, where stat() and the lock table disagree on the device.
    TempDir folder, other;
    const Child holder("first-run", folder.path());
    const Child elsewhere("other-holder", other.path());
    const int fd = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    char file[64];  // the folder's inode on a device other than stat()'s
    std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(info.st_dev) + 1, minor(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino));
    const auto table = [&](pid_t pid) {
        return "1: FLOCK  ADVISORY  WRITE " + std::to_string(pid) + " " + file + " 0 EOF\n";
    };
    std::istringstream named(table(elsewhere.pid()) + table(holder.pid()));
    EXPECT_EQ(processes::flock_holder(fd, named), (processes::Process{holder.pid(), "first-run"}));
    std::istringstream nobody(table(elsewhere.pid()));
    EXPECT_EQ(processes::flock_holder(fd, nobody), std::nullopt);
    ::close(fd);
}

TEST(FlockHolder, DescribesAProcessWithItsQuotedName) {
    EXPECT_EQ(processes::describe({1234, "korvane-updater"}), "process 1234 (\"korvane-updater\")");
    EXPECT_EQ(processes::describe({1234, "a\"b\n"}), "process 1234 (\"a\\\"b\\n\")");
    EXPECT_EQ(processes::describe({1234, ""}), "process 1234");
}

// A copy of a real program, started with `words`.
pid_t start(const fs::path& program, const char* word) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(program.c_str(), program.c_str(), word, nullptr);
        ::_exit(127);
    }
    return pid;
}

// Waits until the child runs `program` rather than the forked test; false when it does not
// within the wait's limit.
[[nodiscard]] bool wait_until_running(pid_t pid, const fs::path& program) {
    const fs::path exe = "/proc/" + std::to_string(pid) + "/exe";
    return test_support::eventually([&] {
        std::error_code error;
        return fs::read_symlink(exe, error) == program;
    });
}

TEST(RunningPrograms, FindsTheProcessesOfThatVeryFileWithTheirStartTimes) {
    TempDir dir;
    const fs::path client = dir / "korvane";
    const fs::path other = dir / "other";
    fs::copy_file("/bin/sleep", client);
    fs::copy_file("/bin/sleep", other);
    EXPECT_EQ(processes::running(client), std::vector<processes::Running>{});

    const processes::BootTime before = processes::boot_clock_now();
    const pid_t first = start(client, "30");
    const pid_t elsewhere = start(other, "30");
    ASSERT_TRUE(wait_until_running(first, client));
    ASSERT_TRUE(wait_until_running(elsewhere, other));
    const processes::BootTime after = processes::boot_clock_now();

    const std::vector<processes::Running> found = processes::running(client);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].pid, first);
    EXPECT_GE(found[0].started, before);
    EXPECT_LE(found[0].started, after);

    // Replaced by a new file of the same name: the running process runs the old one. It still
    // runs, found by its number and start time; a process that the number was given to later
    // would have started later.
    fs::copy_file("/bin/sleep", dir / "new");
    fs::rename(dir / "new", client);
    EXPECT_EQ(processes::running(client), std::vector<processes::Running>{});
    EXPECT_TRUE(processes::still_runs(found[0]));
    EXPECT_FALSE(processes::still_runs({first, found[0].started + 10ms}));

    // Ended but not yet collected (a zombie): not running.
    const pid_t second = start(client, "30");
    ASSERT_TRUE(wait_until_running(second, client));
    const std::vector<processes::Running> second_found = processes::running(client);
    ASSERT_EQ(second_found.size(), 1u);
    EXPECT_TRUE(processes::still_runs(second_found[0]));
    ::kill(second, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(second), &info, WEXITED | WNOWAIT);
    EXPECT_EQ(processes::running(client), std::vector<processes::Running>{});
    EXPECT_FALSE(processes::still_runs(second_found[0]));

    for (const pid_t pid : {first, elsewhere, second}) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

}  // namespace
