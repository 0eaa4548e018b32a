#pragma once

#include <volk.h>

#include <string>

namespace gui {

// The message for a Vulkan call that failed: the call's name and its result code, as in
// "vkCreateImage failed (VkResult -2)".
std::string vulkan_failure(const char* call, VkResult result);

}  // namespace gui
