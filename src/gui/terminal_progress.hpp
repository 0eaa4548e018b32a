#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/application.hpp"

namespace gui {

// The download's progress as one line of text for a terminal, when no window shows it: bytes
// received and expected, percent, rate and time left ("Downloading: 12.3 MiB of 150.0 MiB, 8%,
// 5.2 MiB/s, 0:25 left"). The rate and time left are left out until a rate is known.
std::string progress_line(const app::Downloading& progress, std::optional<double> bytes_per_second);

// Follows the Downloading states and says which progress line a terminal should show: the
// download's while one is under way, none otherwise. The rate is measured over the last few
// seconds.
class TerminalProgress {
  public:
    using Clock = std::chrono::steady_clock;

    // The line for `state` seen at `now`; nothing when no download is under way.
    std::optional<std::string> update(const app::State& state, Clock::time_point now);

  private:
    struct Sample {
        std::uint64_t received;
        Clock::time_point when;
    };

    std::optional<Sample> window_start_;
    std::optional<Sample> last_;
    std::optional<double> rate_;
};

// True when standard error is a terminal that a progress line can be drawn on.
bool standard_error_is_terminal();

// Keeps the progress line on standard error (app::draw_progress_line) up to date until the
// update run has finished, waking a few times a second, and ends it once the download is over.
void show_progress_on_terminal(const app::Application& application);

}  // namespace gui
