#pragma once

#include <volk.h>

#include <expected>
#include <memory>
#include <string>

namespace gui {

// Where a vertex of ImGui's lands: its position in points times `scale` plus `translate` is its
// place in clip space. Pushed to the vertex shader before a frame's draws.
struct PushConstants {
    float scale[2];
    float translate[2];
};

// The renderer's fixed objects, made once for the swap chain's format: the render pass (the
// image cleared, drawn into, then left for presenting) and the one graphics pipeline that draws
// ImGui's triangle lists with premultiplied-alpha blending. A draw binds one descriptor set of
// `set_layout()`: a texture, sampled linearly in the fragment shader.
class Pipeline {
  public:
    [[nodiscard]] static std::expected<std::unique_ptr<Pipeline>, std::string> create(
        VkDevice device, VkFormat format);
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    VkRenderPass render_pass() const { return render_pass_; }
    VkDescriptorSetLayout set_layout() const { return set_layout_; }
    VkPipelineLayout layout() const { return layout_; }
    VkPipeline handle() const { return pipeline_; }

  private:
    explicit Pipeline(VkDevice device) : device_(device) {}
    [[nodiscard]] std::expected<void, std::string> create_render_pass(VkFormat format);
    [[nodiscard]] std::expected<void, std::string> create_texture_binding();
    [[nodiscard]] std::expected<void, std::string> create_layout();
    [[nodiscard]] std::expected<void, std::string> create_graphics_pipeline();

    VkDevice device_;
    VkRenderPass render_pass_ = VK_NULL_HANDLE;
    VkSampler sampler_ = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
    VkPipelineLayout layout_ = VK_NULL_HANDLE;
    VkPipeline pipeline_ = VK_NULL_HANDLE;
};

}  // namespace gui
