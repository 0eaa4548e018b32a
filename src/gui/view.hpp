#pragma once

#include <chrono>

#include "app/application.hpp"
#include "gui/glue.hpp"

namespace gui {

// The progress view, laid out inside the current ImGui window: the logo at 280 x 280 points, a
// blank line, then by the state a heading, the download bar with its percent, or the three
// install boxes. Reads the logo and then the state, each under its own read lock, never both.
// Gives how long it held the state's lock (the frame benchmark reports it).
std::chrono::nanoseconds progress_view(const app::Application& application, const ViewFonts& fonts);

// The whole window: a panel filling the screen (panel colour, 8-point margins, square corners,
// no outline) with the progress view inside.
std::chrono::nanoseconds central_panel(const app::Application& application, const ViewFonts& fonts);

}  // namespace gui
