// The install record file comes from outside: the INI reader and the record's walk over its
// sections see arbitrary bytes. Besides not crashing, a record that reads must write a text that
// reads back as the same record, whenever its texts are ones the written form can carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "app/text.hpp"
#include "logic/config/ini.hpp"
#include "logic/config/update_info.hpp"

namespace {

// Texts the written form cannot carry unchanged: a "]" ends a section name, a double quote ends
// the quoted active value, and a tag that repeats in one map is written once.
bool survives_writing(const logic::config::UpdateInfo& record) {
    if (record.active && (record.active->channel.find('"') != std::string::npos ||
                          record.active->tag.find('"') != std::string::npos)) {
        return false;
    }
    for (const auto* history : {&record.debug, &record.release}) {
        std::set<std::string> tags;
        for (const auto& [created_at, tag] : *history) {
            if (tag.find(']') != std::string::npos || !tags.insert(tag).second)
                return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const auto document = logic::config::ini::read(bytes);
    if (document && !app::is_valid_utf8(logic::config::ini::write(*document)))
        std::abort();

    const auto record = logic::config::UpdateInfo::from_text(bytes);
    if (!record) {
        (void)record.error().message();
        (void)record.error().debug_tree().multi_line();
        return 0;
    }
    const std::string text = record->to_text();
    if (!survives_writing(*record))
        return 0;
    const auto read_back = logic::config::UpdateInfo::from_text(text);
    if (!read_back || !(*read_back == *record) || read_back->to_text() != text)
        std::abort();
    return 0;
}
