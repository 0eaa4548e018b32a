#pragma once

#include <volk.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace gui {

struct Gpu;

// Picks mailbox presentation where the surface offers it, else first-in-first-out (which
// every surface offers).
VkPresentModeKHR choose_present_mode(const std::vector<VkPresentModeKHR>& offered);

// The window's chain of images in 8-bit BGRA with sRGB encoding, with a view, a framebuffer and
// a "rendering done" semaphore per image.
class Swapchain {
  public:
    static constexpr VkFormat kFormat = VK_FORMAT_B8G8R8A8_SRGB;

    Swapchain(const Gpu& gpu, VkRenderPass render_pass) : gpu_(gpu), render_pass_(render_pass) {}
    ~Swapchain();
    Swapchain(const Swapchain&) = delete;
    Swapchain& operator=(const Swapchain&) = delete;

    // (Re)creates the chain for `surface` at `width` x `height` pixels (the surface's own
    // extent wins where it fixes one).
    [[nodiscard]] std::expected<void, std::string> create(VkSurfaceKHR surface, std::uint32_t width,
                                                          std::uint32_t height);
    // Drops the chain (before its surface is replaced).
    void destroy();

    VkSwapchainKHR handle() const { return swapchain_; }
    VkExtent2D extent() const { return extent_; }
    VkFramebuffer framebuffer(std::uint32_t image) const { return framebuffers_[image]; }
    VkSemaphore rendered(std::uint32_t image) const { return rendered_[image]; }

  private:
    // The steps of create(): the chain itself, in place of the old one, then a view, a
    // framebuffer and a semaphore for each of its images.
    [[nodiscard]] std::expected<void, std::string> replace_chain(
        VkSurfaceKHR surface, const VkSurfaceCapabilitiesKHR& capabilities, VkExtent2D extent);
    [[nodiscard]] std::expected<void, std::string> create_image_targets();
    void destroy_images();

    const Gpu& gpu_;
    VkRenderPass render_pass_;
    VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
    VkExtent2D extent_{};
    std::vector<VkImageView> views_;
    std::vector<VkFramebuffer> framebuffers_;
    std::vector<VkSemaphore> rendered_;
};

}  // namespace gui
