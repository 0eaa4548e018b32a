#pragma once

// What another thread of this process is doing, read from /proc: a test that must show that a
// thread keeps waiting waits until the thread is seen blocked in its wait, instead of sleeping
// for a while and hoping that the thread got there.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace test_support {

// The calling thread's id, as /proc/self/task names it.
inline pid_t this_thread_id() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

class ThreadProbe {
  public:
    explicit ThreadProbe(pid_t thread)
        : folder_("/proc/self/task/" + std::to_string(thread) + "/") {}

    // The system call the thread is blocked in; nothing while it runs, or once it has ended.
    std::optional<long> blocked_in() const {
        std::ifstream in(folder_ + "syscall");
        std::string first;
        if (!(in >> first) || first == "running")
            return std::nullopt;
        try {
            return std::stol(first);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // How often the thread has given up the processor to wait for something (0 once it ended).
    std::uint64_t waits() const {
        std::ifstream in(folder_ + "status");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string name;
            std::uint64_t count = 0;
            if (fields >> name >> count && name == "voluntary_ctxt_switches:")
                return count;
        }
        return 0;
    }

    // Waits until the thread is blocked in system call `call` after more than `waits_before`
    // waits, or until `gave_up()` says that the thread went past the wait. False when neither
    // happens within half a minute.
    bool wait_until_blocked_in(long call, std::uint64_t waits_before,
                               const std::function<bool()>& gave_up) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (gave_up())
                return true;
            if (waits() > waits_before && blocked_in() == call)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

  private:
    std::string folder_;
};

}  // namespace test_support
