// The install record file comes from outside, and so do the tags the program records: the INI
// reader and the record's walk over its sections see arbitrary bytes, and a tag may be any text
// the release service or the command line gives. Besides not crashing, a record must come back
// from its written text as itself whenever every tag in it is one UpdateInfo::can_record_tag
// accepts, both for the records the bytes read as and for a record holding the bytes as a tag.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "app/channel.hpp"
#include "app/text.hpp"
#include "logic/config/ini.hpp"
#include "logic/config/update_info.hpp"

namespace {

using app::Channel;
using logic::DateTime;
using logic::config::Active;
using logic::config::UpdateInfo;

DateTime at(std::string_view text) {
    auto parsed = DateTime::parse_rfc3339(text);
    if (!parsed)
        std::abort();
    return *parsed;
}

// What reading the written record back must give. A tag that stands at two instants of one map
// is written once, with the later instant, so it comes back once, at that instant.
UpdateInfo as_written(const UpdateInfo& record) {
    UpdateInfo expected;
    expected.active = record.active;
    for (const Channel channel : {Channel::Debug, Channel::Release}) {
        std::map<std::string, DateTime> latest;
        for (const auto& [created_at, tag] : record.history(channel))
            latest.insert_or_assign(tag, created_at);  // the map walks earliest first
        for (const auto& [tag, created_at] : latest)
            expected.insert_history(channel, created_at, tag);
    }
    return expected;
}

void assert_round_trip(const UpdateInfo& record) {
    const std::string text = record.to_text();
    const UpdateInfo expected = as_written(record);
    const auto read_back = UpdateInfo::from_text(text);
    // Equal records may still differ in the offsets of their times: compare the texts too.
    if (!read_back || !(*read_back == expected) || read_back->to_text() != expected.to_text())
        std::abort();
}

// The active pair of a file may name any channel text, while the program writes only its own
// two; another text is tried in a record of its own.
bool active_is_recordable(const Active& active) {
    if (!UpdateInfo::can_record_tag(active.tag))
        return false;
    if (app::parse_channel(active.channel))
        return true;
    UpdateInfo alone;
    alone.active = active;
    const auto read_back = UpdateInfo::from_text(alone.to_text());
    return read_back && *read_back == alone;
}

bool every_tag_is_recordable(const UpdateInfo& record) {
    if (record.active && !active_is_recordable(*record.active))
        return false;
    for (const Channel channel : {Channel::Debug, Channel::Release}) {
        for (const auto& [created_at, tag] : record.history(channel)) {
            if (!UpdateInfo::can_record_tag(tag))
                return false;
        }
    }
    return true;
}

// The bytes as a tag, among others, at instants with and without offsets and fractions.
void check_as_tag(std::string_view bytes) {
    if (!UpdateInfo::can_record_tag(bytes))
        return;
    const std::string tag(bytes);
    UpdateInfo record;
    record.set_active_tag(Channel::Debug, tag);
    record.insert_history(Channel::Release, at("2021-05-01T12:00:00Z"), "r101");
    record.insert_history(Channel::Release, at("2021-06-01T12:00:00.250+02:00"), tag);
    record.insert_history(Channel::Release, at("2021-07-01T00:00:00-05:30"), "r103");
    record.insert_history(Channel::Debug, at("2021-05-20T08:15:00.000001Z"), tag);
    record.insert_history(Channel::Debug, at("2021-05-21T08:15:00Z"), "d8");
    assert_round_trip(record);

    record.set_active_tag(Channel::Release, tag);
    assert_round_trip(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const auto document = logic::config::ini::read(bytes);
    if (document && !app::is_valid_utf8(logic::config::ini::write(*document)))
        std::abort();

    check_as_tag(bytes);

    const auto record = UpdateInfo::from_text(bytes);
    if (!record) {
        (void)record.error().message();
        (void)record.error().debug_tree().multi_line();
        return 0;
    }
    if (every_tag_is_recordable(*record))
        assert_round_trip(*record);
    return 0;
}
