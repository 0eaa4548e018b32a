// Fetches one URL into an updates folder with the program's own download, as the update run does
// (the package of a build named "bench", through its part file, renamed once whole, retrying a
// transfer cut off with the player's pauses), and prints the byte count. The bench/download
// script times it against curl. With --once a failed transfer is not tried again: the run ends
// there, as one cut off for good.
#include <cstdio>
#include <cstring>
#include <string>

#include "app/application.hpp"
#include "logic/http/download.hpp"
#include "logic/store/package_store.hpp"

int main(int argc, char** argv) {
    const bool once = argc == 4 && std::strcmp(argv[3], "--once") == 0;
    if (argc != 3 && !once) {
        std::fprintf(stderr, "usage: %s URL UPDATES-FOLDER [--once]\n", argv[0]);
        return 2;
    }
    logic::files::FileSystem& files = logic::files::system_file_system();
    logic::store::PackageStore store(files, argv[2]);
    const auto names = store.files_of("bench");
    if (!names) {
        std::fprintf(stderr, "%s\n", names.error().message().c_str());
        return 1;
    }
    auto package = store.start_download(*names, argv[1]);
    if (!package) {
        std::fprintf(stderr, "%s\n", package.error().message().c_str());
        return 1;
    }
    // The progress goes to the shared state after every chunk, as in the update run.
    app::Application application(app::DefaultMode{});
    logic::http::CurlTransport transport;
    logic::http::Retrying retrying{
        logic::http::RetryPolicy::package(), logic::http::system_retry_clock(), {}};
    if (once)
        retrying.policy.retries = 0;
    auto downloaded = logic::http::download(
        transport, argv[1], package->resume(), *package,
        [&](std::uint64_t received, std::uint64_t total) {
            application.set_state(app::Downloading{received, total});
        },
        retrying);
    if (!downloaded) {
        const auto& failure = downloaded.error();
        const auto* refused = std::get_if<logic::IoError>(&failure);
        std::fprintf(stderr, "%s\n",
                     refused != nullptr ? refused->message().c_str()
                                        : std::get<logic::http::Error>(failure).message().c_str());
        return 1;
    }
    if (*downloaded == logic::http::Fetched::KeptIsCurrent) {
        package->use_kept();
    } else if (auto finished = package->finish(); !finished) {
        std::fprintf(stderr, "%s\n", finished.error().message().c_str());
        return 1;
    }
    const auto status = files.status(names->package);
    std::printf("%llu\n",
                status && *status ? static_cast<unsigned long long>((*status)->size) : 0ULL);
    return 0;
}
