// The release service's answer is outside input: the reader must refuse any byte string cleanly,
// and every failure must carry a place inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "logic/http/json.hpp"

namespace json = logic::http::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = json::parse(text);
    if (parsed) {
        (void)parsed->find("data");
        return 0;
    }
    const json::Error::Syntax* syntax = parsed.error().syntax();
    if (syntax == nullptr || syntax->line < 1 || syntax->column > size)
        std::abort();
    if (parsed.error().message().find(" at line ") == std::string::npos)
        std::abort();
    return 0;
}
