#pragma once

#include <cstddef>
#include <vector>

#include "gui/renderer.hpp"

struct ImDrawData;

namespace gui {

// Everything the renderer draws a frame from, besides the textures' pixels: the screen
// description and ImGui's triangle lists with their clip rectangles and textures, copied byte
// for byte. Two frames with equal contents, drawn with the same texture pixels into an intact
// image, have the same pixels.
class FrameContents {
  public:
    // Takes the contents of the frame ImGui has just ended, in place of the ones held.
    void capture(const ImDrawData& data, ScreenDescription screen);

    friend bool operator==(const FrameContents&, const FrameContents&) = default;
    void swap(FrameContents& other) noexcept { bytes_.swap(other.bytes_); }

  private:
    std::vector<std::byte> bytes_;  // kept from frame to frame, so capturing seldom allocates
};

}  // namespace gui
