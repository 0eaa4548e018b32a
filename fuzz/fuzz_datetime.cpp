// Creation times come from outside (the release service's answer, the record file, the command
// line). A text that parses must write a form that parses to the same instant and offset and
// writes the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logic/base/datetime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = logic::DateTime::parse_rfc3339(text);
    if (!parsed) {
        if (parsed.error().message().empty())
            std::abort();
        return 0;
    }
    const std::string written = parsed->to_rfc3339();
    const auto again = logic::DateTime::parse_rfc3339(written);
    if (!again || !(*again == *parsed) || (*again <=> *parsed) != 0)
        std::abort();
    if (again->offset_seconds() != parsed->offset_seconds())
        std::abort();
    if (again->to_rfc3339() != written)
        std::abort();
    return 0;
}
