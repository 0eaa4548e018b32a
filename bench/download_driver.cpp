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
    app::Application application(app::DefaultMode{});
    auto package = logic::http::download(application, argv[1]);
    if (!package) {
        std::fprintf(stderr, "%s\n", package.error().message().c_str());
        return 1;
    }
    std::printf("%zu\n", package->size());
    return 0;
}
