// Label: threads (the late release lets go of files on threads of its own)
// Letting go of replaced files on other threads: every file given is let go of by the end, never
// more held at once than the room allows, and what cannot be held let go of at once.
#include <sys/syscall.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.hpp"
#include "logic/base/late_release.hpp"
#include "thread_probe.hpp"

namespace {

using logic::files::HeldFile;
using logic::files::LateRelease;

// What the test's held files report: how many are let go of, on which threads, and a gate that
// keeps them from being let go of until the test opens it.
struct Record {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = true;
    std::vector<pid_t> let_go_on;  // the thread of each file let go of
    std::atomic<int> alive = 0;

    void close_gate() {
        const std::lock_guard lock(mutex);
        open = false;
    }
    void open_gate() {
        {
            const std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
    std::size_t let_go() {
        const std::lock_guard lock(mutex);
        return let_go_on.size();
    }
};

class FakeHeldFile : public HeldFile {
  public:
    FakeHeldFile(Record& record, std::uint64_t allocated) : record_(record), allocated_(allocated) {
        ++record_.alive;
    }
    ~FakeHeldFile() override {
        std::unique_lock lock(record_.mutex);
        record_.opened.wait(lock, [&] { return record_.open; });
        record_.let_go_on.push_back(test_support::this_thread_id());
        --record_.alive;
    }
    std::uint64_t allocated() const override { return allocated_; }

  private:
    Record& record_;
    std::uint64_t allocated_;
};

TEST(LateRelease, LetsGoOfEveryFileOnItsOwnThreadsByItsEnd) {
    Record record;
    const pid_t giver = test_support::this_thread_id();
    {
        LateRelease release(1 << 20);
        for (int i = 0; i < 100; ++i)
            release.give(std::make_unique<FakeHeldFile>(record, 4096));
    }
    EXPECT_EQ(record.alive, 0);
    ASSERT_EQ(record.let_go(), 100u);
    for (const pid_t thread : record.let_go_on)
        EXPECT_NE(thread, giver);
}

// What holds more than the room to spare, or nothing, is let go of before give() returns, on the
// giver's thread; with no room to spare at all, every file is.
TEST(LateRelease, LetsGoAtOnceOfWhatItCannotHold) {
    const struct {
        const char* label;
        std::uint64_t spare;
        std::uint64_t allocated;
    } cases[] = {
        {"more than the room to spare", 8192, 12288},
        {"more than it ever holds", std::uint64_t{1} << 40, LateRelease::kHeldBytes + 4096},
        {"nothing", 8192, 0},
        {"no room to spare", 0, 4096},
    };
    for (const auto& c : cases) {
        Record record;
        LateRelease release(c.spare);
        release.give(std::make_unique<FakeHeldFile>(record, c.allocated));
        ASSERT_EQ(record.let_go(), 1u) << c.label;
        EXPECT_EQ(record.let_go_on[0], test_support::this_thread_id()) << c.label;
    }
}

// Files not let go of yet hold the room to spare at most: the giver waits, blocked, until some are.
TEST(LateRelease, TheGiverWaitsWhileTheHeldFilesHoldTheRoomToSpare) {
    Record record;
    record.close_gate();
    std::atomic<int> given = 0;
    std::atomic<pid_t> giver = 0;
    {
        LateRelease release(4 * 4096);
        std::thread giving([&] {
            giver = test_support::this_thread_id();
            for (int i = 0; i < 10; ++i) {
                release.give(std::make_unique<FakeHeldFile>(record, 4096));
                ++given;
            }
        });
        ASSERT_TRUE(test_support::eventually([&] { return given == 4; }));
        const test_support::ThreadProbe probe(giver);
        EXPECT_TRUE(probe.wait_until_blocked_in(SYS_futex, 0, [&] { return given > 4; }));
        EXPECT_EQ(given, 4);
        EXPECT_EQ(record.let_go(), 0u);
        record.open_gate();
        giving.join();
        EXPECT_EQ(given, 10);
    }
    EXPECT_EQ(record.let_go(), 10u);
    EXPECT_EQ(record.alive, 0);
}

}  // namespace
