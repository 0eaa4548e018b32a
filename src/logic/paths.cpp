#include "logic/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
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
    // sysconf gives -1 when the system names no limit, and the value is only a hint; 4096 bytes is
    // then the starting size.
    std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 4096);
    passwd entry{};
    passwd* result = nullptr;
    // ERANGE means the entry did not fit, so the buffer doubles, say from 4096 to 8192, and the
    // lookup repeats. Other failures end the loop with `result` null.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    // pw_dir points into `buffer`, so the text is copied out before the buffer is freed.
    return std::string(result->pw_dir);
}

std::filesystem::path data_dir() {
    // The home folder is required even when XDG_DATA_HOME would decide the result.
    const std::optional<std::string> home = home_dir();
    if (!home)
        app::fatal("Failed to get base dirs");
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME such as "data" is ignored, as the XDG specification asks, and the
    // default under home is used.
    if (xdg != nullptr && xdg[0] == '/')
        return std::filesystem::path(xdg);
    return std::filesystem::path(*home) / ".local" / "share";
}

std::filesystem::path install_root() {
    return base_dir("godot/app_userdata/Korvane");
}

}  // namespace

std::filesystem::path base_dir(const std::filesystem::path& relative) {
    return data_dir() / relative;
}

std::filesystem::path update_info_file() {
    return install_root() / "update_info";
}

std::filesystem::path updater_executable() {
    return install_root() / "korvane-updater";
}

std::optional<std::filesystem::path> update_zip(std::string_view tag) {
    if (tag == "." || tag == ".." || tag.find('/') != std::string_view::npos ||
        tag.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string file_name = "korvane-";
    file_name += tag;
    file_name += ".zip";
    return install_root() / "updates" / file_name;
}

std::filesystem::path client_dir() {
    return install_root() / "client";
}

std::filesystem::path client_executable() {
    return client_dir() / "korvane";
}

std::filesystem::path client_updater_executable() {
    return client_dir() / "bin" / "korvane-updater";
}

std::filesystem::path client_setup_executable() {
    return client_dir() / "bin" / "korvane_setup";
}

std::filesystem::path client_oauth_executable() {
    return client_dir() / "bin" / "korvane_oauth";
}

}  // namespace logic::paths
