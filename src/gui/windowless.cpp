#include "gui/windowless.hpp"

#include <cstdio>
#include <cstdlib>

#include "gui/run.hpp"

namespace gui {

void run_windowless(std::shared_ptr<app::Application> application) {
    application->set_state(app::Ready{});
    poll_until_finished(std::move(application));
}

void poll_until_finished(std::shared_ptr<app::Application> application) {
    // Polls without sleeping, as the window's loop would redraw without sleeping.
    while (!application->finished()) {
    }
    application.reset();
    std::fflush(nullptr);
    // The update run's thread may still be tearing down (its thread-local TLS state among
    // others): running the exit handlers now would race it, so end the process directly.
    std::_Exit(0);
}

}  // namespace gui
