// A Vulkan layer for the window tests that loses the device on request. Once the file named by
// $KORVANE_LOSE_DEVICE_WHEN exists, every call through which a driver reports a lost device
// (vkWaitForFences, vkAcquireNextImageKHR, vkQueueSubmit, vkQueuePresentKHR) gives
// VK_ERROR_DEVICE_LOST without reaching the driver, as after a GPU reset or a removed card; each
// such answer appends the call's name and a line break to $KORVANE_LOST_DEVICE_LOG, so that a
// test knows the program met the loss. Everything else goes through to the driver, which keeps
// working: the program's teardown of the lost device runs for real.
//
// Enabled from the environment, with no change to the program: VK_LAYER_PATH names the folder of
// its manifest (written by tests/CMakeLists.txt) and VK_INSTANCE_LAYERS its name,
// VK_LAYER_KORVANE_device_loss.

#include <unistd.h>
#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace {

// The loader's dispatch table at the start of every dispatchable handle: the same for an
// instance and its physical devices, and for a device and its queues.
void* dispatch_key(const void* handle) {
    return *static_cast<void* const*>(handle);
}

struct InstanceChain {
    VkInstance instance = VK_NULL_HANDLE;
    PFN_vkGetInstanceProcAddr get_proc_address = nullptr;
    PFN_vkDestroyInstance destroy = nullptr;
};

struct DeviceChain {
    PFN_vkGetDeviceProcAddr get_proc_address = nullptr;
    PFN_vkDestroyDevice destroy = nullptr;
    PFN_vkWaitForFences wait_for_fences = nullptr;
    PFN_vkAcquireNextImageKHR acquire_next_image = nullptr;
    PFN_vkQueueSubmit queue_submit = nullptr;
    PFN_vkQueuePresentKHR queue_present = nullptr;
};

std::mutex chains_lock;
std::unordered_map<void*, InstanceChain> instances;
std::unordered_map<void*, DeviceChain> devices;

std::optional<InstanceChain> instance_chain(const void* handle) {
    const std::lock_guard lock(chains_lock);
    const auto found = instances.find(dispatch_key(handle));
    return found == instances.end() ? std::nullopt : std::optional(found->second);
}

DeviceChain device_chain(const void* handle) {
    const std::lock_guard lock(chains_lock);
    const auto found = devices.find(dispatch_key(handle));
    if (found == devices.end())
        std::abort();  // a device this layer did not create: the loader broke its contract
    return found->second;
}

// Whether the device reads as lost now; a loss is logged with the call that met it.
bool lost(const char* call) {
    const char* when = std::getenv("KORVANE_LOSE_DEVICE_WHEN");
    if (when == nullptr || ::access(when, F_OK) != 0)
        return false;
    if (const char* log = std::getenv("KORVANE_LOST_DEVICE_LOG"); log != nullptr) {
        if (std::FILE* file = std::fopen(log, "a"); file != nullptr) {
            std::fprintf(file, "%s\n", call);
            std::fclose(file);
        }
    }
    return true;
}

// The chain's link for this layer in a create call's pNext list.
template <typename LinkInfo>
LinkInfo* link_info(const void* next, VkStructureType type) {
    for (auto* item = static_cast<const VkBaseInStructure*>(next); item != nullptr;
         item = item->pNext) {
        auto* info = reinterpret_cast<LinkInfo*>(const_cast<VkBaseInStructure*>(item));
        if (item->sType == type && info->function == VK_LAYER_LINK_INFO)
            return info;
    }
    return nullptr;
}

VKAPI_ATTR VkResult VKAPI_CALL wait_for_fences(VkDevice device, std::uint32_t count,
                                               const VkFence* fences, VkBool32 wait_all,
                                               std::uint64_t timeout) {
    if (lost("vkWaitForFences"))
        return VK_ERROR_DEVICE_LOST;
    return device_chain(device).wait_for_fences(device, count, fences, wait_all, timeout);
}

VKAPI_ATTR VkResult VKAPI_CALL acquire_next_image(VkDevice device, VkSwapchainKHR chain,
                                                  std::uint64_t timeout, VkSemaphore semaphore,
                                                  VkFence fence, std::uint32_t* image) {
    if (lost("vkAcquireNextImageKHR"))
        return VK_ERROR_DEVICE_LOST;
    return device_chain(device).acquire_next_image(device, chain, timeout, semaphore, fence, image);
}

VKAPI_ATTR VkResult VKAPI_CALL queue_submit(VkQueue queue, std::uint32_t count,
                                            const VkSubmitInfo* submits, VkFence fence) {
    if (lost("vkQueueSubmit"))
        return VK_ERROR_DEVICE_LOST;
    return device_chain(queue).queue_submit(queue, count, submits, fence);
}

VKAPI_ATTR VkResult VKAPI_CALL queue_present(VkQueue queue, const VkPresentInfoKHR* present) {
    if (lost("vkQueuePresentKHR"))
        return VK_ERROR_DEVICE_LOST;
    return device_chain(queue).queue_present(queue, present);
}

VKAPI_ATTR void VKAPI_CALL destroy_device(VkDevice device, const VkAllocationCallbacks* allocator) {
    const DeviceChain chain = device_chain(device);
    {
        const std::lock_guard lock(chains_lock);
        devices.erase(dispatch_key(device));
    }
    chain.destroy(device, allocator);
}

VKAPI_ATTR VkResult VKAPI_CALL create_device(VkPhysicalDevice adapter,
                                             const VkDeviceCreateInfo* info,
                                             const VkAllocationCallbacks* allocator,
                                             VkDevice* device) {
    auto* link = link_info<VkLayerDeviceCreateInfo>(info->pNext,
                                                    VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO);
    const std::optional<InstanceChain> instance = instance_chain(adapter);
    if (link == nullptr || !instance)
        return VK_ERROR_INITIALIZATION_FAILED;
    const PFN_vkGetInstanceProcAddr next_instance = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    const PFN_vkGetDeviceProcAddr next_device = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;  // the next layer's link, for the next layer
    const auto create =
        reinterpret_cast<PFN_vkCreateDevice>(next_instance(instance->instance, "vkCreateDevice"));
    if (create == nullptr)
        return VK_ERROR_INITIALIZATION_FAILED;
    const VkResult result = create(adapter, info, allocator, device);
    if (result != VK_SUCCESS)
        return result;
    const auto function = [&](const char* name) { return next_device(*device, name); };
    DeviceChain chain;
    chain.get_proc_address = next_device;
    chain.destroy = reinterpret_cast<PFN_vkDestroyDevice>(function("vkDestroyDevice"));
    chain.wait_for_fences = reinterpret_cast<PFN_vkWaitForFences>(function("vkWaitForFences"));
    chain.acquire_next_image =
        reinterpret_cast<PFN_vkAcquireNextImageKHR>(function("vkAcquireNextImageKHR"));
    chain.queue_submit = reinterpret_cast<PFN_vkQueueSubmit>(function("vkQueueSubmit"));
    chain.queue_present = reinterpret_cast<PFN_vkQueuePresentKHR>(function("vkQueuePresentKHR"));
    const std::lock_guard lock(chains_lock);
    devices[dispatch_key(*device)] = chain;
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_instance(VkInstance instance,
                                            const VkAllocationCallbacks* allocator) {
    const std::optional<InstanceChain> chain = instance_chain(instance);
    if (!chain)
        return;
    {
        const std::lock_guard lock(chains_lock);
        instances.erase(dispatch_key(instance));
    }
    chain->destroy(instance, allocator);
}

VKAPI_ATTR VkResult VKAPI_CALL create_instance(const VkInstanceCreateInfo* info,
                                               const VkAllocationCallbacks* allocator,
                                               VkInstance* instance) {
    auto* link = link_info<VkLayerInstanceCreateInfo>(
        info->pNext, VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO);
    if (link == nullptr)
        return VK_ERROR_INITIALIZATION_FAILED;
    const PFN_vkGetInstanceProcAddr next = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    const auto create =
        reinterpret_cast<PFN_vkCreateInstance>(next(VK_NULL_HANDLE, "vkCreateInstance"));
    if (create == nullptr)
        return VK_ERROR_INITIALIZATION_FAILED;
    const VkResult result = create(info, allocator, instance);
    if (result != VK_SUCCESS)
        return result;
    InstanceChain chain;
    chain.instance = *instance;
    chain.get_proc_address = next;
    chain.destroy = reinterpret_cast<PFN_vkDestroyInstance>(next(*instance, "vkDestroyInstance"));
    const std::lock_guard lock(chains_lock);
    instances[dispatch_key(*instance)] = chain;
    return VK_SUCCESS;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL get_device_proc_address(VkDevice device, const char* name);

// This layer's own device functions, by name; nothing for the others.
PFN_vkVoidFunction own_device_function(const char* name) {
    const struct {
        const char* name;
        PFN_vkVoidFunction function;
    } own[] = {
        {"vkGetDeviceProcAddr", reinterpret_cast<PFN_vkVoidFunction>(get_device_proc_address)},
        {"vkDestroyDevice", reinterpret_cast<PFN_vkVoidFunction>(destroy_device)},
        {"vkWaitForFences", reinterpret_cast<PFN_vkVoidFunction>(wait_for_fences)},
        {"vkAcquireNextImageKHR", reinterpret_cast<PFN_vkVoidFunction>(acquire_next_image)},
        {"vkQueueSubmit", reinterpret_cast<PFN_vkVoidFunction>(queue_submit)},
        {"vkQueuePresentKHR", reinterpret_cast<PFN_vkVoidFunction>(queue_present)},
    };
    for (const auto& entry : own) {
        if (std::strcmp(name, entry.name) == 0)
            return entry.function;
    }
    return nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL get_device_proc_address(VkDevice device,
                                                                 const char* name) {
    if (PFN_vkVoidFunction own = own_device_function(name); own != nullptr)
        return own;
    return device_chain(device).get_proc_address(device, name);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL get_instance_proc_address(VkInstance instance,
                                                                   const char* name);

// This layer's own instance functions, by name; nothing for the others.
PFN_vkVoidFunction own_instance_function(const char* name) {
    const struct {
        const char* name;
        PFN_vkVoidFunction function;
    } own[] = {
        {"vkGetInstanceProcAddr", reinterpret_cast<PFN_vkVoidFunction>(get_instance_proc_address)},
        {"vkCreateInstance", reinterpret_cast<PFN_vkVoidFunction>(create_instance)},
        {"vkDestroyInstance", reinterpret_cast<PFN_vkVoidFunction>(destroy_instance)},
        {"vkCreateDevice", reinterpret_cast<PFN_vkVoidFunction>(create_device)},
    };
    for (const auto& entry : own) {
        if (std::strcmp(name, entry.name) == 0)
            return entry.function;
    }
    return own_device_function(name);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL get_instance_proc_address(VkInstance instance,
                                                                   const char* name) {
    if (PFN_vkVoidFunction own = own_instance_function(name); own != nullptr)
        return own;
    if (instance == VK_NULL_HANDLE)
        return nullptr;
    const std::optional<InstanceChain> chain = instance_chain(instance);
    return chain ? chain->get_proc_address(instance, name) : nullptr;
}

}  // namespace

// The one symbol the loader looks up in the library (the manifest names it).
extern "C" __attribute__((visibility("default"))) VKAPI_ATTR VkResult VKAPI_CALL
vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface* interface) {
    if (interface->loaderLayerInterfaceVersion < 2)
        return VK_ERROR_INITIALIZATION_FAILED;
    interface->loaderLayerInterfaceVersion = 2;
    interface->pfnGetInstanceProcAddr = get_instance_proc_address;
    interface->pfnGetDeviceProcAddr = get_device_proc_address;
    interface->pfnGetPhysicalDeviceProcAddr = nullptr;
    return VK_SUCCESS;
}
