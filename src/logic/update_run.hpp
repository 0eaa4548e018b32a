#pragma once

#include <memory>

#include "app/application.hpp"

namespace logic {

// Starts the update run on a detached thread. It waits for Ready, performs the install that the
// application's mode asks for, starts the client, and ends by setting `finished`.
void start_update_run(std::shared_ptr<app::Application> application);

}  // namespace logic
