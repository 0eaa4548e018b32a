#include "logic/launch.hpp"

#include <spawn.h>
#include <sys/stat.h>

#include <array>

#include "app/output.hpp"
#include "app/text.hpp"
#include "logic/paths.hpp"

extern char** environ;

namespace logic {
namespace {

// Starts `path` with argv[0] = path and the given further words: no shell, inherited
// environment, working directory and standard streams. The child is not waited for.
std::expected<void, Error> spawn_detached(const std::filesystem::path& path,
                                          const std::vector<std::string>& words) {
    std::vector<char*> argv;
    std::string program = path.native();
    argv.push_back(program.data());
    std::vector<std::string> copies = words;
    for (std::string& word : copies)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int result = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (result != 0)
        return std::unexpected(Error::Launch{path, IoError::from_errno(result)});
    return {};
}

}  // namespace

std::expected<void, Error> set_permissions_executable(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::unexpected(Error::Launch{path, IoError::from_current_errno()});
    }
    if (::chmod(path.c_str(), 0744) != 0) {
        return std::unexpected(Error::Launch{path, IoError::from_current_errno()});
    }
    return {};
}

std::expected<void, Error> launch_client(app::Application& application) {
    app::print_stdout("Launching client...\n");
    application.set_state(app::Launching{});

    const std::filesystem::path client = paths::client_executable();
    const std::array<std::filesystem::path, 4> programs = {
        client,
        paths::client_updater_executable(),
        paths::client_setup_executable(),
        paths::client_oauth_executable(),
    };
    for (const std::filesystem::path& program : programs) {
        app::print_stdout("chmod " + app::quoted(program.native()) + "\n");
        if (auto made = set_permissions_executable(program); !made)
            return made;
    }
    return spawn_detached(client, {});
}

std::expected<void, Error> launch_updater(const std::filesystem::path& path,
                                          const std::vector<std::string>& words) {
    return spawn_detached(path, words);
}

}  // namespace logic
