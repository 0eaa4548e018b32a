/*
 * Builds the Vulkan objects that describe how ImGui's triangles are drawn: render pass, sampler,
 * descriptor set layout, pipeline layout and the pipeline itself. They are made in that order
 * because later ones refer to earlier ones, and the first failure ends the work with a message
 * naming the Vulkan call. Shader modules and the fixed-function description are only needed while
 * the pipeline is created, so they are locals of the last step. The other objects stay in the
 * Pipeline object until it is destroyed.
 */
#include "gui/pipeline.hpp"

#include <imgui.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "gui/embedded.hpp"
#include "gui/vulkan_failure.hpp"

namespace gui {
namespace {

VkShaderModule create_shader(VkDevice device, std::span<const std::uint32_t> code) {
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan takes the code size in bytes, although the pointer is to 32-bit words.
    info.codeSize = code.size_bytes();
    info.pCode = code.data();
    VkShaderModule module = VK_NULL_HANDLE;
    // The result code is dropped here, so the caller can tell only that a module is missing, not
    // why.
    if (vkCreateShaderModule(device, &info, nullptr, &module) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return module;
}

// The two shader modules, for as long as the pipeline is being made.
struct Shaders {
    VkDevice device;
    VkShaderModule vertex;
    VkShaderModule fragment;

    // The constructor does not stop at a failure: either module may be null afterwards, and made()
    // must be checked before they are used.
    explicit Shaders(VkDevice owner)
        : device(owner),
          vertex(create_shader(owner, embedded::vertex_shader())),
          fragment(create_shader(owner, embedded::fragment_shader())) {}
    ~Shaders() {
        // Vulkan ignores a null handle here, so a half-made pair needs no special case.
        vkDestroyShaderModule(device, vertex, nullptr);
        vkDestroyShaderModule(device, fragment, nullptr);
    }
    Shaders(const Shaders&) = delete;
    Shaders& operator=(const Shaders&) = delete;

    bool made() const { return vertex != VK_NULL_HANDLE && fragment != VK_NULL_HANDLE; }
};

// Everything about the pipeline that is not a shader: ImGui's vertices (two floats of position,
// two of texture coordinate, four bytes of colour) as triangle lists, neither culled nor
// depth-tested, blended with premultiplied alpha (the source already carries its coverage), and
// the viewport and scissor set at draw time. The create-infos point into the object, which
// therefore stays where it was made.
struct FixedFunctionState {
    // One vertex buffer at binding 0, advanced by a whole ImDrawVert for each vertex.
    VkVertexInputBindingDescription vertex_binding{0, sizeof(ImDrawVert),
                                                   VK_VERTEX_INPUT_RATE_VERTEX};
    // The first number in each entry is the shader location and has to match the inputs of the
    // vertex shader. The offsets come from ImGui's own struct, so they follow its layout. UNORM
    // turns each colour byte into a float from 0 to 1, with 255 becoming 1.0.
    std::array<VkVertexInputAttributeDescription, 3> attributes{{
        {0, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(ImDrawVert, pos)},
        {1, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(ImDrawVert, uv)},
        {2, 0, VK_FORMAT_R8G8B8A8_UNORM, offsetof(ImDrawVert, col)},
    }};
    std::array<VkDynamicState, 2> dynamic_states{VK_DYNAMIC_STATE_VIEWPORT,
                                                 VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineColorBlendAttachmentState blend{};
    VkPipelineVertexInputStateCreateInfo vertex_input{};
    VkPipelineInputAssemblyStateCreateInfo assembly{};
    VkPipelineViewportStateCreateInfo viewport{};
    VkPipelineRasterizationStateCreateInfo raster{};
    VkPipelineMultisampleStateCreateInfo multisample{};
    VkPipelineColorBlendStateCreateInfo blending{};
    VkPipelineDepthStencilStateCreateInfo depth{};
    VkPipelineDynamicStateCreateInfo dynamic{};

    FixedFunctionState() {
        // Members are initialised before this body runs, so the arrays pointed to here already
        // hold their values.
        vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
        vertex_input.vertexBindingDescriptionCount = 1;
        vertex_input.pVertexBindingDescriptions = &vertex_binding;
        vertex_input.vertexAttributeDescriptionCount =
            static_cast<std::uint32_t>(attributes.size());
        vertex_input.pVertexAttributeDescriptions = attributes.data();
        assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
        assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
        // The counts are still required when both states are dynamic; the pointers to the actual
        // rectangles stay null, and the values must be set in the command buffer before drawing.
        viewport.viewportCount = 1;
        viewport.scissorCount = 1;
        raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
        raster.polygonMode = VK_POLYGON_MODE_FILL;
        // With culling off, the winding of ImGui's triangles does not matter, and the front face
        // below has no effect on what is drawn.
        raster.cullMode = VK_CULL_MODE_NONE;
        raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
        // Any other width would need the wideLines device feature.
        raster.lineWidth = 1.0f;
        multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
        // This must equal the sample count of the render pass's attachment.
        multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        blend.blendEnable = VK_TRUE;
        // The source factor is one because colours arrive already multiplied by alpha. White at
        // half coverage is 0.5; over a background of 0.8 it gives 0.5 + 0.8 * 0.5 = 0.9.
        // Multiplying by alpha again would give 0.65 and darken the edges of text.
        blend.srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
        blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        blend.colorBlendOp = VK_BLEND_OP_ADD;
        // Alpha follows the same formula as colour, so the result is itself a premultiplied pixel.
        blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        blend.alphaBlendOp = VK_BLEND_OP_ADD;
        // A zeroed mask would write no channel at all, so all four are named.
        blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                               VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
        blending.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
        blending.attachmentCount = 1;
        blending.pAttachments = &blend;
        // The rest stays zero, which means depth and stencil tests are off; the render pass has no
        // depth attachment.
        depth.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
        dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
        dynamic.dynamicStateCount = static_cast<std::uint32_t>(dynamic_states.size());
        dynamic.pDynamicStates = dynamic_states.data();
    }
    // A copy would keep pointing into the object it was copied from, so copying is ruled out.
    FixedFunctionState(const FixedFunctionState&) = delete;
    FixedFunctionState& operator=(const FixedFunctionState&) = delete;
};

}  // namespace

std::expected<std::unique_ptr<Pipeline>, std::string> Pipeline::create(VkDevice device,
                                                                       VkFormat format) {
    // The object owns whatever has been made so far, so returning early from a failed step also
    // destroys the results of the steps before it.
    std::unique_ptr<Pipeline> pipeline(new Pipeline(device));
    if (auto made = pipeline->create_render_pass(format); !made)
        return std::unexpected(made.error());
    if (auto made = pipeline->create_texture_binding(); !made)
        return std::unexpected(made.error());
    if (auto made = pipeline->create_layout(); !made)
        return std::unexpected(made.error());
    if (auto made = pipeline->create_graphics_pipeline(); !made)
        return std::unexpected(made.error());
    return pipeline;
}

Pipeline::~Pipeline() {
    // The objects go in the reverse order of their creation. None of them may still be in use by
    // the GPU, and the device must still exist.
    vkDestroyPipeline(device_, pipeline_, nullptr);
    vkDestroyPipelineLayout(device_, layout_, nullptr);
    vkDestroyDescriptorSetLayout(device_, set_layout_, nullptr);
    vkDestroySampler(device_, sampler_, nullptr);
    vkDestroyRenderPass(device_, render_pass_, nullptr);
}

std::expected<void, std::string> Pipeline::create_render_pass(VkFormat format) {
    // One colour attachment, cleared at the start of the pass and presented after it.
    VkAttachmentDescription attachment{};
    // The format has to be that of the images the framebuffers are made from.
    attachment.format = format;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    // Each pass starts from the clear colour, so nothing of an earlier frame shows through and the
    // whole view must be drawn again.
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // UNDEFINED lets the driver discard the old contents, which fits because the pass clears them.
    // It also accepts an image in whatever layout it was left.
    attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // The pass itself moves the image to the layout that presenting requires, so no separate
    // barrier is needed for it.
    attachment.finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    // The 0 is the index of the attachment in the pass, the only one there is.
    VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &reference;
    // The image comes from the acquire semaphore, waited on at colour output.
    VkSubpassDependency dependency{};
    dependency.srcSubpass = VK_SUBPASS_EXTERNAL;
    dependency.dstSubpass = 0;
    // Without this dependency the implicit one would start at the top of the pipe, and the layout
    // change could happen before the acquired image is ready. Naming the same stage on both sides
    // makes the change wait behind the semaphore.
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
    if (auto r = vkCreateRenderPass(device_, &pass, nullptr, &render_pass_); r != VK_SUCCESS) {
        return std::unexpected(vulkan_failure("vkCreateRenderPass", r));
    }
    return {};
}

std::expected<void, std::string> Pipeline::create_texture_binding() {
    // Every texture is sampled the same way, so the sampler is fixed in the set's layout.
    VkSamplerCreateInfo sampler{};
    sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    sampler.magFilter = VK_FILTER_LINEAR;
    sampler.minFilter = VK_FILTER_LINEAR;
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    // Clamping keeps linear filtering at the border of a texture from mixing in pixels of the
    // opposite edge.
    sampler.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // Sampling is held to the base mip level, so the mipmap mode above makes no difference.
    sampler.maxLod = 0.0f;
    if (auto r = vkCreateSampler(device_, &sampler, nullptr, &sampler_); r != VK_SUCCESS) {
        return std::unexpected(vulkan_failure("vkCreateSampler", r));
    }

    VkDescriptorSetLayoutBinding binding{};
    binding.binding = 0;
    binding.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    // The layout takes the address of the member, so the sampler must be created first. It must
    // also stay alive as long as the layout is used; descriptor writes for this binding then
    // supply only the image.
    binding.pImmutableSamplers = &sampler_;
    VkDescriptorSetLayoutCreateInfo set_layout{};
    set_layout.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_layout.bindingCount = 1;
    set_layout.pBindings = &binding;
    if (auto r = vkCreateDescriptorSetLayout(device_, &set_layout, nullptr, &set_layout_);
        r != VK_SUCCESS) {
        return std::unexpected(vulkan_failure("vkCreateDescriptorSetLayout", r));
    }
    return {};
}

std::expected<void, std::string> Pipeline::create_layout() {
    // The range starts at offset 0 and is visible to the vertex stage only. PushConstants has to
    // match the block declared in the vertex shader, and pushes must name the same stage.
    VkPushConstantRange push_range{VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(PushConstants)};
    VkPipelineLayoutCreateInfo layout{};
    layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout.setLayoutCount = 1;
    // The texture binding becomes set 0, where the fragment shader has to look for it.
    layout.pSetLayouts = &set_layout_;
    layout.pushConstantRangeCount = 1;
    layout.pPushConstantRanges = &push_range;
    if (auto r = vkCreatePipelineLayout(device_, &layout, nullptr, &layout_); r != VK_SUCCESS) {
        return std::unexpected(vulkan_failure("vkCreatePipelineLayout", r));
    }
    return {};
}

std::expected<void, std::string> Pipeline::create_graphics_pipeline() {
    // The modules must live until vkCreateGraphicsPipelines returns. A finished pipeline no longer
    // needs them, so they are destroyed on every way out of this method.
    const Shaders shaders{device_};
    if (!shaders.made())
        return std::unexpected(std::string("vkCreateShaderModule failed"));
    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = shaders.vertex;
    // The name must be that of the entry point in the SPIR-V code.
    stages[0].pName = "main";
    stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = shaders.fragment;
    stages[1].pName = "main";

    // This object has to outlive the creation call too, as the create-info below holds pointers
    // into it.
    const FixedFunctionState state;
    VkGraphicsPipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &state.vertex_input;
    info.pInputAssemblyState = &state.assembly;
    info.pViewportState = &state.viewport;
    info.pRasterizationState = &state.raster;
    info.pMultisampleState = &state.multisample;
    info.pDepthStencilState = &state.depth;
    info.pColorBlendState = &state.blending;
    info.pDynamicState = &state.dynamic;
    info.layout = layout_;
    // The pipeline can be used only in this render pass or one compatible with it; its subpass
    // index stays 0.
    info.renderPass = render_pass_;
    // No pipeline cache is passed, and exactly one pipeline is asked for, so the single handle can
    // be written straight into the member.
    if (auto r = vkCreateGraphicsPipelines(device_, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline_);
        r != VK_SUCCESS) {
        return std::unexpected(vulkan_failure("vkCreateGraphicsPipelines", r));
    }
    return {};
}

}  // namespace gui
