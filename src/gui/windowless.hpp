#pragma once

#include "app/application.hpp"

namespace gui {

// The road without a window: publishes Ready, then blocks until the update run has finished.
void run_windowless(app::Application& application);

// What is left of the loop once the window has gone: blocks until the update run has finished.
void wait_until_finished(const app::Application& application);

}  // namespace gui
