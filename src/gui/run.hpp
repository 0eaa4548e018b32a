#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "app/application.hpp"

namespace gui {

// What the window loop has done so far, for a watcher on another thread (the frame benchmark,
// the window tests). The program itself passes none.
struct LoopCounters {
    std::atomic<std::uint64_t> frames_laid_out = 0;  // frames of the view laid out
    std::atomic<std::uint64_t> frames_drawn = 0;     // of those, drawn and presented
    // The least time between two frames: the refresh interval of the window's display.
    std::atomic<std::int64_t> frame_interval_ns = 0;
    // Requests to close the window (a window manager's close button or shortcut) that reached
    // the loop and were handled, which changes nothing.
    std::atomic<std::uint64_t> close_requests = 0;
};

// Takes the main thread: shows the progress window (or, with no display or GPU, runs without
// one), publishes Ready, and loops until the update run sets `finished`. Returns once the window
// and everything drawing into it have been released. `counters`, when given, must outlive the
// call.
void run(std::shared_ptr<app::Application> application, LoopCounters* counters = nullptr);

}  // namespace gui
