#include "gui/renderer.hpp"

#include <imgui.h>

#include <algorithm>
#include <cstring>

#include "gui/embedded.hpp"
#include "gui/gpu.hpp"
#include "gui/vulkan_failure.hpp"

namespace gui {
namespace {

constexpr std::uint32_t kMaxTextures = 8;
constexpr VkFormat kTextureFormat = VK_FORMAT_R8G8B8A8_SRGB;

// Where a vertex of ImGui's lands: points scaled to clip space.
struct PushConstants {
    float scale[2];
    float translate[2];
};

VkShaderModule create_shader(VkDevice device, std::span<const std::uint32_t> code) {
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.codeSize = code.size_bytes();
    info.pCode = code.data();
    VkShaderModule module = VK_NULL_HANDLE;
    if (vkCreateShaderModule(device, &info, nullptr, &module) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return module;
}

}  // namespace

struct Renderer::Texture {
    Image pending;  // pixels waiting for upload; empty once uploaded
    bool needs_upload = true;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
};

Renderer::Renderer(const Gpu& gpu) : gpu_(gpu) {}

std::expected<std::unique_ptr<Renderer>, std::string> Renderer::create(const Gpu& gpu,
                                                                       VkFormat format) {
    std::unique_ptr<Renderer> renderer(new Renderer(gpu));
    if (auto built = renderer->build(format); !built)
        return std::unexpected(built.error());
    return renderer;
}

std::expected<void, std::string> Renderer::build(VkFormat format) {
    const VkDevice device = gpu_.device;

    // One colour attachment, cleared at the start of the pass and presented after it.
    VkAttachmentDescription attachment{};
    attachment.format = format;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    attachment.finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &reference;
    // The image comes from the acquire semaphore, waited on at colour output.
    VkSubpassDependency dependency{};
    dependency.srcSubpass = VK_SUBPASS_EXTERNAL;
    dependency.dstSubpass = 0;
    dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dependency.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dependency.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    VkRenderPassCreateInfo pass{};
    pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    pass.attachmentCount = 1;
    pass.pAttachments = &attachment;
    pass.subpassCount = 1;
    pass.pSubpasses = &subpass;
    pass.dependencyCount = 1;
    pass.pDependencies = &dependency;
    if (auto r = vkCreateRenderPass(device, &pass, nullptr, &render_pass_); r != VK_SUCCESS) {
        return std::unexpected(vulkan_failure("vkCreateRenderPass", r));
    }

    VkSamplerCreateInfo sampler{};
    sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    sampler.magFilter = VK_FILTER_LINEAR;
    sampler.minFilter = VK_FILTER_LINEAR;
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    sampler.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.maxLod = 0.0f;
    if (auto r = vkCreateSampler(device, &sampler, nullptr, &sampler_); r != VK_SUCCESS) {
        return std::unexpected(vulkan_failure("vkCreateSampler", r));
    }

    VkDescriptorSetLayoutBinding binding{};
    binding.binding = 0;
    binding.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    binding.pImmutableSamplers = &sampler_;
    VkDescriptorSetLayoutCreateInfo set_layout{};
    set_layout.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_layout.bindingCount = 1;
    set_layout.pBindings = &binding;
    if (auto r = vkCreateDescriptorSetLayout(device, &set_layout, nullptr, &set_layout_);
        r != VK_SUCCESS) {
        return std::unexpected(vulkan_failure("vkCreateDescriptorSetLayout", r));
    }

    VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kMaxTextures};
    VkDescriptorPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool.maxSets = kMaxTextures;
    pool.poolSizeCount = 1;
    pool.pPoolSizes = &pool_size;
    if (auto r = vkCreateDescriptorPool(device, &pool, nullptr, &descriptor_pool_);
        r != VK_SUCCESS) {
        return std::unexpected(vulkan_failure("vkCreateDescriptorPool", r));
    }

    VkPushConstantRange push_range{VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(PushConstants)};
    VkPipelineLayoutCreateInfo layout{};
    layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout.setLayoutCount = 1;
    layout.pSetLayouts = &set_layout_;
    layout.pushConstantRangeCount = 1;
    layout.pPushConstantRanges = &push_range;
    if (auto r = vkCreatePipelineLayout(device, &layout, nullptr, &pipeline_layout_);
        r != VK_SUCCESS) {
        return std::unexpected(vulkan_failure("vkCreatePipelineLayout", r));
    }

    const VkShaderModule vertex = create_shader(device, embedded::vertex_shader());
    const VkShaderModule fragment = create_shader(device, embedded::fragment_shader());
    if (vertex == VK_NULL_HANDLE || fragment == VK_NULL_HANDLE) {
        vkDestroyShaderModule(device, vertex, nullptr);
        vkDestroyShaderModule(device, fragment, nullptr);
        return std::unexpected(std::string("vkCreateShaderModule failed"));
    }
    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vertex;
    stages[0].pName = "main";
    stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fragment;
    stages[1].pName = "main";

    VkVertexInputBindingDescription vertex_binding{0, sizeof(ImDrawVert),
                                                   VK_VERTEX_INPUT_RATE_VERTEX};
    VkVertexInputAttributeDescription attributes[3]{
        {0, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(ImDrawVert, pos)},
        {1, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(ImDrawVert, uv)},
        {2, 0, VK_FORMAT_R8G8B8A8_UNORM, offsetof(ImDrawVert, col)},
    };
    VkPipelineVertexInputStateCreateInfo vertex_input{};
    vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    vertex_input.vertexBindingDescriptionCount = 1;
    vertex_input.pVertexBindingDescriptions = &vertex_binding;
    vertex_input.vertexAttributeDescriptionCount = 3;
    vertex_input.pVertexAttributeDescriptions = attributes;
    VkPipelineInputAssemblyStateCreateInfo assembly{};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport{};
    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // Premultiplied alpha: the source already carries its coverage.
    VkPipelineColorBlendAttachmentState blend{};
    blend.blendEnable = VK_TRUE;
    blend.srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.colorBlendOp = VK_BLEND_OP_ADD;
    blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.alphaBlendOp = VK_BLEND_OP_ADD;
    blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                           VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo blending{};
    blending.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blending.attachmentCount = 1;
    blending.pAttachments = &blend;
    VkPipelineDepthStencilStateCreateInfo depth{};
    depth.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    VkDynamicState dynamic_states[2]{VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamic_states;

    VkGraphicsPipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = &blending;
    info.pDynamicState = &dynamic;
    info.layout = pipeline_layout_;
    info.renderPass = render_pass_;
    const VkResult created =
        vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline_);
    vkDestroyShaderModule(device, vertex, nullptr);
    vkDestroyShaderModule(device, fragment, nullptr);
    if (created != VK_SUCCESS)
        return std::unexpected(vulkan_failure("vkCreateGraphicsPipelines", created));

    VkCommandPoolCreateInfo upload_pool{};
    upload_pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    upload_pool.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    upload_pool.queueFamilyIndex = gpu_.queue_family;
    if (auto r = vkCreateCommandPool(device, &upload_pool, nullptr, &upload_pool_);
        r != VK_SUCCESS) {
        return std::unexpected(vulkan_failure("vkCreateCommandPool", r));
    }
    return {};
}

Renderer::~Renderer() {
    const VkDevice device = gpu_.device;
    vkDeviceWaitIdle(device);
    for (auto& texture : textures_) {
        vkDestroyImageView(device, texture->view, nullptr);
        vkDestroyImage(device, texture->image, nullptr);
        vkFreeMemory(device, texture->memory, nullptr);
    }
    for (auto& buffer : vertices_)
        destroy_buffer(buffer);
    for (auto& buffer : indices_)
        destroy_buffer(buffer);
    vkDestroyCommandPool(device, upload_pool_, nullptr);
    vkDestroyPipeline(device, pipeline_, nullptr);
    vkDestroyPipelineLayout(device, pipeline_layout_, nullptr);
    vkDestroyDescriptorPool(device, descriptor_pool_, nullptr);
    vkDestroyDescriptorSetLayout(device, set_layout_, nullptr);
    vkDestroySampler(device, sampler_, nullptr);
    vkDestroyRenderPass(device, render_pass_, nullptr);
}

std::expected<std::uint32_t, std::string> Renderer::memory_type(
    std::uint32_t allowed, VkMemoryPropertyFlags wanted) const {
    VkPhysicalDeviceMemoryProperties properties{};
    vkGetPhysicalDeviceMemoryProperties(gpu_.adapter, &properties);
    for (std::uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
        if ((allowed & (1u << i)) != 0 &&
            (properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
            return i;
        }
    }
    return std::unexpected(std::string("no suitable GPU memory type"));
}

std::expected<Renderer::Buffer, std::string> Renderer::create_buffer(VkDeviceSize size,
                                                                     VkBufferUsageFlags usage) {
    const VkDevice device = gpu_.device;
    Buffer buffer;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (auto r = vkCreateBuffer(device, &info, nullptr, &buffer.buffer); r != VK_SUCCESS) {
        return std::unexpected(vulkan_failure("vkCreateBuffer", r));
    }
    VkMemoryRequirements requirements{};
    vkGetBufferMemoryRequirements(device, buffer.buffer, &requirements);
    auto type = memory_type(requirements.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                             VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    if (!type) {
        destroy_buffer(buffer);
        return std::unexpected(type.error());
    }
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex = *type;
    if (auto r = vkAllocateMemory(device, &allocate, nullptr, &buffer.memory); r != VK_SUCCESS) {
        destroy_buffer(buffer);
        return std::unexpected(vulkan_failure("vkAllocateMemory", r));
    }
    vkBindBufferMemory(device, buffer.buffer, buffer.memory, 0);
    if (auto r = vkMapMemory(device, buffer.memory, 0, size, 0, &buffer.mapped); r != VK_SUCCESS) {
        destroy_buffer(buffer);
        return std::unexpected(vulkan_failure("vkMapMemory", r));
    }
    buffer.size = size;
    return buffer;
}

void Renderer::destroy_buffer(Buffer& buffer) {
    vkDestroyBuffer(gpu_.device, buffer.buffer, nullptr);
    vkFreeMemory(gpu_.device, buffer.memory, nullptr);  // unmaps too
    buffer = Buffer{};
}

std::expected<void, std::string> Renderer::ensure_size(Buffer& buffer, VkDeviceSize size,
                                                       VkBufferUsageFlags usage) {
    if (buffer.size >= size)
        return {};
    destroy_buffer(buffer);
    // Grows in steps so a slowly growing UI does not reallocate every frame.
    VkDeviceSize capacity = 64 * 1024;
    while (capacity < size)
        capacity *= 2;
    auto created = create_buffer(capacity, usage);
    if (!created)
        return std::unexpected(created.error());
    buffer = *created;
    return {};
}

std::uintptr_t Renderer::register_texture(Image image) {
    auto texture = std::make_unique<Texture>();
    texture->pending = std::move(image);
    const auto handle = reinterpret_cast<std::uintptr_t>(texture.get());
    textures_.push_back(std::move(texture));
    return handle;
}

void Renderer::replace_texture(std::uintptr_t handle, Image image) {
    for (auto& texture : textures_) {
        if (reinterpret_cast<std::uintptr_t>(texture.get()) == handle) {
            texture->pending = std::move(image);
            texture->needs_upload = true;
        }
    }
}

bool Renderer::has_pending_uploads() const {
    return std::any_of(textures_.begin(), textures_.end(),
                       [](const auto& texture) { return texture->needs_upload; });
}

std::expected<void, std::string> Renderer::update_textures() {
    for (auto& texture : textures_) {
        if (!texture->needs_upload)
            continue;
        if (auto uploaded = upload(*texture); !uploaded)
            return uploaded;
        texture->needs_upload = false;
        texture->pending = Image{};
    }
    return {};
}

std::expected<void, std::string> Renderer::upload(Texture& texture) {
    const VkDevice device = gpu_.device;
    const Image& image = texture.pending;
    // Textures change rarely (the logo once, the glyphs on a scale change): the simplest safe
    // way is to let the GPU finish with the old image first.
    vkDeviceWaitIdle(device);
    if (texture.image == VK_NULL_HANDLE || texture.width != image.width ||
        texture.height != image.height) {
        vkDestroyImageView(device, texture.view, nullptr);
        vkDestroyImage(device, texture.image, nullptr);
        vkFreeMemory(device, texture.memory, nullptr);
        texture.view = VK_NULL_HANDLE;
        texture.image = VK_NULL_HANDLE;
        texture.memory = VK_NULL_HANDLE;

        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = kTextureFormat;
        info.extent = {image.width, image.height, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        if (auto r = vkCreateImage(device, &info, nullptr, &texture.image); r != VK_SUCCESS) {
            texture.image = VK_NULL_HANDLE;
            return std::unexpected(vulkan_failure("vkCreateImage", r));
        }
        VkMemoryRequirements requirements{};
        vkGetImageMemoryRequirements(device, texture.image, &requirements);
        auto type = memory_type(requirements.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        if (!type)
            return std::unexpected(type.error());
        VkMemoryAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        allocate.allocationSize = requirements.size;
        allocate.memoryTypeIndex = *type;
        if (auto r = vkAllocateMemory(device, &allocate, nullptr, &texture.memory);
            r != VK_SUCCESS) {
            texture.memory = VK_NULL_HANDLE;
            return std::unexpected(vulkan_failure("vkAllocateMemory", r));
        }
        vkBindImageMemory(device, texture.image, texture.memory, 0);
        VkImageViewCreateInfo view{};
        view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        view.image = texture.image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = kTextureFormat;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        if (auto r = vkCreateImageView(device, &view, nullptr, &texture.view); r != VK_SUCCESS) {
            texture.view = VK_NULL_HANDLE;
            return std::unexpected(vulkan_failure("vkCreateImageView", r));
        }
        texture.width = image.width;
        texture.height = image.height;

        if (texture.set == VK_NULL_HANDLE) {
            VkDescriptorSetAllocateInfo set{};
            set.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
            set.descriptorPool = descriptor_pool_;
            set.descriptorSetCount = 1;
            set.pSetLayouts = &set_layout_;
            if (auto r = vkAllocateDescriptorSets(device, &set, &texture.set); r != VK_SUCCESS) {
                return std::unexpected(vulkan_failure("vkAllocateDescriptorSets", r));
            }
        }
        VkDescriptorImageInfo image_info{VK_NULL_HANDLE, texture.view,
                                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        VkWriteDescriptorSet write{};
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = texture.set;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        write.pImageInfo = &image_info;
        vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
    }

    const VkDeviceSize size = static_cast<VkDeviceSize>(image.pixels.size()) * sizeof(Rgba);
    auto staging = create_buffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    if (!staging)
        return std::unexpected(staging.error());
    std::memcpy(staging->mapped, image.pixels.data(), static_cast<std::size_t>(size));

    VkCommandBufferAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocate.commandPool = upload_pool_;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    if (auto r = vkAllocateCommandBuffers(device, &allocate, &commands); r != VK_SUCCESS) {
        destroy_buffer(*staging);
        return std::unexpected(vulkan_failure("vkAllocateCommandBuffers", r));
    }
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(commands, &begin);
    VkImageMemoryBarrier to_transfer{};
    to_transfer.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    to_transfer.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    to_transfer.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    to_transfer.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    to_transfer.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_transfer.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_transfer.image = texture.image;
    to_transfer.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                         &to_transfer);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {image.width, image.height, 1};
    vkCmdCopyBufferToImage(commands, staging->buffer, texture.image,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    VkImageMemoryBarrier to_shader = to_transfer;
    to_shader.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    to_shader.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    to_shader.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    to_shader.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                         &to_shader);
    vkEndCommandBuffer(commands);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    VkResult result = vkQueueSubmit(gpu_.queue, 1, &submit, VK_NULL_HANDLE);
    if (result == VK_SUCCESS)
        result = vkQueueWaitIdle(gpu_.queue);
    vkFreeCommandBuffers(device, upload_pool_, 1, &commands);
    destroy_buffer(*staging);
    if (result != VK_SUCCESS)
        return std::unexpected(vulkan_failure("texture upload", result));
    return {};
}

std::expected<void, std::string> Renderer::draw(VkCommandBuffer commands, std::size_t slot,
                                                const ImDrawData& data, ScreenDescription screen) {
    const auto vertex_bytes = static_cast<VkDeviceSize>(data.TotalVtxCount) * sizeof(ImDrawVert);
    const auto index_bytes = static_cast<VkDeviceSize>(data.TotalIdxCount) * sizeof(ImDrawIdx);
    if (vertex_bytes == 0 || index_bytes == 0)
        return {};
    if (auto grown = ensure_size(vertices_[slot], vertex_bytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
        !grown) {
        return grown;
    }
    if (auto grown = ensure_size(indices_[slot], index_bytes, VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
        !grown) {
        return grown;
    }
    auto* vertex_out = static_cast<ImDrawVert*>(vertices_[slot].mapped);
    auto* index_out = static_cast<ImDrawIdx*>(indices_[slot].mapped);
    for (int i = 0; i < data.CmdListsCount; ++i) {
        const ImDrawList& list = *data.CmdLists[i];
        std::memcpy(vertex_out, list.VtxBuffer.Data,
                    static_cast<std::size_t>(list.VtxBuffer.Size) * sizeof(ImDrawVert));
        std::memcpy(index_out, list.IdxBuffer.Data,
                    static_cast<std::size_t>(list.IdxBuffer.Size) * sizeof(ImDrawIdx));
        vertex_out += list.VtxBuffer.Size;
        index_out += list.IdxBuffer.Size;
    }

    // Vertices are in points; the screen is the frame's physical size divided by the scale.
    const float points_wide = static_cast<float>(screen.width) / screen.scale;
    const float points_high = static_cast<float>(screen.height) / screen.scale;
    PushConstants push{{2.0f / points_wide, 2.0f / points_high}, {-1.0f, -1.0f}};
    vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
    const VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(commands, 0, 1, &vertices_[slot].buffer, &offset);
    vkCmdBindIndexBuffer(commands, indices_[slot].buffer, 0,
                         sizeof(ImDrawIdx) == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
    vkCmdPushConstants(commands, pipeline_layout_, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(push),
                       &push);
    VkViewport viewport{
        0.0f, 0.0f, static_cast<float>(screen.width), static_cast<float>(screen.height),
        0.0f, 1.0f};
    vkCmdSetViewport(commands, 0, 1, &viewport);

    const float frame_width = static_cast<float>(screen.width);
    const float frame_height = static_cast<float>(screen.height);
    std::uint32_t vertex_base = 0;
    std::uint32_t index_base = 0;
    for (int i = 0; i < data.CmdListsCount; ++i) {
        const ImDrawList& list = *data.CmdLists[i];
        for (const ImDrawCmd& command : list.CmdBuffer) {
            if (command.UserCallback != nullptr)
                continue;  // the view sets none
            // Clip rectangles are in points; the scissor is in pixels, inside the frame.
            const float left = std::max(command.ClipRect.x * screen.scale, 0.0f);
            const float top = std::max(command.ClipRect.y * screen.scale, 0.0f);
            const float right = std::min(command.ClipRect.z * screen.scale, frame_width);
            const float bottom = std::min(command.ClipRect.w * screen.scale, frame_height);
            if (right <= left || bottom <= top)
                continue;
            VkRect2D scissor{{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top)},
                             {static_cast<std::uint32_t>(right - left),
                              static_cast<std::uint32_t>(bottom - top)}};
            vkCmdSetScissor(commands, 0, 1, &scissor);
            auto* texture = reinterpret_cast<Texture*>(command.TextureId);
            if (texture == nullptr || texture->set == VK_NULL_HANDLE)
                continue;
            vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout_, 0,
                                    1, &texture->set, 0, nullptr);
            vkCmdDrawIndexed(commands, command.ElemCount, 1, index_base + command.IdxOffset,
                             static_cast<std::int32_t>(vertex_base + command.VtxOffset), 0);
        }
        vertex_base += static_cast<std::uint32_t>(list.VtxBuffer.Size);
        index_base += static_cast<std::uint32_t>(list.IdxBuffer.Size);
    }
    return {};
}

}  // namespace gui
