#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "logic/base/files.hpp"
#include "logic/base/io_error.hpp"
#include "logic/base/paths.hpp"
#include "logic/base/processes.hpp"
#include "logic/http/client.hpp"
#include "logic/http/retry.hpp"
#include "logic/signature/public_key.hpp"

namespace logic {

// Everything outside its own memory that the update run touches: where the installation is,
// the files it writes, the network, the publisher's keys it trusts, the programs it starts, the
// clock of its pauses and its output. The program gives it the real ones; tests give stand-ins that
// record what was done and fail or crash on request.
class Environment {
  public:
    virtual ~Environment();

    // Where the installation lives, resolved once when the run starts.
    virtual const paths::InstallLocations& locations() const = 0;
    virtual files::FileSystem& files() = 0;
    virtual http::Transport& http() = 0;
    // The publisher's keys that packages are verified with; empty when none is verified.
    virtual std::span<const signature::PublicKey> package_keys() = 0;
    // Starts `program` with no words after its own path, without waiting for it.
    [[nodiscard]] virtual std::expected<void, IoError> start_program(
        const std::filesystem::path& program) = 0;
    // Keeps the step just shown on screen for a moment (250 ms).
    virtual void pause() = 0;
    // The clock and the pauses between the attempts of a transfer that failed.
    virtual http::RetryClock& retry_clock() = 0;
    // Progress output for whoever reads the program's standard output.
    virtual void print(std::string_view text) = 0;
    // A note for whoever watches the program's standard error.
    virtual void note(std::string_view text) = 0;
    // The live processes that run the program file at `program`, with their start times.
    virtual std::vector<processes::Running> running(const std::filesystem::path& program) = 0;
    // Whether a process found so still runs.
    virtual bool still_running(const processes::Running& process) = 0;
    // Now, on the clock of those start times.
    virtual processes::BootTime boot_clock_now() = 0;
};

// The real world: the locations the environment variables name now, the operating system's
// files and processes, libcurl with the build's time limits, the build's keys, the steady clock,
// standard output and error.
std::unique_ptr<Environment> system_environment();

}  // namespace logic
