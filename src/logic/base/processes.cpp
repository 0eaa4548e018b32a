#include "logic/base/processes.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include "app/text.hpp"

namespace logic::processes {
namespace {

namespace fs = std::filesystem;

std::filesystem::path proc_entry(pid_t pid, std::string_view name) {
    return fs::path("/proc") / std::to_string(pid) / name;
}

Process named(pid_t pid) {
    std::ifstream comm(proc_entry(pid, "comm"));
    std::string program;
    std::getline(comm, program);
    return Process{pid, program};
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the process has the file open, seen through its descriptors.
bool has_open(pid_t pid, const struct stat& file) {
    std::error_code error;
    // Increments that report rather than throw: descriptors come and go while they are read.
    for (fs::directory_iterator it(proc_entry(pid, "fd"), error), end; !error && it != end;
         it.increment(error)) {
        struct stat seen {};
        if (::stat(it->path().c_str(), &seen) == 0 && same_file(seen, file))
            return true;
    }
    return false;
}

template <typename Number>
bool parse_number(std::string_view text, Number& number, int base = 10) {
    const auto [end, failure] =
        std::from_chars(text.data(), text.data() + text.size(), number, base);
    return failure == std::errc() && end == text.data() + text.size();
}

// A lock table's "MAJOR:MINOR:INODE", major and minor in hexadecimal.
struct LockedFile {
    unsigned major_number = 0;
    unsigned minor_number = 0;
    ino_t inode = 0;
};

std::optional<LockedFile> parse_locked_file(std::string_view text) {
    const std::size_t first = text.find(':');
    const std::size_t second = text.find(':', first == std::string_view::npos ? 0 : first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos)
        return std::nullopt;
    LockedFile file;
    if (!parse_number(text.substr(0, first), file.major_number, 16) ||
        !parse_number(text.substr(first + 1, second - first - 1), file.minor_number, 16) ||
        !parse_number(text.substr(second + 1), file.inode))
        return std::nullopt;
    return file;
}

// When a live process started, from "PID (COMM) STATE ..." in /proc/PID/stat: the start time is
// the 22nd field, in clock ticks since boot. COMM may hold blanks and parentheses, so the fields
// are counted from its end.
std::optional<BootTime> start_time(pid_t pid) {
    std::ifstream stat_file(proc_entry(pid, "stat"));
    std::string text;
    std::getline(stat_file, text);
    const std::size_t comm_end = text.rfind(')');
    if (comm_end == std::string::npos)
        return std::nullopt;
    std::istringstream words(text.substr(comm_end + 1));
    std::vector<std::string> fields;  // from the 3rd field on: fields[0] is the 3rd
    for (std::string field; fields.size() < 20 && words >> field;)
        fields.push_back(field);
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    unsigned long long ticks = 0;
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X" ||
        !parse_number(fields[19], ticks) || ticks_per_second <= 0)
        return std::nullopt;
    return BootTime(static_cast<BootTime::rep>(ticks * 1'000'000'000ULL /
                                               static_cast<unsigned long long>(ticks_per_second)));
}

}  // namespace

std::string describe(const Process& process) {
    std::string text = "process " + std::to_string(process.pid);
    if (!process.program.empty())
        text += " (" + app::quoted(process.program) + ")";
    return text;
}

std::optional<Process> flock_holder(int fd) {
    std::ifstream table("/proc/locks");
    return flock_holder(fd, table);
}

std::optional<Process> flock_holder(int fd, std::istream& table) {
    struct stat target {};
    if (::fstat(fd, &target) != 0)
        return std::nullopt;
    // Each line: "ID: [-> ]FLOCK  ADVISORY  WRITE PID MAJOR:MINOR:INODE START END"; a line with
    // "->" is a request that waits for the lock, not its holder.
    std::string line;
    std::vector<pid_t> same_inode_elsewhere;
    while (std::getline(table, line)) {
        std::istringstream words(line);
        std::string id, kind, mode, access, file_text;
        pid_t pid = 0;
        words >> id >> kind;
        if (kind != "FLOCK")
            continue;
        words >> mode >> access >> pid >> file_text;
        const std::optional<LockedFile> file = parse_locked_file(file_text);
        if (!words || access != "WRITE" || pid <= 0 || !file || file->inode != target.st_ino)
            continue;
        if (file->major_number == major(target.st_dev) &&
            file->minor_number == minor(target.st_dev))
            return named(pid);
        same_inode_elsewhere.push_back(pid);
    }
    // Some file systems (btrfs subvolumes) give stat() another device number than the one the
    // lock table shows; there the holder is told apart by having this very file open.
    for (const pid_t pid : same_inode_elsewhere) {
        if (has_open(pid, target))
            return named(pid);
    }
    return std::nullopt;
}

BootTime boot_clock_now() {
    struct timespec now {};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const BootTime exact = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    // In whole clock ticks, as start times are: a process started after this moment never
    // seems to have started before it.
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (ticks_per_second <= 0)
        return exact;
    const BootTime tick = BootTime(std::chrono::seconds(1)) / ticks_per_second;
    return exact - exact % tick;
}

std::vector<Running> running(const std::filesystem::path& program) {
    std::vector<Running> found;
    struct stat wanted {};
    if (::stat(program.c_str(), &wanted) != 0)
        return found;
    std::error_code error;
    // Increments that report rather than throw: processes end while the list is read.
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        pid_t pid = 0;
        if (!parse_number(it->path().filename().native(), pid) || pid <= 0)
            continue;
        // The link names the file the process runs, even once it is deleted or replaced; an
        // ended process has none.
        struct stat runs {};
        if (::stat(proc_entry(pid, "exe").c_str(), &runs) != 0 || !same_file(runs, wanted))
            continue;
        if (const std::optional<BootTime> started = start_time(pid))
            found.push_back(Running{pid, *started});
    }
    return found;
}

bool still_runs(const Running& process) {
    return process.pid > 0 && start_time(process.pid) == process.started;
}

}  // namespace logic::processes
