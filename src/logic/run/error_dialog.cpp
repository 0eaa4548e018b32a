#include "logic/run/error_dialog.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/fatal.hpp"
#include "app/text.hpp"

namespace logic {
namespace {

constexpr std::string_view kTitle = "Korvane Updater";

// The first executable regular file called `name` in one of PATH's directories.
std::optional<std::string> find_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr)
        return std::nullopt;
    std::string_view rest(path);
    while (true) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            std::string candidate(dir);
            candidate += '/';
            candidate += name;
            struct stat status {};
            if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

// Runs the dialog program with the given words, its standard streams on /dev/null, and waits.
[[nodiscard]] std::expected<void, DialogFailure> run_and_wait(const std::string& program,
                                                              std::vector<std::string> words) {
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return std::unexpected(DialogFailure::spawn(IoError::from_errno(spawned)));

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::unexpected(DialogFailure::spawn(IoError::from_current_errno()));
        }
    }
    if (WIFSIGNALED(status))
        return std::unexpected(DialogFailure::killed(WTERMSIG(status)));
    return {};
}

}  // namespace

app::DebugTree DialogFailure::debug_tree() const {
    switch (kind_) {
        case Kind::NoDialogProgram:
            return app::DebugTree{"NoDialogProgram", {}};
        case Kind::Spawn:
            return app::DebugTree{"Spawn", {error_->debug_tree()}};
        case Kind::KilledBySignal:
            return app::DebugTree{"KilledBySignal",
                                  {app::DebugTree::leaf(std::to_string(signal_))}};
    }
    return app::DebugTree{"Unknown", {}};
}

std::optional<DialogProgram> choose_dialog_program() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0' || !app::is_valid_utf8(display)) {
        return std::nullopt;
    }
    const bool has_kdialog = find_on_path("kdialog").has_value();
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    if (desktop != nullptr && std::string_view(desktop) == "KDE" && has_kdialog) {
        return DialogProgram::Kdialog;
    }
    if (find_on_path("zenity"))
        return DialogProgram::Zenity;
    if (has_kdialog)
        return DialogProgram::Kdialog;
    return std::nullopt;
}

std::string escape_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::expected<void, DialogFailure> show_dialog(std::string_view title, std::string_view text) {
    const std::optional<DialogProgram> program = choose_dialog_program();
    if (!program)
        return std::unexpected(DialogFailure::no_program());
    const std::string escaped = escape_markup(text);
    const std::string name = *program == DialogProgram::Zenity ? "zenity" : "kdialog";
    // Looked up again at the start: the program may have gone since it was chosen.
    const std::optional<std::string> found = find_on_path(name);
    if (!found)
        return std::unexpected(DialogFailure::spawn(IoError::from_errno(ENOENT)));
    if (*program == DialogProgram::Zenity) {
        return run_and_wait(*found, {name, "--width=400", "--error", "--title", std::string(title),
                                     "--text", escaped});
    }
    return run_and_wait(
        *found, {name, "--msgbox", escaped, "--title", std::string(title), "--icon=dialog-error"});
}

void show_error_dialog(const Error& error) {
    const auto shown = show_dialog(kTitle, error.message());
    if (shown)
        return;
    app::fatal("Failed to show error dialog:\n" + shown.error().debug_tree().multi_line() +
               "\nOriginal error:\n" + error.debug_tree().multi_line());
}

}  // namespace logic
