/*
 * Builds the chain of images that a window surface presents, and the objects needed to draw into
 * each image. create() first checks the surface, then replace_chain() swaps the old chain for a
 * new one, and create_image_targets() fills views_, framebuffers_ and rendered_, which share one
 * index: the image's number in the chain. Both create() and destroy() wait for the device to go
 * idle first, because submitted work may still use the handles about to be destroyed. If a step
 * fails after the old chain has gone, whatever was made stays in the members until the next
 * successful pass through replace_chain() or destroy() removes it.
 */
#include "gui/swapchain.hpp"

#include <algorithm>

#include "gui/gpu.hpp"
#include "gui/vulkan_failure.hpp"

namespace gui {
namespace {

bool offers_format(VkPhysicalDevice adapter, VkSurfaceKHR surface) {
    std::uint32_t count = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(adapter, surface, &count, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(count);
    vkGetPhysicalDeviceSurfaceFormatsKHR(adapter, surface, &count, formats.data());
    // Format and colour space must match as a pair, since replace_chain() asks for exactly this
    // pair. An empty list gives false.
    return std::any_of(formats.begin(), formats.end(), [](const auto& format) {
        return format.format == Swapchain::kFormat &&
               format.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    });
}

// An empty list does no harm: choose_present_mode() then falls back to first-in-first-out.
std::vector<VkPresentModeKHR> present_modes(VkPhysicalDevice adapter, VkSurfaceKHR surface) {
    std::uint32_t count = 0;
    vkGetPhysicalDeviceSurfacePresentModesKHR(adapter, surface, &count, nullptr);
    std::vector<VkPresentModeKHR> modes(count);
    vkGetPhysicalDeviceSurfacePresentModesKHR(adapter, surface, &count, modes.data());
    return modes;
}

}  // namespace

VkPresentModeKHR choose_present_mode(const std::vector<VkPresentModeKHR>& offered) {
    // Mailbox lets a newer image take the place of one still queued, so drawing is not held to the
    // screen's refresh, yet nothing tears.
    if (std::find(offered.begin(), offered.end(), VK_PRESENT_MODE_MAILBOX_KHR) != offered.end()) {
        return VK_PRESENT_MODE_MAILBOX_KHR;
    }
    return VK_PRESENT_MODE_FIFO_KHR;
}

Swapchain::~Swapchain() {
    destroy();
}

// Needs an idle device. Framebuffers go before the views they refer to, and the cleared vectors
// make a repeated call do nothing. The images themselves belong to the swapchain and go with it.
void Swapchain::destroy_images() {
    for (VkFramebuffer framebuffer : framebuffers_) {
        vkDestroyFramebuffer(gpu_.device, framebuffer, nullptr);
    }
    for (VkImageView view : views_)
        vkDestroyImageView(gpu_.device, view, nullptr);
    for (VkSemaphore semaphore : rendered_)
        vkDestroySemaphore(gpu_.device, semaphore, nullptr);
    framebuffers_.clear();
    views_.clear();
    rendered_.clear();
}

// May run twice, as when the destructor follows an explicit call: the vectors are then empty and
// the handle is null, which Vulkan's destroy calls ignore.
void Swapchain::destroy() {
    vkDeviceWaitIdle(gpu_.device);
    destroy_images();
    vkDestroySwapchainKHR(gpu_.device, swapchain_, nullptr);
    swapchain_ = VK_NULL_HANDLE;
}

std::expected<void, std::string> Swapchain::create(VkSurfaceKHR surface, std::uint32_t width,
                                                   std::uint32_t height) {
    vkDeviceWaitIdle(gpu_.device);
    VkSurfaceCapabilitiesKHR capabilities{};
    if (auto r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(gpu_.adapter, surface, &capabilities);
        r != VK_SUCCESS) {
        return std::unexpected(vulkan_failure("vkGetPhysicalDeviceSurfaceCapabilitiesKHR", r));
    }
    // Tested before the old chain is touched, so a refusal here leaves that chain and its targets
    // in place.
    if (!offers_format(gpu_.adapter, surface))
        return std::unexpected(std::string("surface does not offer BGRA8 sRGB"));
    VkExtent2D extent{width, height};
    // A width of UINT32_MAX means that the surface takes its size from the chain. Asked for 800 x
    // 600, a surface fixed at 1024 x 768 gets 1024 x 768.
    if (capabilities.currentExtent.width != UINT32_MAX)
        extent = capabilities.currentExtent;
    if (auto replaced = replace_chain(surface, capabilities, extent); !replaced)
        return replaced;
    return create_image_targets();
}

std::expected<void, std::string> Swapchain::replace_chain(
    VkSurfaceKHR surface, const VkSurfaceCapabilitiesKHR& capabilities, VkExtent2D extent) {
    const VkDevice device = gpu_.device;
    // One image more than the least, so that drawing need not wait for the screen to give one
    // back.
    std::uint32_t images = capabilities.minImageCount + 1;
    // A maximum of 0 means no limit. With a minimum of 2, a maximum of 0 or 8 gives 3 images, and
    // a maximum of 2 gives 2.
    if (capabilities.maxImageCount != 0)
        images = std::min(images, capabilities.maxImageCount);
    VkSwapchainCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    info.surface = surface;
    info.minImageCount = images;
    info.imageFormat = kFormat;
    info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = capabilities.currentTransform;
    info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    // Opaque makes the compositor ignore the alpha in the images; inherit leaves that choice to
    // the window system.
    if ((capabilities.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR) == 0) {
        info.compositeAlpha = VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
    }
    info.presentMode = choose_present_mode(present_modes(gpu_.adapter, surface));
    info.clipped = VK_TRUE;
    // Handing over the old chain lets the driver reuse its resources. It is retired by the call
    // even when creation fails, so it is destroyed below before the result is looked at. On the
    // first call it is null.
    info.oldSwapchain = swapchain_;
    VkSwapchainKHR created = VK_NULL_HANDLE;
    const VkResult result = vkCreateSwapchainKHR(device, &info, nullptr, &created);
    destroy_images();
    vkDestroySwapchainKHR(device, swapchain_, nullptr);
    swapchain_ = VK_NULL_HANDLE;
    if (result != VK_SUCCESS)
        return std::unexpected(vulkan_failure("vkCreateSwapchainKHR", result));
    swapchain_ = created;
    // Set only once the new chain exists; create_image_targets() sizes the framebuffers by it.
    extent_ = extent;
    return {};
}

std::expected<void, std::string> Swapchain::create_image_targets() {
    const VkDevice device = gpu_.device;
    std::uint32_t count = 0;
    // The driver may make more images than the minimum asked for, so the real count is queried.
    vkGetSwapchainImagesKHR(device, swapchain_, &count, nullptr);
    std::vector<VkImage> chain(count);
    vkGetSwapchainImagesKHR(device, swapchain_, &count, chain.data());
    // This order is the numbering that image acquisition uses, so each pass must add exactly one
    // entry to each vector.
    for (VkImage image : chain) {
        VkImageViewCreateInfo view{};
        view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        view.image = image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = kFormat;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageView image_view = VK_NULL_HANDLE;
        if (auto r = vkCreateImageView(device, &view, nullptr, &image_view); r != VK_SUCCESS) {
            return std::unexpected(vulkan_failure("vkCreateImageView", r));
        }
        // Stored as soon as it is made, so that destroy_images() finds it even if a later step in
        // this pass fails.
        views_.push_back(image_view);
        VkFramebufferCreateInfo framebuffer{};
        framebuffer.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
        framebuffer.renderPass = render_pass_;
        framebuffer.attachmentCount = 1;
        framebuffer.pAttachments = &image_view;
        framebuffer.width = extent_.width;
        framebuffer.height = extent_.height;
        framebuffer.layers = 1;
        VkFramebuffer made = VK_NULL_HANDLE;
        if (auto r = vkCreateFramebuffer(device, &framebuffer, nullptr, &made); r != VK_SUCCESS) {
            return std::unexpected(vulkan_failure("vkCreateFramebuffer", r));
        }
        framebuffers_.push_back(made);
        // One per image, not per frame: presentation does not tell when it is done with a
        // semaphore, and only acquiring the same image again shows that it can be reused.
        VkSemaphoreCreateInfo semaphore{};
        semaphore.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        VkSemaphore rendered = VK_NULL_HANDLE;
        if (auto r = vkCreateSemaphore(device, &semaphore, nullptr, &rendered); r != VK_SUCCESS) {
            return std::unexpected(vulkan_failure("vkCreateSemaphore", r));
        }
        rendered_.push_back(rendered);
    }
    return {};
}

}  // namespace gui
