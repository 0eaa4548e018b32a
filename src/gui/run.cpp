#include "gui/run.hpp"

#include <SDL.h>

#include <chrono>

#include "gui/pacing.hpp"
#include "gui/session.hpp"
#include "gui/windowless.hpp"

namespace gui {
namespace {

using Clock = std::chrono::steady_clock;

// Hands one window event to the session, and counts it when it is a close request.
void handle(WindowSession& session, const SDL_Event& event, LoopCounters* counters) {
    session.handle(event);
    if (counters != nullptr && event.type == SDL_WINDOWEVENT &&
        event.window.event == SDL_WINDOWEVENT_CLOSE) {
        counters->close_requests.fetch_add(1, std::memory_order_relaxed);
    }
}

// Hands every window event to the UI glue as it arrives until `due`, sleeping in the wait for
// the window system's next event meanwhile. A close request changes nothing, since only the
// update run ends the program. Returns early once the run has finished.
void handle_events_until(WindowSession& session, const app::Application& application,
                         Clock::time_point due, LoopCounters* counters) {
    SDL_Event event;
    while (SDL_PollEvent(&event))
        handle(session, event, counters);
    for (;;) {
        const int wait = wait_milliseconds(Clock::now(), due);
        if (wait == 0 || application.finished())
            return;
        if (SDL_WaitEventTimeout(&event, wait))
            handle(session, event, counters);
    }
}

}  // namespace

// The window is one of the application's two holders: it keeps its share for as long as it runs.
// NOLINTNEXTLINE(performance-unnecessary-value-param): a share, taken by value on purpose
void run(std::shared_ptr<app::Application> application, LoopCounters* counters) {
    std::unique_ptr<WindowSession> session = WindowSession::open();
    if (!session) {
        run_windowless(*application);
        return;
    }

    // The logo is stored before Ready, so the view never finds it missing.
    application->set_logo(session->show_and_set_up());
    application->set_state(app::Ready{});

    // A frame is drawn no sooner than one refresh of the window's display after the one before:
    // the screen shows no more than that, and frames drawn faster only burn the processor (and
    // with mailbox presentation nothing else holds the loop back). Every state change is still
    // on screen within one refresh, and `finished` seen within one.
    const auto start = Clock::now();
    auto next_frame = start;
    for (;;) {
        handle_events_until(*session, *application, next_frame, counters);
        if (application->finished())
            return;
        const auto frame_start = Clock::now();
        const std::chrono::nanoseconds interval = refresh_interval(session->window());
        next_frame = frame_start + interval;
        if (counters != nullptr)
            counters->frame_interval_ns.store(interval.count(), std::memory_order_relaxed);
        const std::chrono::duration<double> seconds = frame_start - start;
        const FrameOutcome outcome = session->draw_frame(*application, seconds.count()).outcome;
        if (outcome == FrameOutcome::Broken) {
            // The device is gone: the window goes away and the update finishes without it.
            session.reset();
            wait_until_finished(*application);
            return;
        }
        if (counters != nullptr) {
            counters->frames_laid_out.fetch_add(1, std::memory_order_relaxed);
            if (outcome == FrameOutcome::Drawn)
                counters->frames_drawn.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

}  // namespace gui
