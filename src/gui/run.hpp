#pragma once

#include <memory>

#include "app/application.hpp"

namespace gui {

// Takes the main thread: shows the progress window (or, with no display or GPU, runs without
// one), publishes Ready, and loops until the update run sets `finished`; then ends the process
// with exit status 0. Never returns.
[[noreturn]] void run(std::shared_ptr<app::Application> application);

// The loop without a window: publishes Ready and polls `finished`, then ends the process with
// exit status 0. Never returns.
[[noreturn]] void run_windowless(std::shared_ptr<app::Application> application);

}  // namespace gui
