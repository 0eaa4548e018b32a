// Times the progress view's frames: for each state, the wall time, the main thread's CPU time
// and the whole process's CPU time (which includes a software driver's rendering threads) per
// frame, and how long the view holds the state's lock per frame. Needs a display and a Vulkan
// device; bench/frame runs it under Xvfb with lavapipe.

#include <SDL.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/application.hpp"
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

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::stoi(argv[1]) : 500;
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
