#include "logic/config/update_info.hpp"

#include <utility>

#include "logic/config/ini.hpp"

namespace logic::config {
namespace {

constexpr std::string_view active_section = "active";
constexpr std::string_view active_key = "tag";
constexpr std::string_view created_at_key = "created_at";

// "channel.tag" split at its first ".": the channel is the text before it and the tag all the
// rest, so tags that hold dots themselves (2021.06.01) come back whole.
std::optional<std::pair<std::string, std::string>> split_channel_and_tag(std::string_view text) {
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    return std::pair{std::string(text.substr(0, dot)), std::string(text.substr(dot + 1))};
}

// Adds one history section, or when a section of that name is already there (two instants with
// the same tag), gives it the later entry's creation time in its place.
void add_history_section(ini::Document& document, std::string name, const DateTime& created_at) {
    std::string value = "\"";
    value += created_at.to_rfc3339();
    value += '"';
    for (ini::Section& section : document.sections) {
        if (section.name == name) {
            section.pairs.front().value = std::move(value);
            return;
        }
    }
    document.sections.push_back(
        ini::Section{std::move(name), {ini::Pair{std::string(created_at_key), std::move(value)}}});
}

}  // namespace

std::expected<UpdateInfo, Error> UpdateInfo::load(const std::filesystem::path& path,
                                                  files::FileSystem& files) {
    // A record that cannot be read is treated like a missing one: the next save replaces it.
    const auto bytes = files.read(path, files::Links::Follow);
    if (!bytes || !*bytes)
        return UpdateInfo{};
    return from_text(**bytes);
}

std::expected<UpdateInfo, Error> UpdateInfo::from_text(std::string_view bytes) {
    UpdateInfo record;
    const auto document = ini::read(bytes);
    // A file that does not read is treated as absent: the run goes on as if nothing were
    // installed, and the next save replaces it.
    if (!document)
        return record;

    for (const ini::Section& section : document->sections) {
        if (section.name == active_section) {
            const std::string* value = section.find(active_key);
            if (value == nullptr)
                return std::unexpected(Error::InvalidActiveSection{});
            auto active = split_channel_and_tag(*value);
            if (!active)
                return std::unexpected(Error::InvalidActiveTag{*value});
            record.active = Active{std::move(active->first), std::move(active->second)};
            continue;
        }
        auto name = split_channel_and_tag(section.name);
        if (!name)
            continue;
        auto& [channel, tag] = *name;
        const std::string* created_at_text = section.find(created_at_key);
        if (created_at_text == nullptr) {
            return std::unexpected(Error::MissingCreatedAtKey{tag, channel});
        }
        auto created_at = DateTime::parse_rfc3339(*created_at_text);
        if (!created_at) {
            return std::unexpected(Error::ParseDateTime{tag, channel, created_at.error()});
        }
        const std::optional<app::Channel> known = app::parse_channel(channel);
        if (!known)
            return std::unexpected(Error::UnrecognizedChannel{channel});
        record.insert_history(*known, *created_at, std::move(tag));
    }
    return record;
}

std::string UpdateInfo::to_text() const {
    ini::Document document;
    if (active) {
        document.sections.push_back(
            ini::Section{std::string(active_section),
                         {ini::Pair{std::string(active_key),
                                    "\"" + active->channel + "." + active->tag + "\""}}});
    }
    for (const app::Channel channel : {app::Channel::Debug, app::Channel::Release}) {
        const std::string prefix = std::string(app::to_string(channel)) + ".";
        for (const auto& [created_at, tag] : history(channel)) {
            add_history_section(document, prefix + tag, created_at);
        }
    }
    return ini::write(document);
}

std::expected<void, IoError> UpdateInfo::save(const std::filesystem::path& path,
                                              files::FileSystem& files) const {
    return files::replace_file(files, path, to_text());
}

bool UpdateInfo::can_record_tag(std::string_view tag) {
    // Any valid instant serves: only the tag is being tried.
    const auto created_at = DateTime::parse_rfc3339("2021-06-01T10:00:00Z");
    for (const app::Channel active_channel : {app::Channel::Debug, app::Channel::Release}) {
        UpdateInfo record;
        record.set_active_tag(active_channel, tag);
        record.insert_history(app::Channel::Debug, *created_at, std::string(tag));
        record.insert_history(app::Channel::Release, *created_at, std::string(tag));
        const auto read_back = from_text(record.to_text());
        if (!read_back || *read_back != record)
            return false;
    }
    return true;
}

void UpdateInfo::set_active_tag(app::Channel channel, std::string_view tag) {
    active = Active{std::string(app::to_string(channel)), std::string(tag)};
}

std::map<DateTime, std::string>& UpdateInfo::history(app::Channel channel) {
    return channel == app::Channel::Debug ? debug : release;
}

const std::map<DateTime, std::string>& UpdateInfo::history(app::Channel channel) const {
    return channel == app::Channel::Debug ? debug : release;
}

void UpdateInfo::insert_history(app::Channel channel, DateTime created_at, std::string tag) {
    history(channel).insert_or_assign(created_at, std::move(tag));
}

}  // namespace logic::config
