#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// Install locations. Every path of the installation comes from here; nothing else builds them.
// The data directory is derived afresh on every call from HOME (or the password database) and
// XDG_DATA_HOME. These functions only compute paths: they create, check or open nothing.
// Without any home directory they stop the program with "Failed to get base dirs".
namespace logic::paths {

// The data directory joined with `relative`.
std::filesystem::path base_dir(const std::filesystem::path& relative);

// godot/app_userdata/Korvane/update_info: the install record.
std::filesystem::path update_info_file();
// godot/app_userdata/Korvane/korvane-updater: the installed updater.
std::filesystem::path updater_executable();
// godot/app_userdata/Korvane/updates/korvane-TAG.zip, or nothing for a tag that is not a single
// file-name component ("/" anywhere, ".", "..", or a NUL byte).
std::optional<std::filesystem::path> update_zip(std::string_view tag);
// godot/app_userdata/Korvane/client: where packages are unpacked.
std::filesystem::path client_dir();
// The four client programs made executable before the client starts.
std::filesystem::path client_executable();
std::filesystem::path client_updater_executable();
std::filesystem::path client_setup_executable();
std::filesystem::path client_oauth_executable();

}  // namespace logic::paths
