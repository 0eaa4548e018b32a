#pragma once

#include <filesystem>

// Install locations. Every path of the installation comes from here; nothing else builds them.
// The data directory is derived from HOME (or the password database) and XDG_DATA_HOME. These
// functions only compute paths: they create, check or open nothing. Without any home directory
// they stop the program with "Failed to get base dirs".
namespace logic::paths {

// Every path of one installation, under one data directory.
struct InstallLocations {
    std::filesystem::path data;                       // the user's data folder
    std::filesystem::path root;                       // godot/app_userdata/Korvane
    std::filesystem::path update_info;                // the install record
    std::filesystem::path install_lock;               // held by the run working on it
    std::filesystem::path updater;                    // the installed updater
    std::filesystem::path updates;                    // the packages (logic/store)
    std::filesystem::path client;                     // where packages are unpacked
    std::filesystem::path client_executable;          // client/korvane
    std::filesystem::path client_updater_executable;  // client/bin/korvane-updater
    std::filesystem::path client_setup_executable;    // client/bin/korvane_setup
    std::filesystem::path client_oauth_executable;    // client/bin/korvane_oauth

    // The installation under `data_folder`.
    static InstallLocations under(const std::filesystem::path& data_folder);
    // The installation under the data directory that the environment names now.
    static InstallLocations resolve();

    friend bool operator==(const InstallLocations&, const InstallLocations&) = default;
};

// The data directory joined with `relative`, derived afresh on every call.
std::filesystem::path base_dir(const std::filesystem::path& relative);

// Each of these resolves the locations afresh and gives one of them.
std::filesystem::path update_info_file();
std::filesystem::path updater_executable();
std::filesystem::path client_dir();
std::filesystem::path client_executable();
std::filesystem::path client_updater_executable();
std::filesystem::path client_setup_executable();
std::filesystem::path client_oauth_executable();

}  // namespace logic::paths
