#pragma once

#include <memory>

#include "app/application.hpp"

namespace gui {

// Takes the main thread: shows the progress window (or, with no display or GPU, runs without
// one), publishes Ready, and loops until the update run sets `finished`. Returns once the window
// and everything drawing into it have been released.
void run(std::shared_ptr<app::Application> application);

}  // namespace gui
