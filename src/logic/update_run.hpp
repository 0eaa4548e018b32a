#pragma once

#include <expected>
#include <memory>

#include "app/application.hpp"
#include "logic/error.hpp"

namespace logic {

// Performs the install that the application's mode asks for, through to the started client:
// the default run (update when the release service names another build), a remote install of
// a named build from a URL, or a local install from a zip file. The first failure ends it.
std::expected<void, Error> install(app::Application& application);

// The update run: waits for Ready, installs, shows a failure in the error dialog, and ends by
// setting `finished` (the window then ends the process).
void run(std::shared_ptr<app::Application> application);

}  // namespace logic
