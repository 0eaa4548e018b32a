/*
 * Words a failed Vulkan call as its name and numeric code.
 */
#include "gui/vulkan_failure.hpp"

namespace gui {

std::string vulkan_failure(const char* call, VkResult result) {
    return std::string(call) + " failed (VkResult " + std::to_string(static_cast<int>(result)) +
           ")";
}

}  // namespace gui
