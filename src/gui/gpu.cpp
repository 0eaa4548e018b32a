/*
 * Sets up Vulkan for one window, from the loader's entry point to an open device with a queue. The
 * order is fixed: global functions, instance, instance functions, surface, adapter, device, device
 * functions, since each step calls functions or uses handles that the ones before it provided.
 * Everything made is stored in the Gpu object at once, so an early return releases just what
 * exists. Failures are reported as an empty result without a reason.
 */
#include "gui/gpu.hpp"

#include <SDL.h>
#include <SDL_vulkan.h>

#include <optional>
#include <string_view>
#include <vector>

namespace gui {
namespace {

// A queue family of `adapter` that can draw and present to `surface`.
std::optional<std::uint32_t> drawing_queue_family(VkPhysicalDevice adapter, VkSurfaceKHR surface) {
    std::uint32_t count = 0;
    // The first call only asks for the count; the second fills the vector sized from it.
    vkGetPhysicalDeviceQueueFamilyProperties(adapter, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(adapter, &count, families.data());
    for (std::uint32_t i = 0; i < count; ++i) {
        // One family must do both jobs, because the device is opened with a single queue. A family
        // that only presents, or only draws, is passed over.
        if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) == 0)
            continue;
        VkBool32 can_present = VK_FALSE;
        // A failed query counts as "cannot present", so the search goes on with the next family.
        if (vkGetPhysicalDeviceSurfaceSupportKHR(adapter, i, surface, &can_present) != VK_SUCCESS) {
            continue;
        }
        if (can_present)
            return i;
    }
    return std::nullopt;
}

bool has_swapchain_extension(VkPhysicalDevice adapter) {
    std::uint32_t count = 0;
    if (vkEnumerateDeviceExtensionProperties(adapter, nullptr, &count, nullptr) != VK_SUCCESS) {
        return false;
    }
    std::vector<VkExtensionProperties> extensions(count);
    vkEnumerateDeviceExtensionProperties(adapter, nullptr, &count, extensions.data());
    for (const auto& extension : extensions) {
        // Wrapping the name in a string_view compares characters; two plain char pointers would
        // compare addresses.
        if (std::string_view(extension.extensionName) == VK_KHR_SWAPCHAIN_EXTENSION_NAME) {
            return true;
        }
    }
    return false;
}

VkInstance create_instance(SDL_Window* window) {
    unsigned int count = 0;
    // The surface extensions depend on the window system, so SDL is asked for them, first for
    // their number and then for their names.
    if (!SDL_Vulkan_GetInstanceExtensions(window, &count, nullptr))
        return VK_NULL_HANDLE;
    std::vector<const char*> extensions(count);
    if (!SDL_Vulkan_GetInstanceExtensions(window, &count, extensions.data())) {
        return VK_NULL_HANDLE;
    }
    VkApplicationInfo application{};
    application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    application.pApplicationName = "korvane-updater";
    application.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &application;
    info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    VkInstance instance = VK_NULL_HANDLE;
    // No driver installed gives VK_ERROR_INCOMPATIBLE_DRIVER: that is "no GPU", like any other
    // refusal here.
    if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return instance;
}

// A device that can draw into the window, and its queue family that does it.
struct Adapter {
    VkPhysicalDevice adapter = VK_NULL_HANDLE;
    std::uint32_t queue_family = 0;
};

// The best-ranked device (adapter_rank) that has swap chains and a queue that can draw and
// present to `surface`; the first listed among equals.
std::optional<Adapter> choose_adapter(VkInstance instance, VkSurfaceKHR surface) {
    std::uint32_t count = 0;
    if (vkEnumeratePhysicalDevices(instance, &count, nullptr) != VK_SUCCESS)
        return std::nullopt;
    std::vector<VkPhysicalDevice> adapters(count);
    // Only negative results are errors. VK_INCOMPLETE is positive and still leaves usable handles
    // in the vector, and the resize below trims it to the number written.
    if (vkEnumeratePhysicalDevices(instance, &count, adapters.data()) < 0)
        return std::nullopt;
    adapters.resize(count);

    std::optional<Adapter> best;
    int best_rank = 0;
    for (VkPhysicalDevice adapter : adapters) {
        if (!has_swapchain_extension(adapter))
            continue;
        const auto family = drawing_queue_family(adapter, surface);
        if (!family)
            continue;
        VkPhysicalDeviceProperties properties{};
        vkGetPhysicalDeviceProperties(adapter, &properties);
        const int rank = adapter_rank(properties.deviceType);
        // The strict comparison keeps the earlier of two equals. With an integrated device (2)
        // listed before two discrete ones (0), the first discrete one replaces it and the second
        // does not.
        if (!best || rank < best_rank) {
            best = Adapter{adapter, *family};
            best_rank = rank;
        }
    }
    return best;
}

// Opens the chosen adapter with swap chains and one queue of its family, and loads the
// device's functions.
bool open_device(Gpu& gpu) {
    // Vulkan requires a priority for each queue; with a single queue its value has nothing to
    // compete with. The variable must outlive vkCreateDevice, which reads it through the pointer.
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{};
    queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue.queueFamilyIndex = gpu.queue_family;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    const char* extension = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
    VkDeviceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue;
    info.enabledExtensionCount = 1;
    info.ppEnabledExtensionNames = &extension;
    if (vkCreateDevice(gpu.adapter, &info, nullptr, &gpu.device) != VK_SUCCESS) {
        // The handle is set to null so that the destructor does not wait on or destroy a device
        // that was never made.
        gpu.device = VK_NULL_HANDLE;
        return false;
    }
    // volk keeps its function pointers in globals, so after this call the device functions belong
    // to this one device. They have to be loaded before the queue is fetched.
    volkLoadDevice(gpu.device);
    vkGetDeviceQueue(gpu.device, gpu.queue_family, 0, &gpu.queue);
    return true;
}

}  // namespace

Gpu::~Gpu() {
    if (device != VK_NULL_HANDLE) {
        // A device must not be destroyed while its queue still has work. The device goes before
        // the surface, and the instance goes last because both were made from it. Objects made
        // from the device by other code must already be gone.
        vkDeviceWaitIdle(device);
        vkDestroyDevice(device, nullptr);
    }
    if (surface != VK_NULL_HANDLE)
        vkDestroySurfaceKHR(instance, surface, nullptr);
    if (instance != VK_NULL_HANDLE)
        vkDestroyInstance(instance, nullptr);
}

int adapter_rank(VkPhysicalDeviceType type) {
    switch (type) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
            return 0;
        case VK_PHYSICAL_DEVICE_TYPE_OTHER:
            return 1;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
            return 2;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
            return 3;
        case VK_PHYSICAL_DEVICE_TYPE_CPU:
            return 4;
        default:
            // The result equals that of VK_PHYSICAL_DEVICE_TYPE_OTHER, which puts an unknown type
            // ahead of integrated devices.
            return 1;  // a type this program does not know counts as unreported
    }
}

std::unique_ptr<Gpu> initialize_gpu(SDL_Window* window) {
    auto get_instance_proc_addr =
        reinterpret_cast<PFN_vkGetInstanceProcAddr>(SDL_Vulkan_GetVkGetInstanceProcAddr());
    if (get_instance_proc_addr == nullptr)
        return nullptr;
    // This loads the functions that need no instance, vkCreateInstance among them, through the
    // same loader SDL uses.
    volkInitializeCustom(get_instance_proc_addr);

    auto gpu = std::make_unique<Gpu>();
    gpu->instance = create_instance(window);
    if (gpu->instance == VK_NULL_HANDLE)
        return nullptr;
    // Device functions are left out here; open_device loads them once the device exists.
    volkLoadInstanceOnly(gpu->instance);

    // The surface comes before the choice of adapter, because whether a queue can present is asked
    // for a particular surface.
    if (!SDL_Vulkan_CreateSurface(window, gpu->instance, &gpu->surface))
        return nullptr;
    const auto chosen = choose_adapter(gpu->instance, gpu->surface);
    if (!chosen)
        return nullptr;
    gpu->adapter = chosen->adapter;
    gpu->queue_family = chosen->queue_family;
    if (!open_device(*gpu))
        return nullptr;
    return gpu;
}

}  // namespace gui
