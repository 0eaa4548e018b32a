#pragma once

#include "app/application.hpp"

namespace gui {

// The road without a window: publishes Ready, then waits as wait_until_finished() does.
void run_windowless(app::Application& application);

// What is left of the loop once the window has gone: blocks until the update run has finished,
// keeping the download's progress line on standard error meanwhile when that is a terminal.
void wait_until_finished(const app::Application& application);

}  // namespace gui
