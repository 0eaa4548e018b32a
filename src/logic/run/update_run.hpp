#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "app/application.hpp"
#include "logic/http/latest_build_ahead.hpp"
#include "logic/run/environment.hpp"
#include "logic/run/error.hpp"

namespace logic {

// Where the run shows its current step: the shared state that the window draws.
using ShowState = std::function<void(const app::State&)>;

// Performs the install that `mode` asks for, through to the started client: the default run
// (update when the release service names another build), a remote install of a named build from
// a URL, or a local install from a zip file. The first failure ends it.
//
// The install record is loaded once at the start and belongs to the run, which saves it at
// these points only: just before the client folder starts to change (once the package has been
// read and checked), without its active build (when it named one), so that a run cut short
// there can never start the half-written client as a recorded build; after a successful unpack,
// naming the new build (the unpack has made its files durable by then); and when a repair gives
// the active build's kept package up (damaged, unreadable), again without its active build, so
// that the next run installs the build anew. A run that succeeds, whatever it did, ends by
// removing what earlier runs left that nothing can use (the record's temporaries, and what no
// download can use in the updates folder).
//
// The caller holds the installation (the install lock) for the whole run, and the run starts the
// client while it does, so that a run that holds the installation later always finds that
// client in the process table. A start (the default run) that finds, before it changes
// anything, a client of the installation that started less than a minute before (the game
// another run has just started, however close the two starts fell) starts no second one when
// that client still runs where it would start the client: it says so on standard error and ends
// there, with success. A client started longer ago is a game left open, and one that has ended
// is no game: neither counts. An install by command line starts the build it installed.
//
// `asked_ahead`, when given, is the release service's answer asked for before the run began:
// the default run takes it where it would otherwise ask (just after showing CheckingUpdates),
// so that its failures surface at the same point, and sends no request of its own.
[[nodiscard]] std::expected<void, Error> install(const app::Mode& mode, Environment& environment,
                                                 const ShowState& show,
                                                 http::LatestBuildAhead* asked_ahead = nullptr);

// Starts asking the release service for its answer, on a thread of its own, when `mode` is a
// run that will ask (the default run) and no other run holds the installation now (such a run
// waits, and then asks afresh); else gives nothing. The HTTP client must be set up already
// (http::set_up_shared_client, which the program's entry calls first). Creates and writes nothing.
std::unique_ptr<http::LatestBuildAhead> ask_release_service_ahead(const app::Mode& mode);

// The update run: waits for Ready, then for another run that works on the same installation
// (saying so on standard error at once, and failing with InstallBusy when that run does not
// finish within the build's wait limit), installs, shows a failure in the error dialog, and ends
// by setting `finished` (the window's loop then ends). `asked_ahead`: the release service's answer
// asked for before the run (`ask_release_service_ahead`); a run that had to wait for another
// drops it, since the other run may have changed what the answer decides, and asks again.
void run(std::shared_ptr<app::Application> application,
         std::unique_ptr<http::LatestBuildAhead> asked_ahead = nullptr);

}  // namespace logic
