#pragma once

#include <expected>
#include <functional>
#include <memory>

#include "app/application.hpp"
#include "logic/environment.hpp"
#include "logic/error.hpp"

namespace logic {

// Where the run shows its current step: the shared state that the window draws.
using ShowState = std::function<void(const app::State&)>;

// Performs the install that `mode` asks for, through to the started client: the default run
// (update when the release service names another build), a remote install of a named build from
// a URL, or a local install from a zip file. The first failure ends it.
//
// The install record is loaded once at the start and belongs to the run, which saves it at two
// points only: just before the client folder starts to change, without its active build (when
// it named one), so that a run cut short there can never start the half-written client as a
// recorded build; and after a successful unpack, naming the new build.
[[nodiscard]] std::expected<void, Error> install(const app::Mode& mode, Environment& environment,
                                                 const ShowState& show);

// The update run: waits for Ready, installs, shows a failure in the error dialog, and ends by
// setting `finished` (the window's loop then ends).
void run(std::shared_ptr<app::Application> application);

}  // namespace logic
