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

TEST(TerminalProgress, GivesTheDownloadsLineWithItsRateAndNoLineOutsideTheDownload) {
    TerminalProgress progress;
    const auto start = TerminalProgress::Clock::now();
    EXPECT_EQ(progress.update(app::Ready{}, start), std::nullopt);
    EXPECT_EQ(progress.update(app::Downloading{0, 1}, start),
              "Downloading: 0.0 MiB of 0.0 MiB, 0%");
    EXPECT_EQ(progress.update(app::Downloading{0, 100 * MiB}, start + 200ms),
              "Downloading: 0.0 MiB of 100.0 MiB, 0%");
    // 20 MiB in the 2.2 s since the download began: 9.1 MiB/s, and 80 MiB take 8.8 s more.
    EXPECT_EQ(progress.update(app::Downloading{20 * MiB, 100 * MiB}, start + 2200ms),
              "Downloading: 20.0 MiB of 100.0 MiB, 20%, 9.1 MiB/s, 0:09 left");
    EXPECT_EQ(progress.update(app::Installing{}, start + 2400ms), std::nullopt);
    // A later download measures its own rate: none is known at its start.
    EXPECT_EQ(progress.update(app::Downloading{0, 100 * MiB}, start + 2600ms),
              "Downloading: 0.0 MiB of 100.0 MiB, 0%");
}

}  // namespace
