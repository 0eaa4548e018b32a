// Times the progress window under a Vulkan device (bench/frame runs it under Xvfb with lavapipe).
//
//   frame_driver per-frame [FRAMES]     frames drawn back to back, for each state: the wall time,
//                                       the main thread's CPU time and the whole process's CPU
//                                       time (which includes a software driver's rendering
//                                       threads) per frame, and how long the view holds the
//                                       state's lock per frame
//   frame_driver moving-bar [SECONDS]   the real window loop for SECONDS while a Downloading
//                                       state advances every millisecond, as during a download:
//                                       frames drawn per second and CPU per second of window time

#include <SDL.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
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

// CPU and frames over the measured stretch of the moving bar.
struct Stretch {
    double wall = 0.0;
    double process_cpu = 0.0;
    double main_cpu = 0.0;    // the window's thread
    double writer_cpu = 0.0;  // the thread playing the download, not the window's cost
    std::uint64_t frames = 0;
    bool windowed = false;
};

// Plays a download on its own thread: the state advances every millisecond from 0 to a
// 300 MB total over `seconds`, while the window draws it. The first half second is not
// measured (the first frames upload the textures).
Stretch play_download(app::Application& application, const gui::LoopCounters& counters,
                      clockid_t main_clock, double seconds) {
    Stretch stretch;
    app::wait_for_state(application, app::Ready{});
    stretch.windowed = application.logo().has_value();
    constexpr std::uint64_t kTotal = 300ull << 20;
    application.set_state(app::Downloading{0, kTotal});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const double wall0 = seconds_of(CLOCK_MONOTONIC);
    const double process0 = seconds_of(CLOCK_PROCESS_CPUTIME_ID);
    const double main0 = seconds_of(main_clock);
    const double writer0 = seconds_of(CLOCK_THREAD_CPUTIME_ID);
    const std::uint64_t frames0 = counters.frames_drawn.load();
    for (;;) {
        const double elapsed = seconds_of(CLOCK_MONOTONIC) - wall0;
        if (elapsed >= seconds)
            break;
        // Whole 4 KiB chunks, as the download reports them.
        const auto received =
            static_cast<std::uint64_t>(static_cast<double>(kTotal) * elapsed / seconds) & ~4095ull;
        application.set_state(app::Downloading{received, kTotal});
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stretch.frames = counters.frames_drawn.load() - frames0;
    stretch.writer_cpu = seconds_of(CLOCK_THREAD_CPUTIME_ID) - writer0;
    stretch.main_cpu = seconds_of(main_clock) - main0;
    stretch.process_cpu = seconds_of(CLOCK_PROCESS_CPUTIME_ID) - process0;
    stretch.wall = seconds_of(CLOCK_MONOTONIC) - wall0;
    application.set_finished();
    return stretch;
}

int moving_bar(double seconds) {
    auto application = std::make_shared<app::Application>(app::Mode{app::DefaultMode{}});
    gui::LoopCounters counters;
    clockid_t main_clock{};
    pthread_getcpuclockid(pthread_self(), &main_clock);
    Stretch stretch;
    {
        std::jthread download(
            [&] { stretch = play_download(*application, counters, main_clock, seconds); });
        gui::run(application, &counters);
    }
    if (!stretch.windowed) {
        std::fprintf(stderr, "frame_driver: no display or no Vulkan device\n");
        return 1;
    }
    const double window_cpu = stretch.process_cpu - stretch.writer_cpu;
    std::printf("moving bar: %.1f s of window time, the state advancing every millisecond\n",
                stretch.wall);
    std::printf("frames drawn:         %6.1f per second\n",
                static_cast<double>(stretch.frames) / stretch.wall);
    std::printf("window thread CPU:    %6.3f of a core\n", stretch.main_cpu / stretch.wall);
    std::printf("driver threads CPU:   %6.3f of a core\n",
                (window_cpu - stretch.main_cpu) / stretch.wall);
    std::printf("(download player:     %6.3f of a core, not counted)\n",
                stretch.writer_cpu / stretch.wall);
    std::printf(
        "process CPU per second of window time: %.3f of a core (target: at most 0.3 of "
        "a core)\n",
        window_cpu / stretch.wall);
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
