#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/channel.hpp"
#include "logic/base/datetime.hpp"
#include "logic/base/files.hpp"
#include "logic/base/io_error.hpp"
#include "logic/config/error.hpp"

namespace logic::config {

// The build now in the client directory.
struct Active {
    std::string channel;  // "release" or "debug" when set by the program; the file's text on load
    std::string tag;

    friend bool operator==(const Active&, const Active&) = default;
};

// The install record: which build is installed, and which builds of each channel have been
// installed with their creation times. It lives for one update run: loaded at its start and
// changed in memory; the run saves it wherever the file must say where the install stands (an
// install saves it up to twice: before the client folder changes, and after a successful
// unpack). The maps are ordered by instant, earliest first, one tag per instant.
class UpdateInfo {
  public:
    std::optional<Active> active;
    std::map<DateTime, std::string> debug;
    std::map<DateTime, std::string> release;

    // Reads the file. A file that is missing, unreadable, not UTF-8 or not INI text counts as an
    // empty record; a file whose sections make no sense fails.
    [[nodiscard]] static std::expected<UpdateInfo, Error> load(
        const std::filesystem::path& path, files::FileSystem& files = files::system_file_system());

    // The record held by a file's bytes, as `load` reads them (without the "Path: " line).
    [[nodiscard]] static std::expected<UpdateInfo, Error> from_text(std::string_view bytes);
    // The file's text as `save` writes it.
    std::string to_text() const;

    // Replaces the file with the record's text through a temporary file beside it, flushed to
    // disk and renamed over it, so that a crash at any moment leaves either the old record or the
    // new one, whole. The directory is not created. The record itself is not changed.
    [[nodiscard]] std::expected<void, IoError> save(
        const std::filesystem::path& path,
        files::FileSystem& files = files::system_file_system()) const;

    // Whether the record can carry `tag`: a record holding it as the active build of either
    // channel and in both channels' history, written as `save` writes it and read back as `load`
    // reads it, is the same record. The text cannot carry every tag (a "]" ends a section name, a
    // double quote ends the active value, blanks around a name or value are trimmed, bytes that
    // are not UTF-8 do not read), and a tag it cannot carry would come back as another build or
    // make the next load fail. Decided by that round trip itself, not by a list of characters.
    [[nodiscard]] static bool can_record_tag(std::string_view tag);

    // Marks (the channel's text, tag) as the installed build, replacing any earlier pair.
    void set_active_tag(app::Channel channel, std::string_view tag);

    std::map<DateTime, std::string>& history(app::Channel channel);
    const std::map<DateTime, std::string>& history(app::Channel channel) const;
    // Records a build of the channel. At an instant already present, the stored time (and so its
    // written offset) stays and only the tag is replaced.
    void insert_history(app::Channel channel, DateTime created_at, std::string tag);

    friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

}  // namespace logic::config
