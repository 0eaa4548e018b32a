#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>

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
//
// `waited_since` is when this run began to wait for another run that worked on the same
// installation (on the boot clock), when it did. A client that the other run started since
// then, less than a minute ago, and that still runs is not started a second time (a double click
// on the launcher starts one game): the run says so on standard error and ends there, with
// success.
[[nodiscard]] std::expected<void, Error> install(
    const app::Mode& mode, Environment& environment, const ShowState& show,
    std::optional<processes::BootTime> waited_since = std::nullopt);

// The update run: waits for Ready, then for another run that works on the same installation
// (saying so on standard error at once, and failing with InstallBusy when that run does not
// finish within the build's wait limit), installs, shows a failure in the error dialog, and ends
// by setting `finished` (the window's loop then ends).
void run(std::shared_ptr<app::Application> application);

}  // namespace logic
