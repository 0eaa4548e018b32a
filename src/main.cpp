// The program entry: reads the command line, then either hands the work over to the installed
// copy of the updater or runs the update in place with its window.

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/application.hpp"
#include "app/arguments.hpp"
#include "app/fatal.hpp"
#include "app/output.hpp"
#include "app/path_compare.hpp"
#include "app/text.hpp"
#include "gui/run.hpp"
#include "logic/base/paths.hpp"
#include "logic/http/client.hpp"
#include "logic/run/error.hpp"
#include "logic/run/launch.hpp"
#include "logic/run/update_run.hpp"

namespace {

// The installed updater exists when it can be opened; any failure to open it just means there
// is nobody to hand over to.
bool can_open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// Every word after the program name, as text: the hand-off forwards them all.
std::vector<std::string> forwarded_words(int argc, char** argv) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word(argv[i]);
        if (!app::is_valid_utf8(word)) {
            app::fatal("Command-line argument is not valid Unicode: " + app::quoted(word));
        }
        words.emplace_back(word);
    }
    return words;
}

}  // namespace

int main(int argc, char** argv) {
    // libcurl's global set-up runs other libraries' own (the TLS library's), which are not safe
    // beside other threads: it runs here, first, while the process has no other thread, whichever
    // way the process goes on.
    logic::http::set_up_shared_client();

    app::ArgvWords words(argc, argv);
    app::Arguments arguments = app::from_iter(words);

    const std::filesystem::path updater = logic::paths::updater_executable();
    app::print_stdout("Application path: " + app::quoted(arguments.program) +
                      "\nUpdater path: " + app::quoted(updater.native()) + "\n");

    if (!app::same_components(arguments.program, updater.native()) && can_open(updater)) {
        if (auto launched = logic::start_detached(updater, forwarded_words(argc, argv));
            !launched) {
            // The stop's text has always read "updater.: "; reports are matched against it, so
            // it stays as it is.
            const logic::Error failure = logic::Error::Launch{updater, launched.error()};
            app::fatal("Failed to launch updater.: " + failure.debug_tree().single_line());
        }
        return 0;
    }

    // The release service is asked now, while the window sets itself up; the run takes the
    // answer once the window is up.
    std::unique_ptr<logic::http::LatestBuildAhead> asked_ahead =
        logic::ask_release_service_ahead(arguments.mode);
    auto application = std::make_shared<app::Application>(std::move(arguments.mode));
    // The update run works beside the window and ends by setting `finished`, which ends the
    // window's loop. gui::run returns on each of its roads (the window, none, a lost device), and
    // a fatal stop ends the process without coming back here, so the join below ends every way
    // the process ends normally: the thread's own teardown (the TLS library's per-thread state
    // among others) is over before exit handlers run.
    std::thread update_run(logic::run, application, std::move(asked_ahead));
    gui::run(std::move(application));
    update_run.join();
    return 0;
}
