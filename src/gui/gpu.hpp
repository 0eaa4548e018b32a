#pragma once

#include <volk.h>

#include <cstdint>
#include <memory>

struct SDL_Window;

namespace gui {

// The Vulkan objects that draw into the window: the instance (kept because the surface and the
// device need it alive), the surface of the window, the chosen physical device, the device and
// one queue that can both draw and present. Released in reverse order.
struct Gpu {
    VkInstance instance = VK_NULL_HANDLE;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    VkPhysicalDevice adapter = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    std::uint32_t queue_family = 0;
    VkQueue queue = VK_NULL_HANDLE;

    Gpu() = default;
    Gpu(const Gpu&) = delete;
    Gpu& operator=(const Gpu&) = delete;
    ~Gpu();
};

// Preference among devices, lower first: discrete, a type the driver does not report,
// integrated, virtual, then software (CPU) devices.
int adapter_rank(VkPhysicalDeviceType type);

// Finds a device that can present to the window and opens it. Gives nothing when there is no
// Vulkan driver, no device, no device that can present to this window, or the device cannot
// be opened: the caller then runs without a window. The Vulkan loader must already be loaded
// through SDL (SDL_Vulkan_LoadLibrary).
std::unique_ptr<Gpu> initialize_gpu(SDL_Window* window);

}  // namespace gui
