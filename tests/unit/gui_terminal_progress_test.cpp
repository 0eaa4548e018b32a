#include "gui/terminal_progress.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace gui {

// Updates print as what they tell the terminal in test reports.
void PrintTo(const TerminalUpdate& update, std::ostream* out) {
    *out << (update.end_line ? "end the line, then " : "") << "draw "
         << ::testing::PrintToString(update.line);
}

}  // namespace gui

namespace {

using gui::TerminalProgress;
using gui::TerminalUpdate;
using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1024 * 1024;

TEST(ProgressLine, GivesBytesPercentRateAndTimeLeft) {
    struct Case {
        app::Downloading progress;
        std::optional<double> rate;
        std::string expected;
    };
    const Case cases[] = {
        {{0, 1}, std::nullopt, "Downloading: 0.0 MiB of 0.0 MiB, 0%"},
        {{12 * MiB + MiB / 4, 150 * MiB}, std::nullopt, "Downloading: 12.2 MiB of 150.0 MiB, 8%"},
        {{50 * MiB, 150 * MiB},
         5.0 * MiB,
         "Downloading: 50.0 MiB of 150.0 MiB, 33%, 5.0 MiB/s, 0:20 left"},
        {{0, 3000 * MiB},
         0.5 * MiB,
         "Downloading: 0.0 MiB of 3000.0 MiB, 0%, 0.5 MiB/s, 1:40:00 left"},
        {{150 * MiB, 150 * MiB}, 5.0 * MiB, "Downloading: 150.0 MiB of 150.0 MiB, 100%, 5.0 MiB/s"},
        // Without an announced length the expected size follows the bytes: never over 100 %.
        {{9, 8}, std::nullopt, "Downloading: 0.0 MiB of 0.0 MiB, 100%"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gui::progress_line(c.progress, c.rate), c.expected);
}

// An update assembled with the kept package says after the percent how much came from there, in
// megabytes of a million bytes.
TEST(ProgressLine, SaysHowMuchCameFromTheKeptPackage) {
    app::Downloading assembling{40 * MiB, 100 * MiB};
    assembling.reused = 35'200'000;
    EXPECT_EQ(gui::progress_line(assembling, 2.0 * MiB),
              "Downloading: 40.0 MiB of 100.0 MiB, 40%, 35.2 MB from the kept package, 2.0 MiB/s, "
              "0:30 left");
    assembling.reused = 0;
    EXPECT_EQ(gui::progress_line(assembling, std::nullopt),
              "Downloading: 40.0 MiB of 100.0 MiB, 40%");
}

// What the tests expect of an update: the line drawn in place of the one before, a line after
// the one before has been ended, the line ended with nothing after it, or nothing at all.
TerminalUpdate in_place(std::string line) {
    return {false, std::move(line)};
}
TerminalUpdate below(std::string line) {
    return {true, std::move(line)};
}
const TerminalUpdate kEnded{true, std::nullopt};
const TerminalUpdate kNothing{false, std::nullopt};

TEST(TerminalProgress, GivesTheDownloadsLineWithItsRateAndNoLineOutsideTheDownload) {
    TerminalProgress progress;
    const auto start = TerminalProgress::Clock::now();
    EXPECT_EQ(progress.update(app::Ready{}, start), kNothing);
    EXPECT_EQ(progress.update(app::Downloading{0, 1}, start),
              in_place("Downloading: 0.0 MiB of 0.0 MiB, 0%"));
    EXPECT_EQ(progress.update(app::Downloading{0, 100 * MiB}, start + 200ms),
              in_place("Downloading: 0.0 MiB of 100.0 MiB, 0%"));
    // 20 MiB in the 2.2 s since the download began: 9.1 MiB/s, and 80 MiB take 8.8 s more.
    EXPECT_EQ(progress.update(app::Downloading{20 * MiB, 100 * MiB}, start + 2200ms),
              in_place("Downloading: 20.0 MiB of 100.0 MiB, 20%, 9.1 MiB/s, 0:09 left"));
    EXPECT_EQ(progress.update(app::Installing{}, start + 2400ms), kEnded);
    EXPECT_EQ(progress.update(app::Installing{true, false, false}, start + 2500ms), kNothing);
    // A later download measures its own rate: none is known at its start.
    EXPECT_EQ(progress.update(app::Downloading{0, 100 * MiB}, start + 2600ms),
              in_place("Downloading: 0.0 MiB of 100.0 MiB, 0%"));
}

TEST(TerminalProgress, CountsDownTheWaitForAnotherRunOnItsOwnLine) {
    TerminalProgress progress;
    const auto start = TerminalProgress::Clock::now();
    const app::Waiting waiting{4321, start + 10min};
    EXPECT_EQ(progress.update(waiting, start),
              in_place("Waiting for another run (process 4321) to finish: at most 10:00 left"));
    EXPECT_EQ(progress.update(waiting, start + 61s),
              in_place("Waiting for another run (process 4321) to finish: at most 8:59 left"));
    // Straight into a download: the wait's line stays, and the download gets a line of its own.
    EXPECT_EQ(progress.update(app::Downloading{0, 1}, start + 62s),
              below("Downloading: 0.0 MiB of 0.0 MiB, 0%"));
    EXPECT_EQ(progress.update(app::Ready{}, start + 63s), kEnded);
    // Another run that the system did not name, and a wait past its end.
    EXPECT_EQ(gui::waiting_line(app::Waiting{0, start}, start + 1s),
              "Waiting for another run to finish: at most 0:00 left");
}

TEST(TerminalProgress, SaysWhenALostConnectionIsTriedAgainThenMeasuresTheRateAfresh) {
    TerminalProgress progress;
    const auto start = TerminalProgress::Clock::now();
    (void)progress.update(app::Downloading{0, 100 * MiB}, start);
    EXPECT_EQ(progress.update(app::Downloading{20 * MiB, 100 * MiB}, start + 2s),
              in_place("Downloading: 20.0 MiB of 100.0 MiB, 20%, 10.0 MiB/s, 0:08 left"));
    // The bar stays where it was; the line counts down to the next attempt, in whole seconds.
    const auto retry_at = start + 6s + 500ms;
    const app::Downloading lost{20 * MiB, 100 * MiB, retry_at};
    EXPECT_EQ(
        progress.update(lost, start + 2s + 100ms),
        in_place("Downloading: 20.0 MiB of 100.0 MiB, 20%, connection lost, reconnecting in 5 s"));
    EXPECT_EQ(
        progress.update(lost, start + 2s + 300ms),
        in_place("Downloading: 20.0 MiB of 100.0 MiB, 20%, connection lost, reconnecting in 5 s"));
    EXPECT_EQ(
        progress.update(lost, start + 5s),
        in_place("Downloading: 20.0 MiB of 100.0 MiB, 20%, connection lost, reconnecting in 2 s"));
    // Due, and the new connection not answering yet.
    EXPECT_EQ(progress.update(lost, start + 7s),
              in_place("Downloading: 20.0 MiB of 100.0 MiB, 20%, connection lost, reconnecting"));
    // Bytes again: the rate counts from here, not over the pause.
    EXPECT_EQ(progress.update(app::Downloading{20 * MiB, 100 * MiB}, start + 8s),
              in_place("Downloading: 20.0 MiB of 100.0 MiB, 20%"));
    EXPECT_EQ(progress.update(app::Downloading{30 * MiB, 100 * MiB}, start + 9s),
              in_place("Downloading: 30.0 MiB of 100.0 MiB, 30%, 10.0 MiB/s, 0:07 left"));
}

}  // namespace
