#include "gui/windowless.hpp"

#include "gui/terminal_progress.hpp"

namespace gui {

void run_windowless(app::Application& application) {
    application.set_state(app::Ready{});
    wait_until_finished(application);
}

void wait_until_finished(const app::Application& application) {
    // On a terminal the download's progress is shown there, a few times a second; otherwise
    // nothing is drawn, and nothing needs the thread until the run ends.
    if (standard_error_is_terminal())
        show_progress_on_terminal(application);
    else
        application.wait_until_finished();
}

}  // namespace gui
