#pragma once

#include <memory>

#include "app/application.hpp"

namespace gui {

// The loop without a window, for a run that has already published Ready: polls `finished`
// without sleeping, then ends the process with exit status 0.
[[noreturn]] void poll_until_finished(std::shared_ptr<app::Application> application);

}  // namespace gui
