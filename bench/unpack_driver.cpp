// Unpacks one archive through the library, for bench/unpack.
//   unpack_driver file|memory ARCHIVE DESTINATION
// Prints "seconds=S baseline_kb=B peak_kb=P": the unpack step's own time (for "memory", after
// the archive has been read in), the peak resident size before the step and after it.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "logic/base/files.hpp"
#include "logic/unzip/archive_source.hpp"
#include "logic/unzip/unpack.hpp"

namespace {

// A field of /proc/self/status in kB. VmHWM (the peak) starts afresh with this program, unlike
// getrusage's maximum, which a child keeps from the process that forked it.
long status_kb(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return 0;
}

// As the update run's install unpacks.
logic::unzip::UnpackOptions options() {
    logic::unzip::UnpackOptions options;
    options.new_files_in_place = true;
    return options;
}

long peak_kb() {
    return status_kb("VmHWM");
}

int report(const std::expected<logic::unzip::UnpackCounts, logic::unzip::Error>& result,
           std::chrono::steady_clock::time_point start, long baseline) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!result) {
        std::fprintf(stderr, "unpack failed: %s\n", result.error().message().c_str());
        return 1;
    }
    std::printf("seconds=%.4f baseline_kb=%ld peak_kb=%ld directories=%llu files=%llu\n",
                elapsed.count(), baseline, peak_kb(),
                static_cast<unsigned long long>(result->directories),
                static_cast<unsigned long long>(result->files));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s file|memory ARCHIVE DESTINATION\n", argv[0]);
        return 2;
    }
    const std::string_view mode = argv[1];
    if (mode == "file") {
        const long baseline = peak_kb();
        const auto start = std::chrono::steady_clock::now();
        auto source = logic::unzip::FileSource::open(argv[2]);
        if (!source) {
            std::fprintf(stderr, "open failed: %s\n", source.error().message().c_str());
            return 1;
        }
        return report(
            logic::unzip::unpack(*source, argv[3], logic::files::system_file_system(), options()),
            start, baseline);
    }
    if (mode == "memory") {
        std::ifstream in(argv[2], std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        const long baseline = peak_kb();
        const auto start = std::chrono::steady_clock::now();
        logic::unzip::MemorySource source(bytes);
        return report(
            logic::unzip::unpack(source, argv[3], logic::files::system_file_system(), options()),
            start, baseline);
    }
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
}
