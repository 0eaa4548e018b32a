// The release service's answer is outside input: the reader must refuse any byte string cleanly,
// every failure must carry a place inside the text, and the one-pass reading of an answer must
// refuse exactly what the tree reader refuses, with the same failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "logic/http/json.hpp"
#include "logic/http/release_answer.hpp"

namespace json = logic::http::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = json::parse(text);
    auto newest = logic::http::newest_build(text);
    const auto* refused =
        newest ? nullptr : std::get_if<logic::http::Error::ParseJson>(&newest.error().value());
    if (parsed) {
        (void)parsed->find("data");
        if (refused != nullptr)
            std::abort();
        return 0;
    }
    if (refused == nullptr || refused->error.message() != parsed.error().message())
        std::abort();
    const json::Error::Syntax* syntax = parsed.error().syntax();
    if (syntax == nullptr || syntax->line < 1 || syntax->column > size)
        std::abort();
    if (parsed.error().message().find(" at line ") == std::string::npos)
        std::abort();
    return 0;
}
