#pragma once

#include <volk.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "gui/logo.hpp"
#include "gui/pipeline.hpp"

struct ImDrawData;

namespace gui {

struct Gpu;

// What the renderer needs to place the UI: the frame's size in physical pixels and how many
// physical pixels make one point.
struct ScreenDescription {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float scale = 1.0f;
};

// Draws ImGui's triangle lists with one pipeline: vertex colours converted from sRGB to linear
// in the shader, textures of premultiplied sRGB colours, premultiplied-alpha blending into an
// sRGB target. Textures are registered with their pixels and uploaded at the next
// update_textures(), each with its own descriptor set; the handle is what ImGui draws with.
class Renderer {
  public:
    static constexpr std::size_t kFramesInFlight = 2;

    // Builds the render pass (clear, draw, present) and the pipeline for `format`.
    [[nodiscard]] static std::expected<std::unique_ptr<Renderer>, std::string> create(
        const Gpu& gpu, VkFormat format);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    VkRenderPass render_pass() const { return pipeline_->render_pass(); }

    // Registers premultiplied pixels as a texture; the GPU copy is made at the next
    // update_textures(). The handle stays valid for the renderer's life.
    std::uintptr_t register_texture(Image image);
    // Gives a registered texture new pixels (the glyph atlas after a scale change).
    void replace_texture(std::uintptr_t handle, Image image);
    // Uploads every texture with new pixels; true when there was any.
    [[nodiscard]] std::expected<bool, std::string> update_textures();

    // Copies the meshes into the buffers of frame slot `slot` (whose previous use has
    // finished) and records their drawing into `commands`, inside a begun render pass.
    [[nodiscard]] std::expected<void, std::string> draw(VkCommandBuffer commands, std::size_t slot,
                                                        const ImDrawData& data,
                                                        ScreenDescription screen);

  private:
    struct Texture;
    // A buffer in memory that both the processor and the GPU see, mapped for its whole life.
    struct Buffer {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VkDeviceSize size = 0;
        void* mapped = nullptr;
    };

    explicit Renderer(const Gpu& gpu);
    // Set-up, after the pipeline: the pool of the textures' descriptor sets and the command
    // pool of their uploads.
    [[nodiscard]] std::expected<void, std::string> create_texture_pools();

    // Buffers.
    [[nodiscard]] std::expected<std::uint32_t, std::string> memory_type(
        std::uint32_t allowed, VkMemoryPropertyFlags wanted) const;
    [[nodiscard]] std::expected<Buffer, std::string> create_buffer(VkDeviceSize size,
                                                                   VkBufferUsageFlags usage);
    void destroy_buffer(Buffer& buffer);
    [[nodiscard]] std::expected<void, std::string> ensure_size(Buffer& buffer, VkDeviceSize size,
                                                               VkBufferUsageFlags usage);

    // Textures: the font's glyph atlas and the logo alike.
    [[nodiscard]] std::expected<void, std::string> upload(Texture& texture);
    [[nodiscard]] std::expected<void, std::string> create_image(Texture& texture,
                                                                std::uint32_t width,
                                                                std::uint32_t height);
    void destroy_image(Texture& texture);
    [[nodiscard]] std::expected<void, std::string> bind_descriptor(Texture& texture);
    [[nodiscard]] std::expected<void, std::string> copy_pixels(const Texture& texture,
                                                               const Image& pixels);

    // A frame.
    [[nodiscard]] std::expected<void, std::string> upload_meshes(std::size_t slot,
                                                                 const ImDrawData& data);
    void record_draws(VkCommandBuffer commands, std::size_t slot, const ImDrawData& data,
                      ScreenDescription screen) const;

    const Gpu& gpu_;
    std::unique_ptr<Pipeline> pipeline_;
    VkDescriptorPool descriptor_pool_ = VK_NULL_HANDLE;
    VkCommandPool upload_pool_ = VK_NULL_HANDLE;
    std::vector<std::unique_ptr<Texture>> textures_;
    std::array<Buffer, kFramesInFlight> vertices_{};
    std::array<Buffer, kFramesInFlight> indices_{};
};

}  // namespace gui
