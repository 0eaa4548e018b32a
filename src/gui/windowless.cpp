#include "gui/windowless.hpp"

namespace gui {

void run_windowless(app::Application& application) {
    application.set_state(app::Ready{});
    wait_until_finished(application);
}

void wait_until_finished(const app::Application& application) {
    // Nothing is drawn, so nothing needs the thread until the run ends.
    application.wait_until_finished();
}

}  // namespace gui
