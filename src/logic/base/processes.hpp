#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <vector>

// What the system's process table (/proc) tells about other processes: who holds the lock on a
// file, and which processes run a given program. Read-only, and nothing is created for it; a
// process that this user may not inspect, or that another PID namespace hides, is not seen.
namespace logic::processes {

// A process as a person can find it in a process list.
struct Process {
    pid_t pid = 0;
    std::string program;  // its command name (/proc/PID/comm); "" when it could not be read

    friend bool operator==(const Process&, const Process&) = default;
};

// How the player reads a process: `process 1234 ("korvane-updater")`.
std::string describe(const Process& process);

// The process that holds an exclusive flock() on the file open as `fd`, when one does and the
// system names it.
std::optional<Process> flock_holder(int fd);
// The same, read from `lock_table` in the form of /proc/locks instead of the system's own.
std::optional<Process> flock_holder(int fd, std::istream& lock_table);

// The system's clock since boot, on which the start times of processes are counted, in the same
// steps (clock ticks, 10 ms on most systems).
using BootTime = std::chrono::nanoseconds;
BootTime boot_clock_now();

// A process that runs a given program file.
struct Running {
    pid_t pid = 0;
    BootTime started{};

    friend bool operator==(const Running&, const Running&) = default;
};

// The live processes whose program is the file at `program` (the same file, not merely the same
// name: a client replaced since it started runs a file that is no longer there). Processes that
// have ended but were not yet collected by their parent do not count.
std::vector<Running> running(const std::filesystem::path& program);

// Whether `process` still runs: its number names a live process that started when it did (a
// number given to a later process does not count, nor does one that has ended but was not yet
// collected by its parent).
bool still_runs(const Running& process);

}  // namespace logic::processes
