// Times the progress window under a Vulkan device (bench/frame runs it under Xvfb with lavapipe).
//
//   frame_driver per-frame [FRAMES]     frames drawn back to back, for each state: the wall time,
//                                       the main thread's CPU time and the whole process's CPU
//                                       time (which includes a software driver's rendering
//                                       threads) per frame, and how long the view holds the
//                                       state's lock per frame
//   frame_driver moving-bar [SECONDS]   the real window loop for SECONDS while a Downloading
//                                       state advances every millisecond, as during a download,
//                                       then for SECONDS / 2 while Installing holds: frames per
//                                       second and CPU per second of window time

#include <SDL.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/application.hpp"
#include "gui/run.hpp"
#include "gui/session.hpp"

namespace {

double seconds_of(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Row {
    std::string label;
    app::State state;
};

int per_frame(int frames) {
    auto session = gui::WindowSession::open();
    if (!session) {
        std::fprintf(stderr, "frame_driver: no display or no Vulkan device\n");
        return 1;
    }
    app::Application application(app::Mode{app::DefaultMode{}});
    application.set_logo(session->show_and_set_up());

    const std::vector<Row> rows = {
        {"Ready", app::Ready{}},
        {"CheckingUpdates", app::CheckingUpdates{}},
        {"Downloading 512/1024", app::Downloading{512, 1024}},
        {"Installing 1,0,1", app::Installing{true, false, true}},
        {"Launching", app::Launching{}},
    };
    std::printf("%-22s %8s %12s %12s %12s %12s %12s\n", "state", "frames", "wall ms", "main cpu ms",
                "proc cpu ms", "lock avg us", "lock max us");
    const auto start = std::chrono::steady_clock::now();
    for (const Row& row : rows) {
        application.set_state(row.state);
        auto frame = [&] {
            SDL_Event event;
            while (SDL_PollEvent(&event))
                session->handle(event);
            // As if the window had been uncovered: every frame is drawn in full, although the
            // state holds.
            SDL_Event exposed{};
            exposed.type = SDL_WINDOWEVENT;
            exposed.window.event = SDL_WINDOWEVENT_EXPOSED;
            session->handle(exposed);
            const std::chrono::duration<double> t = std::chrono::steady_clock::now() - start;
            return session->draw_frame(application, t.count());
        };
        for (int i = 0; i < 30; ++i)
            frame();  // warm up: textures, pipelines, buffers

        const double wall0 = seconds_of(CLOCK_MONOTONIC);
        const double thread0 = seconds_of(CLOCK_THREAD_CPUTIME_ID);
        const double process0 = seconds_of(CLOCK_PROCESS_CPUTIME_ID);
        double lock_total = 0.0;
        double lock_max = 0.0;
        int drawn = 0;
        for (int i = 0; i < frames; ++i) {
            const gui::FrameReport report = frame();
            if (report.outcome != gui::FrameOutcome::Drawn)
                continue;
            ++drawn;
            const double held = std::chrono::duration<double>(report.state_lock_held).count();
            lock_total += held;
            lock_max = std::max(lock_max, held);
        }
        const double per = 1e3 / frames;
        std::printf("%-22s %8d %12.3f %12.3f %12.3f %12.2f %12.2f\n", row.label.c_str(), drawn,
                    (seconds_of(CLOCK_MONOTONIC) - wall0) * per,
                    (seconds_of(CLOCK_THREAD_CPUTIME_ID) - thread0) * per,
                    (seconds_of(CLOCK_PROCESS_CPUTIME_ID) - process0) * per,
                    drawn ? lock_total / drawn * 1e6 : 0.0, lock_max * 1e6);
    }
    return 0;
}

// CPU and frames over a measured stretch of the window loop.
struct Stretch {
    double wall = 0.0;
    double process_cpu = 0.0;
    double main_cpu = 0.0;    // the window's thread
    double player_cpu = 0.0;  // the thread playing the update run: not the window's cost
    std::uint64_t laid_out = 0;
    std::uint64_t drawn = 0;
};

// Measures from its creation to stop(), on the thread that plays the update run.
class Meter {
  public:
    Meter(const gui::LoopCounters& counters, clockid_t main_clock)
        : counters_(counters),
          main_clock_(main_clock),
          wall_(seconds_of(CLOCK_MONOTONIC)),
          process_(seconds_of(CLOCK_PROCESS_CPUTIME_ID)),
          main_(seconds_of(main_clock)),
          player_(seconds_of(CLOCK_THREAD_CPUTIME_ID)),
          laid_out_(counters.frames_laid_out.load()),
          drawn_(counters.frames_drawn.load()) {}

    double elapsed() const { return seconds_of(CLOCK_MONOTONIC) - wall_; }

    Stretch stop() const {
        Stretch stretch;
        stretch.drawn = counters_.frames_drawn.load() - drawn_;
        stretch.laid_out = counters_.frames_laid_out.load() - laid_out_;
        stretch.player_cpu = seconds_of(CLOCK_THREAD_CPUTIME_ID) - player_;
        stretch.main_cpu = seconds_of(main_clock_) - main_;
        stretch.process_cpu = seconds_of(CLOCK_PROCESS_CPUTIME_ID) - process_;
        stretch.wall = seconds_of(CLOCK_MONOTONIC) - wall_;
        return stretch;
    }

  private:
    const gui::LoopCounters& counters_;
    const clockid_t main_clock_;
    const double wall_, process_, main_, player_;
    const std::uint64_t laid_out_, drawn_;
};

struct Played {
    bool windowed = false;
    Stretch moving;  // the download bar advancing
    Stretch held;    // a state that holds, as Installing does while the package unpacks
};

// Plays an update run on its own thread while the window draws it: a download whose state
// advances every millisecond from 0 to a 300 MB total over `seconds`, then Installing held for
// half as long. The half second before each is not measured (the first frames upload the
// textures; a new state takes a frame or two to settle).
Played play_update(app::Application& application, const gui::LoopCounters& counters,
                   clockid_t main_clock, double seconds) {
    Played played;
    app::wait_for_state(application, app::Ready{});
    played.windowed = application.logo().has_value();
    constexpr std::uint64_t kTotal = 300ull << 20;
    application.set_state(app::Downloading{0, kTotal});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    {
        const Meter meter(counters, main_clock);
        for (double elapsed = 0.0; elapsed < seconds; elapsed = meter.elapsed()) {
            // Whole 4 KiB chunks, as the download reports them.
            const auto received =
                static_cast<std::uint64_t>(static_cast<double>(kTotal) * elapsed / seconds) &
                ~4095ull;
            application.set_state(app::Downloading{received, kTotal});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        played.moving = meter.stop();
    }
    application.set_state(app::Installing{true, false, false});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    {
        const Meter meter(counters, main_clock);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
        played.held = meter.stop();
    }
    application.set_finished();
    return played;
}

void print_row(const char* label, const Stretch& stretch) {
    const double window_cpu = stretch.process_cpu - stretch.player_cpu;
    std::printf("%-24s %6.1f %12.1f %12.1f %12.3f %12.3f %12.3f\n", label, stretch.wall,
                static_cast<double>(stretch.drawn) / stretch.wall,
                static_cast<double>(stretch.laid_out) / stretch.wall,
                stretch.main_cpu / stretch.wall, (window_cpu - stretch.main_cpu) / stretch.wall,
                window_cpu / stretch.wall);
}

int moving_bar(double seconds) {
    auto application = std::make_shared<app::Application>(app::Mode{app::DefaultMode{}});
    gui::LoopCounters counters;
    clockid_t main_clock{};
    pthread_getcpuclockid(pthread_self(), &main_clock);
    Played played;
    {
        std::jthread player(
            [&] { played = play_update(*application, counters, main_clock, seconds); });
        gui::run(application, &counters);
    }
    if (!played.windowed) {
        std::fprintf(stderr, "frame_driver: no display or no Vulkan device\n");
        return 1;
    }
    std::printf(
        "the window loop; CPU in cores (CPU seconds per second of window time), without\n"
        "the thread that plays the update run; frame interval %.2f ms\n",
        static_cast<double>(counters.frame_interval_ns.load()) / 1e6);
    std::printf("%-24s %6s %12s %12s %12s %12s %12s\n", "stretch", "s", "drawn/s", "laid out/s",
                "main cpu", "other cpu", "process cpu");
    print_row("bar moving", played.moving);
    print_row("Installing held", played.held);
    const Stretch& moving = played.moving;
    std::printf(
        "process CPU per second of window time while the bar moves: %.3f of a core "
        "(target: at most 0.3 of a core)\n",
        (moving.process_cpu - moving.player_cpu) / moving.wall);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "per-frame";
    if (mode == "per-frame")
        return per_frame(argc > 2 ? std::stoi(argv[2]) : 500);
    if (mode == "moving-bar")
        return moving_bar(argc > 2 ? std::stod(argv[2]) : 10.0);
    std::fprintf(stderr, "usage: frame_driver per-frame [FRAMES] | moving-bar [SECONDS]\n");
    return 2;
}
