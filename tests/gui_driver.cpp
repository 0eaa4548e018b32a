// Drives the window through update states from a script on the command line, in place of the
// update run, so the window can be tested and screenshot at known states.
//
// Words, run in order on a background thread once the window has published Ready:
//   checking | launching | starting | ready        set that state
//   downloading:RECEIVED:TOTAL                       set Downloading
//   installing:A:B:C                                 set Installing (each 0 or 1)
//   hold:SECONDS                                     sleep
//   wait:PATH                                        wait until PATH exists
//   finish                                           set finished (the window then ends)
// Each step prints one line on standard output ("ready logo=set", "state downloading", ...).

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/application.hpp"
#include "app/output.hpp"
#include "gui/run.hpp"

namespace {

std::vector<std::string> split(const std::string& word) {
    std::vector<std::string> parts;
    std::stringstream stream(word);
    std::string part;
    while (std::getline(stream, part, ':'))
        parts.push_back(part);
    return parts;
}

[[noreturn]] void usage(const std::string& word) {
    std::fprintf(stderr, "korvane-gui-driver: bad word %s\n", word.c_str());
    std::exit(2);
}

void walk(std::shared_ptr<app::Application> application, std::vector<std::string> words) {
    app::wait_for_state(*application, app::Ready{});
    app::print_stdout(std::string("ready logo=") + (application->logo() ? "set" : "none") + "\n");
    for (const std::string& word : words) {
        const auto parts = split(word);
        const std::string& verb = parts.empty() ? word : parts[0];
        if (verb == "checking" && parts.size() == 1) {
            application->set_state(app::CheckingUpdates{});
        } else if (verb == "launching" && parts.size() == 1) {
            application->set_state(app::Launching{});
        } else if (verb == "starting" && parts.size() == 1) {
            application->set_state(app::Starting{});
        } else if (verb == "ready" && parts.size() == 1) {
            application->set_state(app::Ready{});
        } else if (verb == "downloading" && parts.size() == 3) {
            application->set_state(app::Downloading{std::stoull(parts[1]), std::stoull(parts[2])});
        } else if (verb == "installing" && parts.size() == 4) {
            application->set_state(
                app::Installing{parts[1] == "1", parts[2] == "1", parts[3] == "1"});
        } else if (verb == "hold" && parts.size() == 2) {
            std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(parts[1])));
        } else if (verb == "wait" && parts.size() >= 2) {
            const std::string path = word.substr(5);
            struct stat info {};
            while (::stat(path.c_str(), &info) != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        } else if (verb == "finish" && parts.size() == 1) {
            app::print_stdout("finish\n");
            application->set_finished();
            return;
        } else {
            usage(word);
        }
        app::print_stdout(word + "\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    auto application = std::make_shared<app::Application>(app::Mode{app::DefaultMode{}});
    std::jthread walker(walk, application, std::move(words));
    gui::run(std::move(application));
    return 0;
}
