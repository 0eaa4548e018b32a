// Drives the window through update states from a script on the command line, in place of the
// update run, so the window can be tested and screenshot at known states.
//
// Words, run in order on a background thread once the window has published Ready:
//   checking | launching | starting | ready        set that state
//   waiting                                          set Waiting (for process 4321, 10 minutes)
//   downloading:RECEIVED:TOTAL                       set Downloading
//   installing:A:B:C                                 set Installing (each 0 or 1)
//   hold:SECONDS                                     sleep
//   move-bar:SECONDS                                 Downloading advancing every millisecond
//                                                    from empty to full over SECONDS
//   count:SECONDS                                    the state held for SECONDS
//   The last two first print "drawn D laid_out L over_ns T interval_ns I": the frames drawn
//   and the frames laid out meanwhile, the time they were counted over, and the least time the
//   window keeps between two frames.
//   wait:PATH                                        wait until PATH exists
//   close-requested                                  wait until the window has handled a
//                                                    request to close it (and gone on)
//   finish                                           set finished (the window then ends)
// Each step prints one line on standard output ("ready logo=set", "state downloading", ...).

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

// Counts the window's frames from its creation to report().
class FrameCount {
  public:
    explicit FrameCount(const gui::LoopCounters& counters)
        : counters_(counters),
          drawn_(counters.frames_drawn.load()),
          laid_out_(counters.frames_laid_out.load()) {}

    void report() const {
        const std::uint64_t drawn = counters_.frames_drawn.load() - drawn_;
        const std::uint64_t laid_out = counters_.frames_laid_out.load() - laid_out_;
        const std::chrono::nanoseconds over = std::chrono::steady_clock::now() - start_;
        app::print_stdout("drawn " + std::to_string(drawn) + " laid_out " +
                          std::to_string(laid_out) + " over_ns " + std::to_string(over.count()) +
                          " interval_ns " + std::to_string(counters_.frame_interval_ns.load()) +
                          "\n");
    }

  private:
    const gui::LoopCounters& counters_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    const std::uint64_t drawn_;
    const std::uint64_t laid_out_;
};

// Moves the download bar as a download does.
void move_bar(app::Application& application, double seconds) {
    constexpr std::uint64_t kTotal = 1'000'000;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (elapsed.count() >= seconds)
            break;
        const auto received =
            static_cast<std::uint64_t>(static_cast<double>(kTotal) * elapsed.count() / seconds);
        application.set_state(app::Downloading{received, kTotal});
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void walk(std::shared_ptr<app::Application> application, const gui::LoopCounters& counters,
          std::vector<std::string> words) {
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
        } else if (verb == "waiting" && parts.size() == 1) {
            application->set_state(
                app::Waiting{4321, std::chrono::steady_clock::now() + std::chrono::minutes(10)});
        } else if (verb == "downloading" && parts.size() == 3) {
            application->set_state(app::Downloading{std::stoull(parts[1]), std::stoull(parts[2])});
        } else if (verb == "installing" && parts.size() == 4) {
            application->set_state(
                app::Installing{parts[1] == "1", parts[2] == "1", parts[3] == "1"});
        } else if (verb == "hold" && parts.size() == 2) {
            std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(parts[1])));
        } else if (verb == "move-bar" && parts.size() == 2) {
            const FrameCount count(counters);
            move_bar(*application, std::stod(parts[1]));
            count.report();
        } else if (verb == "count" && parts.size() == 2) {
            const FrameCount count(counters);
            std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(parts[1])));
            count.report();
        } else if (verb == "wait" && parts.size() >= 2) {
            const std::string path = word.substr(5);
            struct stat info {};
            while (::stat(path.c_str(), &info) != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        } else if (verb == "close-requested" && parts.size() == 1) {
            while (counters.close_requests.load() == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
    gui::LoopCounters counters;
    std::jthread walker(walk, application, std::cref(counters), std::move(words));
    gui::run(std::move(application), &counters);
    return 0;
}
