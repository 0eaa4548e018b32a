// Fetches one URL into memory with the program's own download, as the update run does, and
// prints the byte count. The bench/download script times it against curl.
#include <cstdio>
#include <string>

#include "app/application.hpp"
#include "logic/http/download.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }
    // The progress goes to the shared state after every chunk, as in the update run.
    app::Application application(app::DefaultMode{});
    logic::http::CurlTransport transport;
    auto package =
        logic::http::download(transport, argv[1], [&](std::uint64_t received, std::uint64_t total) {
            application.set_state(app::Downloading{received, total});
        });
    if (!package) {
        std::fprintf(stderr, "%s\n", package.error().message().c_str());
        return 1;
    }
    std::printf("%zu\n", package->size());
    return 0;
}
