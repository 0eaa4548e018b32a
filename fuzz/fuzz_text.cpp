// The quoting of paths and the UTF-8 checks see arbitrary bytes (paths, command-line words).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string lossy = app::utf8_lossy(bytes);
    if (!app::is_valid_utf8(lossy))
        std::abort();
    if (app::is_valid_utf8(bytes) && lossy != bytes)
        std::abort();
    const std::string quoted = app::quoted(bytes);
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"')
        std::abort();
    return 0;
}
