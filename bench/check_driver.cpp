// Times the check of an unpacked client folder against its package, for bench/start.
//   check_driver ARCHIVE CLIENT_DIR RUNS
// Prints "check_ms=C user_ms=U system_ms=K stat_ms=S entries_damaged=D": the median time of RUNS
// checks, each opening the archive afresh as a start does, and the mean CPU time of one check
// in the program itself and in the kernel (its system calls); the median time of RUNS rounds of
// bare fstatat() calls on the same entries' paths from an open client folder (the floor that any
// check of every entry's size stands on, on this machine); how many entries the last check found
// damaged.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "logic/base/files.hpp"
#include "logic/unzip/archive_source.hpp"
#include "logic/unzip/unpacked_check.hpp"
#include "logic/unzip/zip_archive.hpp"

namespace {

double elapsed_ms(const std::function<bool()>& work) {
    const auto start = std::chrono::steady_clock::now();
    if (!work())
        return -1;
    const std::chrono::duration<double, std::milli> elapsed =
        std::chrono::steady_clock::now() - start;
    return elapsed.count();
}

double cpu_ms(const timeval& time) {
    return static_cast<double>(time.tv_sec) * 1000 + static_cast<double>(time.tv_usec) / 1000;
}

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s ARCHIVE CLIENT_DIR RUNS\n", argv[0]);
        return 2;
    }
    const char* archive = argv[1];
    const char* client = argv[2];
    const int runs = std::max(1, std::stoi(argv[3]));

    std::size_t damaged = 0;
    const auto check = [&] {
        auto source = logic::unzip::FileSource::open(archive);
        if (!source) {
            std::fprintf(stderr, "open failed: %s\n", source.error().message().c_str());
            return false;
        }
        auto found =
            logic::unzip::find_damaged_entries(*source, client, logic::files::system_file_system());
        if (!found) {
            std::fprintf(stderr, "check failed: %s\n", found.error().message().c_str());
            return false;
        }
        damaged = found->size();
        return true;
    };

    auto source = logic::unzip::FileSource::open(archive);
    if (!source)
        return 1;
    auto entries = logic::unzip::read_central_directory(*source);
    if (!entries)
        return 1;
    std::vector<std::string> names;
    for (const auto& entry : *entries) {
        std::string name = entry.name;
        while (name.ends_with('/'))
            name.pop_back();
        names.push_back(name);
    }
    const auto bare_stats = [&] {
        const int folder = ::open(client, O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat info {};
        for (const std::string& name : names)
            (void)::fstatat(folder, name.c_str(), &info, 0);
        ::close(folder);
        return folder >= 0;
    };

    // Interleaved, so that a slow moment of the machine hits both alike.
    std::vector<double> check_times;
    std::vector<double> stat_times;
    double user_ms = 0;
    double system_ms = 0;
    for (int run = 0; run < runs; ++run) {
        rusage before{};
        rusage after{};
        ::getrusage(RUSAGE_SELF, &before);
        check_times.push_back(elapsed_ms(check));
        ::getrusage(RUSAGE_SELF, &after);
        user_ms += cpu_ms(after.ru_utime) - cpu_ms(before.ru_utime);
        system_ms += cpu_ms(after.ru_stime) - cpu_ms(before.ru_stime);
        stat_times.push_back(elapsed_ms(bare_stats));
        if (check_times.back() < 0 || stat_times.back() < 0)
            return 1;
    }
    const double check_ms = median(check_times);
    const double stat_ms = median(stat_times);

    std::printf("check_ms=%.3f user_ms=%.3f system_ms=%.3f stat_ms=%.3f entries_damaged=%zu\n",
                check_ms, user_ms / runs, system_ms / runs, stat_ms, damaged);
    return 0;
}
