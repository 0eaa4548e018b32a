/*
 * Turns the application's state into a single line of terminal text and redraws it until the run
 * has finished. The loop at the end polls the state, and TerminalProgress decides whether the line
 * on screen must end first and what to draw next. The free functions only format text, while the
 * samples behind the download rate live in TerminalProgress between calls. Its update() therefore
 * has to be called repeatedly, with times that do not go backwards.
 */
#include "gui/terminal_progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "app/output.hpp"

namespace gui {
namespace {

// Units of 1024 * 1024 bytes. Even the largest 64-bit count gives about 20 characters, so the
// buffer holds it.
std::string mebibytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

// Megabytes of a million bytes, as players count a download.
std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// Rounds up, so a part of a second still counts: 24.2 gives "0:25", 59.5 gives "1:00" and 3600
// gives "1:00:00". The value must not be negative, because it is converted to an unsigned integer.
std::string duration(double seconds) {
    const auto whole = static_cast<std::uint64_t>(std::ceil(seconds));
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu",
                      static_cast<unsigned long long>(whole / 3600),
                      static_cast<unsigned long long>(whole / 60 % 60),
                      static_cast<unsigned long long>(whole % 60));
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(whole / 60),
                      static_cast<unsigned long long>(whole % 60));
    }
    return text;
}

// The rate is measured over about this long, so that it follows the network without jumping
// with every chunk.
constexpr auto kRateWindow = std::chrono::seconds(3);
constexpr auto kRefresh = std::chrono::milliseconds(200);

// What the line adds while the connection is lost: when it is tried again, counted down in whole
// seconds.
std::string reconnect_notice(std::chrono::steady_clock::duration left) {
    std::string notice = ", connection lost, reconnecting";
    const double seconds = std::chrono::duration<double>(left).count();
    // Once the moment of the next attempt has passed, the notice stays without a countdown. With
    // 3.2 s left it says "in 4 s".
    if (seconds > 0)
        notice += " in " + std::to_string(static_cast<long long>(std::ceil(seconds))) + " s";
    return notice;
}

}  // namespace

std::string progress_line(const app::Downloading& progress,
                          std::optional<double> bytes_per_second) {
    std::string line =
        "Downloading: " + mebibytes(progress.received) + " of " + mebibytes(progress.total);
    // An expected size of zero would divide by zero, so the percentage is left out. It is cut, not
    // rounded, and capped: 12.3 of 150.0 is 8.2 and shows as 8%.
    if (progress.total > 0) {
        const double fraction =
            static_cast<double>(progress.received) / static_cast<double>(progress.total);
        line += ", " + std::to_string(static_cast<int>(std::min(fraction, 1.0) * 100.0)) + "%";
    }
    if (progress.reused > 0)
        line += ", " + megabytes(progress.reused) + " from the kept package";
    if (bytes_per_second && *bytes_per_second > 0) {
        line += ", " + mebibytes(static_cast<std::uint64_t>(*bytes_per_second)) + "/s";
        // The sizes are unsigned: without this check, receiving more than expected would wrap
        // round to a huge time left.
        if (progress.total > progress.received) {
            line += ", " +
                    duration(static_cast<double>(progress.total - progress.received) /
                             *bytes_per_second) +
                    " left";
        }
    }
    return line;
}

std::string waiting_line(const app::Waiting& waiting, std::chrono::steady_clock::time_point now) {
    std::string line = "Waiting for another run";
    if (waiting.other_pid != 0)
        line += " (process " + std::to_string(waiting.other_pid) + ")";
    // A deadline already past counts as zero, which duration() needs.
    const double left = std::max(std::chrono::duration<double>(waiting.until - now).count(), 0.0);
    return line + " to finish: at most " + duration(left) + " left";
}

std::string TerminalProgress::download_line(const app::Downloading& downloading,
                                            Clock::time_point now) {
    if (downloading.reconnect_at) {
        // No rate while the connection is lost; it is measured afresh once bytes flow again.
        window_start_.reset();
        last_.reset();
        rate_.reset();
        return progress_line(downloading, std::nullopt) +
               reconnect_notice(*downloading.reconnect_at - now);
    }
    // A new download, or one that started again from the beginning.
    if (!last_ || downloading.received < last_->received)
        window_start_ = Sample{downloading.received, now};
    // window_start_ holds a value from here on: it is only ever cleared together with last_, and
    // an empty last_ has just set it.
    last_ = Sample{downloading.received, now};
    const auto span = now - window_start_->when;
    // A shorter span would give a jumpy rate, so until then the previous rate, if any, stays in
    // use. From 10 MiB to 25 MiB in 3 s gives 5 MiB/s.
    if (span >= std::chrono::milliseconds(500)) {
        const double seconds = std::chrono::duration<double>(span).count();
        rate_ = static_cast<double>(downloading.received - window_start_->received) / seconds;
    }
    // The next window starts at this sample, and the rate just measured is shown until that window
    // is half a second long.
    if (span >= kRateWindow)
        window_start_ = last_;
    return progress_line(downloading, rate_);
}

TerminalUpdate TerminalProgress::update(const app::State& state, Clock::time_point now) {
    const auto* downloading = std::get_if<app::Downloading>(&state);
    const auto* waiting = std::get_if<app::Waiting>(&state);
    const Shown wanted = downloading != nullptr
                             ? Shown::Download
                             : (waiting != nullptr ? Shown::Wait : Shown::Nothing);
    TerminalUpdate update;
    // Clearing the samples keeps a later download from being measured against an earlier one.
    // Going from a wait to a download both ends the old line and returns a new one; the first line
    // after nothing ends none.
    if (wanted != shown_) {
        // The line on the terminal has said all it had to: it stays, and the next one (if any)
        // goes below it.
        update.end_line = shown_ != Shown::Nothing;
        window_start_.reset();
        last_.reset();
        rate_.reset();
        shown_ = wanted;
    }
    if (downloading != nullptr)
        update.line = download_line(*downloading, now);
    else if (waiting != nullptr)
        update.line = waiting_line(*waiting, now);
    return update;
}

bool standard_error_is_terminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

// Blocks the calling thread, and notices the end of the run up to one refresh interval late.
void show_progress_on_terminal(const app::Application& application) {
    TerminalProgress progress;
    while (!application.finished()) {
        const TerminalUpdate update =
            progress.update(application.state(), TerminalProgress::Clock::now());
        // Ending comes before drawing, or the new line would replace the one meant to stay.
        if (update.end_line)
            app::end_progress_line();
        if (update.line)
            app::draw_progress_line(*update.line);
        std::this_thread::sleep_for(kRefresh);
    }
    // The run can finish while a line is still showing, with no further update() to end it.
    app::end_progress_line();
}

}  // namespace gui
