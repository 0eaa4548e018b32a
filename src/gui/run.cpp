#include "gui/run.hpp"

#include <SDL.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "gui/session.hpp"
#include "gui/windowless.hpp"

namespace gui {

void run(std::shared_ptr<app::Application> application) {
    std::unique_ptr<WindowSession> session = WindowSession::open();
    if (!session)
        run_windowless(std::move(application));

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
            break;
        const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
        if (session->draw_frame(*application, seconds.count()).outcome == FrameOutcome::Broken) {
            // The device is gone: the window goes away and the update finishes without it.
            session.reset();
            poll_until_finished(std::move(application));
        }
    }
    session.reset();
    application.reset();
    std::fflush(nullptr);
    // The update run's thread may still be tearing down (its thread-local TLS state among
    // others): running the exit handlers now would race it, so end the process directly.
    std::_Exit(0);
}

}  // namespace gui
