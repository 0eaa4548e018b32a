// Packages come from a server and from disk: unpack arbitrary bytes from memory into a fresh
// folder. Any outcome but a crash, a sanitizer report, a hang or a file outside the folder is
// fine.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "logic/unzip/archive_source.hpp"
#include "logic/unzip/unpack.hpp"

namespace {

std::filesystem::path make_root() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "korvane-fuzz-unzip-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        std::abort();
    return pattern;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path root = make_root();
    const std::filesystem::path destination = root / "client";
    logic::unzip::MemorySource source(std::span(data, size));
    auto result = logic::unzip::unpack(source, destination, 0);
    if (!result && result.error().message().empty())
        std::abort();
    // Nothing may appear in the root beside the destination.
    for (const auto& item : std::filesystem::directory_iterator(root)) {
        if (item.path() != destination)
            std::abort();
    }
    std::error_code ignored;
    std::filesystem::remove_all(destination, ignored);
    return 0;
}
