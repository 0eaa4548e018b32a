#include "gui/run.hpp"

#include <SDL.h>

#include <chrono>

#include "gui/session.hpp"
#include "gui/windowless.hpp"

namespace gui {

void run(std::shared_ptr<app::Application> application, LoopCounters* counters) {
    std::unique_ptr<WindowSession> session = WindowSession::open();
    if (!session) {
        run_windowless(*application);
        return;
    }

    // The logo is stored before Ready, so the view never finds it missing.
    application->set_logo(session->show_and_set_up());
    application->set_state(app::Ready{});

    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Every pending event goes to the UI glue; a close request changes nothing, since only
        // the update run ends the program.
        SDL_Event event;
        while (SDL_PollEvent(&event))
            session->handle(event);
        if (application->finished())
            return;
        const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
        const FrameOutcome outcome = session->draw_frame(*application, seconds.count()).outcome;
        if (outcome == FrameOutcome::Broken) {
            // The device is gone: the window goes away and the update finishes without it.
            session.reset();
            wait_until_finished(*application);
            return;
        }
        if (outcome == FrameOutcome::Drawn && counters != nullptr)
            counters->frames_drawn.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace gui
