/*
 * Checks the arithmetic and choices behind the window with plain values, so no display or Vulkan
 * device is needed: where the window goes, how far the progress bar fills, which adapter and
 * present mode win, and how long to wait for the next frame. The tests share no state. The
 * progress tests build on each other's results, since the not-a-number and infinite fractions of
 * an unknown size are carried on into the percentage and the fill.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "gui/gpu.hpp"
#include "gui/pacing.hpp"
#include "gui/placement.hpp"
#include "gui/progress.hpp"
#include "gui/swapchain.hpp"

namespace {

TEST(GuiPlacement, CentresTheWindowOnTheMonitor) {
    struct Case {
        const char* label;
        gui::Monitor monitor;
        gui::WindowPosition expected;
    };
    // The expected values follow from a 320 x 400 window: on full HD, (1920 - 320) / 2 = 800 and
    // (1080 - 400) / 2 = 340, added to the monitor's own origin. Halves go down, not toward zero:
    // 1045 / 2 gives 522, and the 1 x 1 monitor gives -160 where -159.5 is exact. In the last case
    // 2147483647 + 40 passes the 32-bit range and comes out as -2147483609.
    const std::vector<Case> cases = {
        {"full HD at the origin", {0, 0, 1920, 1080}, {800, 340}},
        {"second monitor to the right", {1920, 0, 1920, 1080}, {2720, 340}},
        {"odd width drops the remainder", {0, 0, 1365, 768}, {522, 184}},
        {"smaller than the window, not clamped", {0, 0, 200, 200}, {-60, -100}},
        {"substitute 1 x 1 monitor", {0, 0, 1, 1}, {-160, -200}},
        {"monitor left of the origin", {-1280, -100, 1280, 1024}, {-800, 212}},
        {"sums wrap in 32 bits", {2147483647, 0, 400, 400}, {-2147483609, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gui::centred_position(c.monitor), c.expected) << c.label;
    }
}

TEST(GuiProgress, PercentIsTruncatedAndHeldTo0Through255) {
    const float infinity = std::numeric_limits<float>::infinity();
    struct Case {
        const char* label;
        float fraction;
        unsigned expected;
    };
    // The fraction times 100 loses its decimals, so 0.0099 gives 0, and 2.56 would be 256 but
    // stops at 255. Converting a float that the integer type cannot hold is undefined in C++, so
    // not-a-number and infinity need an answer before the conversion.
    const std::vector<Case> cases = {
        {"one third", gui::download_fraction(1, 3), 33},
        {"half", gui::download_fraction(512, 1024), 50},
        {"all", gui::download_fraction(4096, 4096), 100},
        {"nothing yet", gui::download_fraction(0, 1), 0},
        {"one and a half", 1.5f, 150},
        {"2.56 and above", 2.56f, 255},
        {"far above", 1000.0f, 255},
        {"zero of zero is not a number", gui::download_fraction(0, 0), 0},
        {"some of zero is infinite", gui::download_fraction(5, 0), 255},
        {"infinity", infinity, 255},
        {"just under one percent", 0.0099f, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gui::download_percent(c.fraction), c.expected) << c.label;
    }
}

TEST(GuiProgress, FractionIsComputedIn32BitFloats) {
    EXPECT_EQ(gui::download_fraction(1, 3), 0.33333334f);
    // Large counts lose precision as 32-bit floats, as they do on screen.
    EXPECT_EQ(gui::download_fraction((1ull << 40) + 1, 1ull << 40), 1.0f);
    // Neither division by zero is caught here; the percentage and the fill width have to cope with
    // both results.
    EXPECT_TRUE(std::isnan(gui::download_fraction(0, 0)));
    EXPECT_TRUE(std::isinf(gui::download_fraction(1, 0)));
}

// The arguments are the full length, the fraction and the clip: 300 * 1.5 = 450 is cut to 310,
// while 300 * 1.0 stays below the clip. Not-a-number must end as an empty bar, although
// comparisons with it are false.
TEST(GuiProgress, FillCoversTheFractionUpToTheClip) {
    EXPECT_FLOAT_EQ(gui::fill_width(300.0f, 0.5f, 310.0f), 150.0f);
    EXPECT_FLOAT_EQ(gui::fill_width(300.0f, 1.0f, 310.0f), 300.0f);
    EXPECT_FLOAT_EQ(gui::fill_width(300.0f, 1.5f, 310.0f), 310.0f);
    EXPECT_FLOAT_EQ(gui::fill_width(300.0f, 0.0f, 310.0f), 0.0f);
    EXPECT_FLOAT_EQ(gui::fill_width(300.0f, std::nanf(""), 310.0f), 0.0f);
    EXPECT_FLOAT_EQ(gui::fill_width(300.0f, std::numeric_limits<float>::infinity(), 310.0f),
                    310.0f);
}

TEST(GuiGpu, PrefersDiscreteThenUnknownThenIntegratedThenVirtualThenSoftware) {
    const std::vector<VkPhysicalDeviceType> preference = {
        VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, VK_PHYSICAL_DEVICE_TYPE_OTHER,
        VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU,
        VK_PHYSICAL_DEVICE_TYPE_CPU};
    // A lower rank is preferred. Comparing neighbours with a strict less-than is enough to fix the
    // whole order and rules out ties.
    for (std::size_t i = 1; i < preference.size(); ++i) {
        EXPECT_LT(gui::adapter_rank(preference[i - 1]), gui::adapter_rank(preference[i]))
            << "type " << preference[i - 1] << " before " << preference[i];
    }
}

TEST(GuiGpu, PresentsByMailboxWhereOfferedElseFirstInFirstOut) {
    EXPECT_EQ(gui::choose_present_mode({VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR}),
              VK_PRESENT_MODE_MAILBOX_KHR);
    // Immediate mode is passed over even when it is listed first. FIFO is also the answer to an
    // empty list, as Vulkan requires it of every surface that can present.
    EXPECT_EQ(gui::choose_present_mode({VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_FIFO_KHR}),
              VK_PRESENT_MODE_FIFO_KHR);
    EXPECT_EQ(gui::choose_present_mode({}), VK_PRESENT_MODE_FIFO_KHR);
}

TEST(GuiPacing, FramesFollowTheDisplaysRefreshAnd60HzWhenItReportsNone) {
    using std::chrono::nanoseconds;
    struct Case {
        const char* label;
        int hertz;
        nanoseconds expected;
    };
    // The interval is a second divided by the rate, cut to whole nanoseconds: 1,000,000,000 / 144
    // gives 6,944,444. Zero and negative rates must be replaced before the division.
    const std::vector<Case> cases = {
        {"60 Hz", 60, nanoseconds(16'666'666)},
        {"144 Hz", 144, nanoseconds(6'944'444)},
        {"30 Hz", 30, nanoseconds(33'333'333)},
        {"no rate reported", 0, nanoseconds(16'666'666)},
        {"nonsense rate", -75, nanoseconds(16'666'666)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gui::refresh_interval(c.hertz), c.expected) << c.label;
    }
}

TEST(GuiPacing, WaitsWholeMillisecondsNeverEndingBeforeTheFrameIsDue) {
    using namespace std::chrono_literals;
    // A fixed time instead of a clock reading keeps the differences exact.
    const std::chrono::steady_clock::time_point now{10s};
    struct Case {
        const char* label;
        std::chrono::nanoseconds until_due;
        int expected;
    };
    // Waits round up, so 16.666666 ms becomes 17 and a single nanosecond becomes 1; rounding down
    // would wake the caller too early. Thirty days are 2,592,000,000 ms, above the 2,147,483,647 a
    // 32-bit int holds, so the result is capped instead of wrapping.
    const std::vector<Case> cases = {
        {"a whole refresh ahead", 16'666'666ns, 17},
        {"exactly 5 ms ahead", 5ms, 5},
        {"a nanosecond ahead", 1ns, 1},
        {"due now", 0ns, 0},
        {"overdue", -3ms, 0},
        {"30 days, more milliseconds than an int holds", std::chrono::hours(24 * 30),
         std::numeric_limits<int>::max()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gui::wait_milliseconds(now, now + c.until_due), c.expected) << c.label;
    }
}

}  // namespace
