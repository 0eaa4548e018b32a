#include "logic/base/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/fatal.hpp"

namespace logic::paths {
namespace {

std::optional<std::string> home_dir() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0')
        return std::string(home);

    // HOME unset or empty: the current real user's entry in the password database.
    long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 4096);
    passwd entry{};
    passwd* result = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    return std::string(result->pw_dir);
}

std::filesystem::path data_dir() {
    const std::optional<std::string> home = home_dir();
    if (!home)
        app::fatal("Failed to get base dirs");
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/')
        return std::filesystem::path(xdg);
    return std::filesystem::path(*home) / ".local" / "share";
}

}  // namespace

std::filesystem::path base_dir(const std::filesystem::path& relative) {
    return data_dir() / relative;
}

InstallLocations InstallLocations::under(const std::filesystem::path& data_folder) {
    InstallLocations places;
    places.data = data_folder;
    places.root = data_folder / "godot" / "app_userdata" / "Korvane";
    places.update_info = places.root / "update_info";
    places.install_lock = places.root / "korvane-updater.lock";
    places.updater = places.root / "korvane-updater";
    places.updates = places.root / "updates";
    places.client = places.root / "client";
    places.client_executable = places.client / "korvane";
    places.client_updater_executable = places.client / "bin" / "korvane-updater";
    places.client_setup_executable = places.client / "bin" / "korvane_setup";
    places.client_oauth_executable = places.client / "bin" / "korvane_oauth";
    return places;
}

InstallLocations InstallLocations::resolve() {
    return under(data_dir());
}

std::filesystem::path update_info_file() {
    return InstallLocations::resolve().update_info;
}

std::filesystem::path updater_executable() {
    return InstallLocations::resolve().updater;
}

std::filesystem::path client_dir() {
    return InstallLocations::resolve().client;
}

std::filesystem::path client_executable() {
    return InstallLocations::resolve().client_executable;
}

std::filesystem::path client_updater_executable() {
    return InstallLocations::resolve().client_updater_executable;
}

std::filesystem::path client_setup_executable() {
    return InstallLocations::resolve().client_setup_executable;
}

std::filesystem::path client_oauth_executable() {
    return InstallLocations::resolve().client_oauth_executable;
}

}  // namespace logic::paths
