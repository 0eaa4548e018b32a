#pragma once

#include <SDL.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>

#include "app/application.hpp"
#include "gui/frame_contents.hpp"
#include "gui/glue.hpp"
#include "gui/gpu.hpp"
#include "gui/renderer.hpp"
#include "gui/swapchain.hpp"

namespace gui {

// What became of one redraw.
enum class FrameOutcome {
    Drawn,      // drawn and presented
    Unchanged,  // the same as the frame on screen: nothing drawn, nothing presented
    Skipped,    // no image could be had this time (the chain is re-made when it went stale)
    Broken,     // the window cannot draw any more: the device failed, or a texture or the
                // frame's commands could not be handed to it
};

struct FrameReport {
    FrameOutcome outcome = FrameOutcome::Skipped;
    std::chrono::nanoseconds state_lock_held{0};  // how long the view held the state's lock
};

// The window and everything that draws into it, on the main thread: SDL's video, the hidden
// window at its centred place, the Vulkan device, and after show_and_set_up() the swap chain,
// the UI glue, the renderer and the logo texture. Released in reverse order.
class WindowSession {
  public:
    // Opens SDL's video, creates the hidden, borderless 320 x 400 window centred on the primary
    // monitor and finds a GPU for it. Gives nothing when there is no display, no Vulkan loader
    // or driver, or no device that can present: the caller then runs without a window. A window
    // refused while a display and Vulkan are there is a fatal stop.
    static std::unique_ptr<WindowSession> open();
    ~WindowSession();
    WindowSession(const WindowSession&) = delete;
    WindowSession& operator=(const WindowSession&) = delete;

    // Shows the window and sets up the drawing: decodes the logo, makes the swap chain, the
    // glue and the renderer, and registers the logo. Gives the logo's texture handle. Any
    // failure here is a fatal stop (before Ready is published).
    app::TextureHandle show_and_set_up();

    // Hands one window event to the UI glue. Close requests and resizes are not acted on. Any
    // window event (exposed, shown, moved...) makes the next frame be drawn in full.
    void handle(const SDL_Event& event);

    // Lays out one frame of the progress view, `seconds` after the loop began, and draws and
    // presents it, unless it would give the same pixels as the frame on screen.
    FrameReport draw_frame(const app::Application& application, double seconds);

    SDL_Window* window() const { return window_; }

  private:
    struct Slot {
        VkCommandPool pool = VK_NULL_HANDLE;
        VkCommandBuffer commands = VK_NULL_HANDLE;
        VkFence done = VK_NULL_HANDLE;
        VkSemaphore acquired = VK_NULL_HANDLE;
    };

    WindowSession() = default;
    void create_frame_slots();
    float scale_factor() const;

    // The steps of a frame, in order. lay_out() gives ImGui's meshes of the view and how long
    // it held the state's lock; put_on_screen() draws and presents them unless the screen shows
    // them already: acquire() gives the swap chain's next image (or the outcome of a frame that
    // cannot have one), re-making a stale chain first; render() records the drawing into it and
    // submits it; present() hands the image to the screen.
    const ImDrawData& lay_out(const app::Application& application, double seconds,
                              ScreenDescription screen, std::chrono::nanoseconds& state_lock_held);
    FrameOutcome put_on_screen(const ImDrawData& meshes, ScreenDescription screen);
    [[nodiscard]] std::expected<std::uint32_t, FrameOutcome> acquire();
    bool recover_swapchain();
    bool render(std::uint32_t image, const ImDrawData& meshes, ScreenDescription screen);
    FrameOutcome present(std::uint32_t image);

    bool video_ = false;
    bool vulkan_library_ = false;
    SDL_Window* window_ = nullptr;
    std::uint32_t frame_width_ = 0;
    std::uint32_t frame_height_ = 0;
    std::unique_ptr<Gpu> gpu_;
    std::unique_ptr<Renderer> renderer_;
    std::unique_ptr<Swapchain> swapchain_;
    std::unique_ptr<Glue> glue_;
    std::array<Slot, Renderer::kFramesInFlight> slots_{};
    std::size_t slot_ = 0;
    bool swapchain_stale_ = false;
    bool surface_lost_ = false;
    // What the window shows was presented from `shown_`, with the textures as they are now;
    // false until a frame has been presented, and again after anything that may have spoilt
    // the picture on screen (a window event, new texture pixels, a re-made chain).
    bool screen_intact_ = false;
    FrameContents shown_;
    FrameContents laid_out_;
    std::uintptr_t glyph_texture_ = 0;
};

}  // namespace gui
