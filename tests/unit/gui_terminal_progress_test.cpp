#include "gui/terminal_progress.hpp"

#include <gtest/gtest.h>

namespace {

using gui::TerminalProgress;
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

TEST(TerminalProgress, RewritesOneLineDuringTheDownloadAndEndsItAfter) {
    TerminalProgress progress;
    const auto start = TerminalProgress::Clock::now();
    EXPECT_EQ(progress.update(app::Ready{}, start), "");
    EXPECT_EQ(progress.update(app::Downloading{0, 1}, start),
              "\rDownloading: 0.0 MiB of 0.0 MiB, 0%\x1b[K");
    // Nothing new to say: nothing written.
    EXPECT_EQ(progress.update(app::Downloading{0, 1}, start + 100ms), "");
    EXPECT_EQ(progress.update(app::Downloading{0, 100 * MiB}, start + 200ms),
              "\rDownloading: 0.0 MiB of 100.0 MiB, 0%\x1b[K");
    // 20 MiB in the 2.2 s since the download began: 9.1 MiB/s, and 80 MiB take 8.8 s more.
    EXPECT_EQ(progress.update(app::Downloading{20 * MiB, 100 * MiB}, start + 2200ms),
              "\rDownloading: 20.0 MiB of 100.0 MiB, 20%, 9.1 MiB/s, 0:09 left\x1b[K");
    EXPECT_EQ(progress.update(app::Installing{}, start + 2400ms), "\n");
    EXPECT_EQ(progress.update(app::Installing{true, false, false}, start + 2600ms), "");
}

TEST(TerminalProgress, CountsDownTheWaitForAnotherRunOnItsOwnLine) {
    TerminalProgress progress;
    const auto start = TerminalProgress::Clock::now();
    const app::Waiting waiting{4321, start + 10min};
    EXPECT_EQ(progress.update(waiting, start),
              "\rWaiting for another run (process 4321) to finish: at most 10:00 left\x1b[K");
    EXPECT_EQ(progress.update(waiting, start + 100ms), "");
    EXPECT_EQ(progress.update(waiting, start + 61s),
              "\rWaiting for another run (process 4321) to finish: at most 8:59 left\x1b[K");
    // Straight into a download: the wait's line stays, and the download gets a line of its own.
    EXPECT_EQ(progress.update(app::Downloading{0, 1}, start + 62s),
              "\n\rDownloading: 0.0 MiB of 0.0 MiB, 0%\x1b[K");
    EXPECT_EQ(progress.update(app::Ready{}, start + 63s), "\n");
    // Another run that the system did not name, and a wait past its end.
    EXPECT_EQ(gui::waiting_line(app::Waiting{0, start}, start + 1s),
              "Waiting for another run to finish: at most 0:00 left");
}

}  // namespace
