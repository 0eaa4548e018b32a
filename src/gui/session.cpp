#include "gui/session.hpp"

#include <SDL_vulkan.h>

#include <cstdlib>
#include <expected>
#include <string_view>

#include "app/fatal.hpp"
#include "gui/embedded.hpp"
#include "gui/placement.hpp"
#include "gui/view.hpp"

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds only: SDL's video start-up connects to D-Bus, and libdbus keeps a read
// buffer that nothing frees, whether or not a window ever opens. Every run of the program
// would report it; the program's own allocations are still checked.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}
#endif

namespace gui {
namespace {

// An acquire that waits longer gives up, so the loop keeps seeing `finished` even when the
// window system holds back images (an unmapped window, for one).
constexpr std::uint64_t kAcquireTimeoutNs = 100'000'000;

// The primary monitor's place and size; SDL lists the primary display first.
std::optional<Monitor> primary_monitor() {
    SDL_Rect bounds{};
    if (SDL_GetDisplayBounds(0, &bounds) != 0)
        return std::nullopt;
    return Monitor{bounds.x, bounds.y, static_cast<std::uint32_t>(bounds.w),
                   static_cast<std::uint32_t>(bounds.h)};
}

bool display_named(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && value[0] != '\0';
}

}  // namespace

std::unique_ptr<WindowSession> WindowSession::open() {
    // Ctrl+C and kill end the program as usual; SDL would turn them into ignored quit events.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // With neither an X11 nor a Wayland display named there is nothing to connect to: do not
    // start the video layer at all (it would only probe, print and fall back to drawing nowhere).
    if (!display_named("DISPLAY") && !display_named("WAYLAND_DISPLAY"))
        return nullptr;
    std::unique_ptr<WindowSession> session(new WindowSession);
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
        return nullptr;
    session->video_ = true;
    // Without a display SDL falls back to drivers that draw nowhere.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver == nullptr ||
        (std::string_view(driver) != "x11" && std::string_view(driver) != "wayland")) {
        return nullptr;
    }
    if (SDL_Vulkan_LoadLibrary(nullptr) != 0)
        return nullptr;  // no Vulkan loader
    session->vulkan_library_ = true;

    // Wayland names no primary monitor and places windows itself: let it centre the window.
    int x = static_cast<int>(SDL_WINDOWPOS_CENTERED);
    int y = static_cast<int>(SDL_WINDOWPOS_CENTERED);
    if (std::string_view(driver) == "x11") {
        if (const auto monitor = primary_monitor()) {
            const WindowPosition position = centred_position(*monitor);
            x = position.x;
            y = position.y;
        }
    }
    session->window_ = SDL_CreateWindow(
        nullptr, x, y, static_cast<int>(kWindowWidth), static_cast<int>(kWindowHeight),
        SDL_WINDOW_VULKAN | SDL_WINDOW_HIDDEN | SDL_WINDOW_BORDERLESS);
    if (session->window_ == nullptr) {
        app::fatal(std::string("Failed to create the window: ") + SDL_GetError());
    }
    int width = 0;
    int height = 0;
    SDL_Vulkan_GetDrawableSize(session->window_, &width, &height);
    session->frame_width_ = static_cast<std::uint32_t>(width);
    session->frame_height_ = static_cast<std::uint32_t>(height);

    session->gpu_ = initialize_gpu(session->window_);
    if (!session->gpu_)
        return nullptr;
    return session;
}

WindowSession::~WindowSession() {
    if (gpu_ && gpu_->device != VK_NULL_HANDLE)
        vkDeviceWaitIdle(gpu_->device);
    glue_.reset();
    for (Slot& slot : slots_) {
        if (gpu_ == nullptr)
            break;
        vkDestroySemaphore(gpu_->device, slot.acquired, nullptr);
        vkDestroyFence(gpu_->device, slot.done, nullptr);
        vkDestroyCommandPool(gpu_->device, slot.pool, nullptr);
    }
    swapchain_.reset();
    renderer_.reset();
    gpu_.reset();
    if (window_ != nullptr)
        SDL_DestroyWindow(window_);
    if (vulkan_library_)
        SDL_Vulkan_UnloadLibrary();
    if (video_)
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    SDL_Quit();
}

app::TextureHandle WindowSession::show_and_set_up() {
    SDL_ShowWindow(window_);
    if ((SDL_GetWindowFlags(window_) & SDL_WINDOW_SHOWN) == 0) {
        app::fatal(std::string("Failed to show the window: ") + SDL_GetError());
    }

    auto logo = decode_png(embedded::logo_png());
    if (!logo)
        app::fatal("Failed to decode the logo: " + logo.error());

    auto renderer = Renderer::create(*gpu_, Swapchain::kFormat);
    if (!renderer)
        app::fatal("Failed to create the renderer: " + renderer.error());
    renderer_ = std::move(*renderer);
    swapchain_ = std::make_unique<Swapchain>(*gpu_, renderer_->render_pass());
    int width = 0;
    int height = 0;
    SDL_Vulkan_GetDrawableSize(window_, &width, &height);
    if (auto created = swapchain_->create(gpu_->surface, static_cast<std::uint32_t>(width),
                                          static_cast<std::uint32_t>(height));
        !created) {
        app::fatal("Failed to create the swap chain: " + created.error());
    }

    glue_ = std::make_unique<Glue>(window_, scale_factor());
    glyph_texture_ = renderer_->register_texture(glue_->glyph_image());
    glue_->set_glyph_texture(glyph_texture_);

    create_frame_slots();

    // The logo reaches the GPU with the first frame.
    return renderer_->register_texture(std::move(*logo));
}

void WindowSession::create_frame_slots() {
    for (Slot& slot : slots_) {
        VkCommandPoolCreateInfo pool{};
        pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pool.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
        pool.queueFamilyIndex = gpu_->queue_family;
        VkCommandBufferAllocateInfo commands{};
        commands.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        commands.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        commands.commandBufferCount = 1;
        VkFenceCreateInfo fence{};
        fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        VkSemaphoreCreateInfo semaphore{};
        semaphore.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        if (vkCreateCommandPool(gpu_->device, &pool, nullptr, &slot.pool) != VK_SUCCESS)
            app::fatal("Failed to create the frame's command buffers.");
        commands.commandPool = slot.pool;
        if (vkAllocateCommandBuffers(gpu_->device, &commands, &slot.commands) != VK_SUCCESS ||
            vkCreateFence(gpu_->device, &fence, nullptr, &slot.done) != VK_SUCCESS ||
            vkCreateSemaphore(gpu_->device, &semaphore, nullptr, &slot.acquired) != VK_SUCCESS) {
            app::fatal("Failed to create the frame's command buffers.");
        }
    }
}

void WindowSession::handle(const SDL_Event& event) {
    // The window system may have drawn over the window, or thrown its pixels away.
    if (event.type == SDL_WINDOWEVENT)
        screen_intact_ = false;
    glue_->handle(event);
}

float WindowSession::scale_factor() const {
    // Pixels per window unit: above 1 where the window system scales windows (Wayland).
    int width = 0;
    int height = 0;
    SDL_GetWindowSize(window_, &width, &height);
    int pixels_wide = 0;
    int pixels_high = 0;
    SDL_Vulkan_GetDrawableSize(window_, &pixels_wide, &pixels_high);
    if (width <= 0 || pixels_wide <= 0)
        return 1.0f;
    return static_cast<float>(pixels_wide) / static_cast<float>(width);
}

bool WindowSession::recover_swapchain() {
    if (surface_lost_) {
        swapchain_->destroy();
        vkDestroySurfaceKHR(gpu_->instance, gpu_->surface, nullptr);
        gpu_->surface = VK_NULL_HANDLE;
        if (!SDL_Vulkan_CreateSurface(window_, gpu_->instance, &gpu_->surface)) {
            gpu_->surface = VK_NULL_HANDLE;
            return false;
        }
        VkBool32 can_present = VK_FALSE;
        vkGetPhysicalDeviceSurfaceSupportKHR(gpu_->adapter, gpu_->queue_family, gpu_->surface,
                                             &can_present);
        if (!can_present)
            return false;
        surface_lost_ = false;
    }
    screen_intact_ = false;
    if (!swapchain_->create(gpu_->surface, frame_width_, frame_height_))
        return false;
    swapchain_stale_ = false;
    return true;
}

std::expected<std::uint32_t, FrameOutcome> WindowSession::acquire() {
    if ((surface_lost_ || swapchain_stale_) && !recover_swapchain())
        return std::unexpected(FrameOutcome::Skipped);
    std::uint32_t image = 0;
    const VkResult result =
        vkAcquireNextImageKHR(gpu_->device, swapchain_->handle(), kAcquireTimeoutNs,
                              slots_[slot_].acquired, VK_NULL_HANDLE, &image);
    switch (result) {
        case VK_SUCCESS:
            return image;
        case VK_SUBOPTIMAL_KHR:
            // The image is ours and its semaphore will be signalled: draw it, re-make after.
            swapchain_stale_ = true;
            return image;
        case VK_ERROR_OUT_OF_DATE_KHR:
            swapchain_stale_ = true;
            return std::unexpected(FrameOutcome::Skipped);
        case VK_ERROR_SURFACE_LOST_KHR:
            surface_lost_ = true;
            return std::unexpected(FrameOutcome::Skipped);
        case VK_ERROR_DEVICE_LOST:
            return std::unexpected(FrameOutcome::Broken);
        default:
            return std::unexpected(FrameOutcome::Skipped);  // time-out, not ready, out of memory
    }
}

FrameReport WindowSession::draw_frame(const app::Application& application, double seconds) {
    FrameReport report;
    // The slot's commands and buffers are free again once its last frame has finished.
    Slot& slot = slots_[slot_];
    if (vkWaitForFences(gpu_->device, 1, &slot.done, VK_TRUE, UINT64_MAX) != VK_SUCCESS) {
        report.outcome = FrameOutcome::Broken;
        return report;
    }
    const ScreenDescription screen{frame_width_, frame_height_, scale_factor()};
    const ImDrawData& meshes = lay_out(application, seconds, screen, report.state_lock_held);
    report.outcome = put_on_screen(meshes, screen);
    return report;
}

const ImDrawData& WindowSession::lay_out(const app::Application& application, double seconds,
                                         ScreenDescription screen,
                                         std::chrono::nanoseconds& state_lock_held) {
    // The atlas keeps its texture handle through a rebuild; only its pixels are new.
    if (glue_->prepare_fonts(screen.scale))
        renderer_->replace_texture(glyph_texture_, glue_->glyph_image());
    glue_->begin_frame(seconds, screen);
    state_lock_held = central_panel(application, glue_->fonts());
    return glue_->end_frame();
}

FrameOutcome WindowSession::put_on_screen(const ImDrawData& meshes, ScreenDescription screen) {
    // Drawing the same triangles again would give the pixels the window already shows: while
    // the state holds (an unpack, a stalled download), the GPU has nothing to do.
    laid_out_.capture(meshes, screen);
    // A texture that cannot reach the GPU would be missing from every frame after.
    const auto uploaded = renderer_->update_textures();
    if (!uploaded)
        return FrameOutcome::Broken;
    if (*uploaded)
        screen_intact_ = false;
    if (screen_intact_ && !swapchain_stale_ && !surface_lost_ && laid_out_ == shown_)
        return FrameOutcome::Unchanged;
    const auto image = acquire();
    if (!image)
        return image.error();
    if (!render(*image, meshes, screen))
        return FrameOutcome::Broken;
    return present(*image);
}

bool WindowSession::render(std::uint32_t image, const ImDrawData& meshes,
                           ScreenDescription screen) {
    Slot& slot = slots_[slot_];
    vkResetCommandPool(gpu_->device, slot.pool, 0);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (vkBeginCommandBuffer(slot.commands, &begin) != VK_SUCCESS)
        return false;
    VkClearValue white{};
    white.color = {{1.0f, 1.0f, 1.0f, 1.0f}};
    VkRenderPassBeginInfo pass{};
    pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    pass.renderPass = renderer_->render_pass();
    pass.framebuffer = swapchain_->framebuffer(image);
    pass.renderArea.extent = swapchain_->extent();
    pass.clearValueCount = 1;
    pass.pClearValues = &white;
    vkCmdBeginRenderPass(slot.commands, &pass, VK_SUBPASS_CONTENTS_INLINE);
    const auto drawn = renderer_->draw(slot.commands, slot_, meshes, screen);
    vkCmdEndRenderPass(slot.commands);
    if (!drawn || vkEndCommandBuffer(slot.commands) != VK_SUCCESS)
        return false;

    // The drawing waits for the image to be acquired; presenting waits for the drawing.
    const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    const VkSemaphore rendered = swapchain_->rendered(image);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &slot.acquired;
    submit.pWaitDstStageMask = &wait_stage;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &slot.commands;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &rendered;
    vkResetFences(gpu_->device, 1, &slot.done);
    return vkQueueSubmit(gpu_->queue, 1, &submit, slot.done) == VK_SUCCESS;
}

FrameOutcome WindowSession::present(std::uint32_t image) {
    const VkSemaphore rendered = swapchain_->rendered(image);
    const VkSwapchainKHR chain = swapchain_->handle();
    VkPresentInfoKHR present{};
    present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &rendered;
    present.swapchainCount = 1;
    present.pSwapchains = &chain;
    present.pImageIndices = &image;
    switch (vkQueuePresentKHR(gpu_->queue, &present)) {
        case VK_SUCCESS:
            shown_.swap(laid_out_);
            screen_intact_ = true;
            break;
        case VK_SUBOPTIMAL_KHR:
        case VK_ERROR_OUT_OF_DATE_KHR:
            swapchain_stale_ = true;
            break;
        case VK_ERROR_SURFACE_LOST_KHR:
            surface_lost_ = true;
            break;
        case VK_ERROR_DEVICE_LOST:
            return FrameOutcome::Broken;
        default:
            break;
    }
    // The frame was submitted, so its slot is in use whether or not the screen shows it: the
    // next frame takes the other one.
    slot_ = (slot_ + 1) % slots_.size();
    return FrameOutcome::Drawn;
}

}  // namespace gui
