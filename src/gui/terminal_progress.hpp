#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/application.hpp"

namespace gui {

// The download's progress as one line of text for a terminal, when no window shows it: bytes
// received and expected, percent, rate and time left ("Downloading: 12.3 MiB of 150.0 MiB, 8%,
// 5.2 MiB/s, 0:25 left"). The rate and time left are left out until a rate is known. An update
// that copies what did not change from the kept package says how much came from there after the
// percent ("..., 40%, 35.2 MB from the kept package, ...").
std::string progress_line(const app::Downloading& progress, std::optional<double> bytes_per_second);

// The wait for another run as one line: "Waiting for another run (process 1234) to finish: at
// most 9:58 left", the time left counted from `now`.
std::string waiting_line(const app::Waiting& waiting, std::chrono::steady_clock::time_point now);

// What a terminal should show after a state: whether the line on it ends first (what it said
// stays above), then the line to draw, if any.
struct TerminalUpdate {
    bool end_line = false;
    std::optional<std::string> line;
    friend bool operator==(const TerminalUpdate&, const TerminalUpdate&) = default;
};

// Follows the Downloading and Waiting states and says which line a terminal should show: the
// download's or the wait's while one is under way, none otherwise. When the one gives way to the
// other or to nothing, the line on the terminal is ended and stays. The rate is measured over
// the last few seconds. While the connection is lost the download's line says so and counts
// down to the next attempt ("..., 8%, connection lost, reconnecting in 4 s").
class TerminalProgress {
  public:
    using Clock = std::chrono::steady_clock;

    TerminalUpdate update(const app::State& state, Clock::time_point now);

  private:
    struct Sample {
        std::uint64_t received;
        Clock::time_point when;
    };
    enum class Shown : std::uint8_t { Nothing, Download, Wait };

    std::string download_line(const app::Downloading& downloading, Clock::time_point now);

    std::optional<Sample> window_start_;
    std::optional<Sample> last_;
    std::optional<double> rate_;
    Shown shown_ = Shown::Nothing;  // what the line on the terminal tells
};

// True when standard error is a terminal that a progress line can be drawn on.
bool standard_error_is_terminal();

// Keeps the line on standard error (app::draw_progress_line) up to date until the update run
// has finished, waking a few times a second, and ends it once its download or wait is over.
void show_progress_on_terminal(const app::Application& application);

}  // namespace gui
