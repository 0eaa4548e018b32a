#pragma once

#include <SDL.h>

#include <cstdint>

#include "gui/logo.hpp"
#include "gui/renderer.hpp"

struct ImFont;
struct ImDrawData;

namespace gui {

// The two text styles of the view.
struct ViewFonts {
    ImFont* body = nullptr;     // 14 points
    ImFont* heading = nullptr;  // 20 points
};

// ImGui's context with its SDL2 input glue: window events in, UI frames out. Text is the
// embedded font rasterised by FreeType at the window's scale, so it stays sharp when one point
// is more than one pixel. Colours: ImGui's light preset with the panel (220, 220, 220) and the
// text (70, 70, 70).
class Glue {
  public:
    Glue(SDL_Window* window, float scale);
    ~Glue();
    Glue(const Glue&) = delete;
    Glue& operator=(const Glue&) = delete;

    // Hands one window event to ImGui (pointer, keys, text, focus).
    void handle(const SDL_Event& event);

    // Rebuilds the glyphs when the scale changed since they were made; true when it did, and
    // glyph_image() then holds new pixels.
    bool prepare_fonts(float scale);
    // The glyph atlas as premultiplied white with the glyphs' coverage.
    Image glyph_image() const;
    void set_glyph_texture(std::uintptr_t handle);

    // Starts a UI frame at `seconds` since the loop began, on a screen of the given pixels
    // and scale.
    void begin_frame(double seconds, ScreenDescription screen);
    // Ends the frame and gives its triangle lists.
    const ImDrawData& end_frame();

    ViewFonts fonts() const { return fonts_; }

  private:
    void build_fonts(float scale);

    ViewFonts fonts_;
    float font_scale_ = 0.0f;
    double last_time_ = 0.0;
};

}  // namespace gui
