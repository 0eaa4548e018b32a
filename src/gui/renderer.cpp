// Why the window has a renderer of its own rather than the Vulkan renderer that comes with
// ImGui: the one in Debian's ImGui 1.86 binds nothing but its font atlas, so the logo (a texture
// of its own) could not be drawn, and it calls Vulkan through the loader's exported functions,
// so linking it would make the program need libvulkan.so.1 merely to start. This one binds the
// texture each draw command names and calls Vulkan only through volk's pointers, loaded when
// the window opens: a machine without Vulkan still runs the update, without a window.

#include "gui/renderer.hpp"

#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "gui/gpu.hpp"
#include "gui/vulkan_failure.hpp"

namespace gui {
namespace {

// Sizes the descriptor pool at one set per texture. A texture takes its set at its first upload
// and keeps it, so this is how many textures the pool is made for.
constexpr std::uint32_t kMaxTextures = 8;
// Sampling an sRGB format hands the shader linear values. The image and its view both use this
// constant and have to agree.
constexpr VkFormat kTextureFormat = VK_FORMAT_R8G8B8A8_SRGB;

// A barrier that moves the whole of a texture's image from one layout to another.
VkImageMemoryBarrier layout_change(VkImage image, VkImageLayout from, VkImageLayout to,
                                   VkAccessFlags written, VkAccessFlags read) {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = written;
    barrier.dstAccessMask = read;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    // Nothing changes owner between queue families, so the barrier only orders accesses and
    // changes the layout.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return barrier;
}

// Where a draw command's clip rectangle (in points) falls in the frame (in pixels), cut to the
// frame; nothing when none of it is inside.
std::optional<VkRect2D> scissor_in_frame(const ImVec4& clip, ScreenDescription screen) {
    // Vulkan rejects negative scissor offsets, hence the floor of 0. At scale 2, a clip of (-5,
    // 10, 100, 50) points becomes left 0, top 20, right 200, bottom 100 in pixels.
    const float left = std::max(clip.x * screen.scale, 0.0f);
    const float top = std::max(clip.y * screen.scale, 0.0f);
    const float right = std::min(clip.z * screen.scale, static_cast<float>(screen.width));
    const float bottom = std::min(clip.w * screen.scale, static_cast<float>(screen.height));
    // Has to precede the casts below: a negative width or height has no valid unsigned conversion.
    if (right <= left || bottom <= top)
        return std::nullopt;
    // Start and size are truncated separately, so the rectangle never reaches past the frame: 10.5
    // to 20.25 gives offset 10 and extent 9.
    return VkRect2D{
        {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top)},
        {static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)}};
}

}  // namespace

// A texture's pixels on their way to the GPU and the Vulkan objects that hold them afterwards. Its
// own address is the handle given to ImGui, so it must stay at one place on the heap while draw
// commands can name it.
struct Renderer::Texture {
    Image pending;  // pixels waiting for upload; empty once uploaded
    bool needs_upload = true;
    // The size of the GPU image, not of `pending`; upload() compares the two to decide whether the
    // image can be reused.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    // Null until the first upload; record_draws() skips the texture until then.
    VkDescriptorSet set = VK_NULL_HANDLE;
};

// --- Set-up and tear-down ---------------------------------------------------------------------

Renderer::Renderer(const Gpu& gpu) : gpu_(gpu) {}

// Builds the pipeline, then the pools. An early return destroys the half-built renderer through
// its destructor, together with whatever it already owns.
std::expected<std::unique_ptr<Renderer>, std::string> Renderer::create(const Gpu& gpu,
                                                                       VkFormat format) {
    std::unique_ptr<Renderer> renderer(new Renderer(gpu));
    auto pipeline = Pipeline::create(gpu.device, format);
    if (!pipeline)
        return std::unexpected(pipeline.error());
    // The renderer owns the pipeline from here on; bind_descriptor() needs its set layout at the
    // first upload.
    renderer->pipeline_ = std::move(*pipeline);
    if (auto pools = renderer->create_texture_pools(); !pools)
        return std::unexpected(pools.error());
    return renderer;
}

std::expected<void, std::string> Renderer::create_texture_pools() {
    VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kMaxTextures};
    VkDescriptorPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    // The pool is made without the flag for freeing single sets, so sets go back only when the
    // whole pool is destroyed.
    pool.maxSets = kMaxTextures;
    pool.poolSizeCount = 1;
    pool.pPoolSizes = &pool_size;
    if (auto r = vkCreateDescriptorPool(gpu_.device, &pool, nullptr, &descriptor_pool_);
        r != VK_SUCCESS) {
        return std::unexpected(vulkan_failure("vkCreateDescriptorPool", r));
    }

    VkCommandPoolCreateInfo upload_pool{};
    upload_pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Upload command buffers are short-lived: copy_pixels() allocates one, submits it once and
    // frees it.
    upload_pool.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    // Must be the family of `gpu_.queue`, as command buffers from this pool are submitted there.
    upload_pool.queueFamilyIndex = gpu_.queue_family;
    if (auto r = vkCreateCommandPool(gpu_.device, &upload_pool, nullptr, &upload_pool_);
        r != VK_SUCCESS) {
        return std::unexpected(vulkan_failure("vkCreateCommandPool", r));
    }
    return {};
}

// Waits for the GPU first, because submitted frames may still read the buffers, images and
// descriptor sets released here. The device has to outlive the renderer: this body uses it, and
// the pipeline member is destroyed after it.
Renderer::~Renderer() {
    const VkDevice device = gpu_.device;
    vkDeviceWaitIdle(device);
    for (auto& texture : textures_)
        destroy_image(*texture);
    for (auto& buffer : vertices_)
        destroy_buffer(buffer);
    for (auto& buffer : indices_)
        destroy_buffer(buffer);
    vkDestroyCommandPool(device, upload_pool_, nullptr);
    vkDestroyDescriptorPool(device, descriptor_pool_, nullptr);
}

// --- Buffers ----------------------------------------------------------------------------------

std::expected<std::uint32_t, std::string> Renderer::memory_type(
    std::uint32_t allowed, VkMemoryPropertyFlags wanted) const {
    VkPhysicalDeviceMemoryProperties properties{};
    vkGetPhysicalDeviceMemoryProperties(gpu_.adapter, &properties);
    for (std::uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
        // Bit i of `allowed` stands for memory type i, so 6 (binary 110) admits types 1 and 2
        // only. The first admitted type with all the wanted properties wins; extra properties do
        // no harm.
        if ((allowed & (1u << i)) != 0 &&
            (properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
            return i;
        }
    }
    return std::unexpected(std::string("no suitable GPU memory type"));
}

// Makes a buffer with memory of its own that the CPU can write through `mapped` until
// destroy_buffer(). Each failure after the buffer exists releases what was made, so the caller
// gets either a complete buffer or nothing to clean up.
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
    // Coherent memory lets the callers write with a plain memcpy and submit without flushing the
    // mapped range.
    auto type = memory_type(requirements.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                             VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    if (!type) {
        destroy_buffer(buffer);
        return std::unexpected(type.error());
    }
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // The driver's figure, which may exceed `size` because of padding and alignment.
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
    // Records the size asked for, not the allocation's; ensure_size() compares against it.
    buffer.size = size;
    return buffer;
}

// Also accepts an empty buffer, since Vulkan ignores null handles here. The GPU must have finished
// with the buffer. The reset drops the stale handles and the mapped pointer, so a repeated call is
// harmless.
void Renderer::destroy_buffer(Buffer& buffer) {
    vkDestroyBuffer(gpu_.device, buffer.buffer, nullptr);
    vkFreeMemory(gpu_.device, buffer.memory, nullptr);  // unmaps too
    buffer = Buffer{};
}

// Leaves a buffer that is large enough alone and otherwise replaces it, losing its contents and
// changing `mapped`. The old buffer is destroyed at once, so no submitted frame may still be using
// it. If the new one cannot be made, the buffer stays empty.
std::expected<void, std::string> Renderer::ensure_size(Buffer& buffer, VkDeviceSize size,
                                                       VkBufferUsageFlags usage) {
    if (buffer.size >= size)
        return {};
    destroy_buffer(buffer);
    // Grows in steps so a slowly growing UI does not reallocate every frame.
    VkDeviceSize capacity = VkDeviceSize{64} * 1024;
    // Doubles from 64 KiB until the request fits: 150000 bytes goes through 65536 and 131072 to
    // 262144.
    while (capacity < size)
        capacity *= 2;
    auto created = create_buffer(capacity, usage);
    if (!created)
        return std::unexpected(created.error());
    buffer = *created;
    return {};
}

// --- Textures ---------------------------------------------------------------------------------

std::uintptr_t Renderer::register_texture(Image image) {
    // Only stores the pixels; the GPU work waits for update_textures(), so registering cannot fail
    // with a Vulkan error.
    auto texture = std::make_unique<Texture>();
    texture->pending = std::move(image);
    // The vector holds pointers, so its growth moves those and not the texture, and the address
    // stays valid as a handle.
    const auto handle = reinterpret_cast<std::uintptr_t>(texture.get());
    textures_.push_back(std::move(texture));
    return handle;
}

// Queues new pixels under the same handle, so draw commands naming it need no change. Until
// update_textures() runs, the old image is still the one drawn, and a second replacement before
// then overwrites the first. An unknown handle is ignored and its image dropped.
void Renderer::replace_texture(std::uintptr_t handle, Image image) {
    for (auto& texture : textures_) {
        if (reinterpret_cast<std::uintptr_t>(texture.get()) == handle) {
            texture->pending = std::move(image);
            texture->needs_upload = true;
            return;
        }
    }
}

// Uploads whatever is waiting and tells whether anything was. Run it before recording a frame: an
// upload may destroy an image or rewrite a descriptor set, which would invalidate commands already
// recorded with them. At the first failure it stops; that texture stays marked, so the next call
// tries it again.
std::expected<bool, std::string> Renderer::update_textures() {
    bool any = false;
    for (auto& texture : textures_) {
        if (!texture->needs_upload)
            continue;
        if (auto uploaded = upload(*texture); !uploaded)
            return std::unexpected(uploaded.error());
        texture->needs_upload = false;
        // The GPU has its own copy now, so the CPU's pixels can go.
        texture->pending = Image{};
        any = true;
    }
    return any;
}

std::expected<void, std::string> Renderer::upload(Texture& texture) {
    const Image& pixels = texture.pending;
    // Textures change rarely (the logo once, the glyphs on a scale change): the simplest safe
    // way is to let the GPU finish with the old image first.
    vkDeviceWaitIdle(gpu_.device);
    // Pixels of the same size go into the image there is; other sizes need a new one.
    if (texture.image == VK_NULL_HANDLE || texture.width != pixels.width ||
        texture.height != pixels.height) {
        // Safe only after the wait above, as earlier frames may have sampled this image.
        destroy_image(texture);
        if (auto created = create_image(texture, pixels.width, pixels.height); !created)
            return created;
        // A new image means a new view, so the set must be pointed at it. Reusing the image skips
        // this, because view and set still match.
        if (auto bound = bind_descriptor(texture); !bound)
            return bound;
    }
    return copy_pixels(texture, pixels);
}

// Makes the image, its memory and its view, without contents. Unlike create_buffer(), a failure
// leaves the parts already made in the texture, where destroy_image() finds them later.
std::expected<void, std::string> Renderer::create_image(Texture& texture, std::uint32_t width,
                                                        std::uint32_t height) {
    const VkDevice device = gpu_.device;
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = kTextureFormat;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    // Optimal tiling has a driver-specific layout that the CPU cannot write directly, which is why
    // copy_pixels() goes through a staging buffer.
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (auto r = vkCreateImage(device, &info, nullptr, &texture.image); r != VK_SUCCESS) {
        // A failed call may leave the handle undefined; null keeps destroy_image() from passing
        // rubbish to Vulkan.
        texture.image = VK_NULL_HANDLE;
        return std::unexpected(vulkan_failure("vkCreateImage", r));
    }

    VkMemoryRequirements requirements{};
    vkGetImageMemoryRequirements(device, texture.image, &requirements);
    // Device-local memory is quick to sample but need not be visible to the CPU.
    auto type = memory_type(requirements.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (!type)
        return std::unexpected(type.error());
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex = *type;
    if (auto r = vkAllocateMemory(device, &allocate, nullptr, &texture.memory); r != VK_SUCCESS) {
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
    // Set last, once image, memory and view all exist.
    texture.width = width;
    texture.height = height;
    return {};
}

// Releases the view before its image and the image before its memory. Callers must have waited for
// the GPU, as upload() and the destructor do. The descriptor set is kept, and the null image makes
// the next upload() create a new one whatever the size.
void Renderer::destroy_image(Texture& texture) {
    vkDestroyImageView(gpu_.device, texture.view, nullptr);
    vkDestroyImage(gpu_.device, texture.image, nullptr);
    vkFreeMemory(gpu_.device, texture.memory, nullptr);
    texture.view = VK_NULL_HANDLE;
    texture.image = VK_NULL_HANDLE;
    texture.memory = VK_NULL_HANDLE;
}

std::expected<void, std::string> Renderer::bind_descriptor(Texture& texture) {
    // A texture keeps its descriptor set for the renderer's life; a new image is written into
    // it.
    if (texture.set == VK_NULL_HANDLE) {
        const VkDescriptorSetLayout layout = pipeline_->set_layout();
        VkDescriptorSetAllocateInfo set{};
        set.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        set.descriptorPool = descriptor_pool_;
        set.descriptorSetCount = 1;
        set.pSetLayouts = &layout;
        // Running out of sets in the pool surfaces here as an error for the caller.
        if (auto r = vkAllocateDescriptorSets(gpu_.device, &set, &texture.set); r != VK_SUCCESS) {
            return std::unexpected(vulkan_failure("vkAllocateDescriptorSets", r));
        }
    }
    // A null sampler works only while the pipeline's set layout has the sampler built in. The
    // layout named here is the one copy_pixels() leaves the image in; the image need not be in it
    // yet, only when it is drawn.
    VkDescriptorImageInfo image_info{VK_NULL_HANDLE, texture.view,
                                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = texture.set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &image_info;
    vkUpdateDescriptorSets(gpu_.device, 1, &write, 0, nullptr);
    return {};
}

// Copies the pixels through a temporary CPU-visible buffer and returns when the GPU is done.
// `pixels` must hold width x height entries, since the copy reads that many, and at least one:
// Vulkan allows neither empty buffers nor empty images.
std::expected<void, std::string> Renderer::copy_pixels(const Texture& texture,
                                                       const Image& pixels) {
    const VkDevice device = gpu_.device;
    // Four bytes per pixel: 64 x 32 pixels make 2048 entries and 8192 bytes.
    const VkDeviceSize size = static_cast<VkDeviceSize>(pixels.pixels.size()) * sizeof(Rgba);
    auto staging = create_buffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    if (!staging)
        return std::unexpected(staging.error());
    std::memcpy(staging->mapped, pixels.pixels.data(), static_cast<std::size_t>(size));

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
    // The old contents go; the copy writes the image, then the fragment shader reads it.
    const VkImageMemoryBarrier to_transfer =
        layout_change(texture.image, VK_IMAGE_LAYOUT_UNDEFINED,
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT);
    // Nothing earlier needs waiting for, since upload() has already let the device go idle; this
    // barrier is there for the layout change.
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                         &to_transfer);
    // The zeroed offset and row length mean that the rows start at the buffer's beginning and
    // follow each other without padding.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {pixels.width, pixels.height, 1};
    vkCmdCopyBufferToImage(commands, staging->buffer, texture.image,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    const VkImageMemoryBarrier to_shader =
        layout_change(texture.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                      VK_ACCESS_SHADER_READ_BIT);
    // Makes the copied pixels visible to the fragment shader and puts the image in the layout that
    // the descriptor promises.
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                         &to_shader);
    vkEndCommandBuffer(commands);

    // The staging buffer must outlive the copy: wait for it.
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    // No fence is needed, because the wait that follows covers the whole queue.
    VkResult result = vkQueueSubmit(gpu_.queue, 1, &submit, VK_NULL_HANDLE);
    if (result == VK_SUCCESS)
        result = vkQueueWaitIdle(gpu_.queue);
    // Both are released before the result is looked at, so a failed upload does not leak them.
    vkFreeCommandBuffers(device, upload_pool_, 1, &commands);
    destroy_buffer(*staging);
    if (result != VK_SUCCESS)
        return std::unexpected(vulkan_failure("texture upload", result));
    return {};
}

// --- A frame ----------------------------------------------------------------------------------

std::expected<void, std::string> Renderer::draw(VkCommandBuffer commands, std::size_t slot,
                                                const ImDrawData& data, ScreenDescription screen) {
    // Returns before touching the buffers, as a frame without geometry needs none. Otherwise the
    // caller must have begun the render pass on `commands`, and the GPU must have finished the
    // last frame that used `slot`, whose buffers are overwritten or replaced here.
    if (data.TotalVtxCount == 0 || data.TotalIdxCount == 0)
        return {};
    if (auto uploaded = upload_meshes(slot, data); !uploaded)
        return uploaded;
    record_draws(commands, slot, data, screen);
    return {};
}

// Packs all the lists into the slot's two buffers. The totals in `data` must equal the sums of the
// lists' sizes, because they alone decide how much room there is for the copies.
std::expected<void, std::string> Renderer::upload_meshes(std::size_t slot, const ImDrawData& data) {
    const auto vertex_bytes = static_cast<VkDeviceSize>(data.TotalVtxCount) * sizeof(ImDrawVert);
    const auto index_bytes = static_cast<VkDeviceSize>(data.TotalIdxCount) * sizeof(ImDrawIdx);
    if (auto grown = ensure_size(vertices_[slot], vertex_bytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
        !grown) {
        return grown;
    }
    if (auto grown = ensure_size(indices_[slot], index_bytes, VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
        !grown) {
        return grown;
    }
    // Every list's vertices and indices one after the other, in the order of the lists.
    auto* vertex_out = static_cast<ImDrawVert*>(vertices_[slot].mapped);
    // Both pointers are fetched after ensure_size(), since growing a buffer gives it a new
    // mapping.
    auto* index_out = static_cast<ImDrawIdx*>(indices_[slot].mapped);
    for (int i = 0; i < data.CmdListsCount; ++i) {
        const ImDrawList& list = *data.CmdLists[i];
        std::memcpy(vertex_out, list.VtxBuffer.Data,
                    static_cast<std::size_t>(list.VtxBuffer.Size) * sizeof(ImDrawVert));
        std::memcpy(index_out, list.IdxBuffer.Data,
                    static_cast<std::size_t>(list.IdxBuffer.Size) * sizeof(ImDrawIdx));
        // The pointers are typed, so these steps count vertices and indices, not bytes.
        vertex_out += list.VtxBuffer.Size;
        index_out += list.IdxBuffer.Size;
    }
    return {};
}

void Renderer::record_draws(VkCommandBuffer commands, std::size_t slot, const ImDrawData& data,
                            ScreenDescription screen) const {
    // Vertices are in points; the screen is the frame's physical size divided by the scale.
    const float points_wide = static_cast<float>(screen.width) / screen.scale;
    const float points_high = static_cast<float>(screen.height) / screen.scale;
    // Maps points, counted from the frame's top-left corner, to clip space from -1 to 1. A frame
    // 320 pixels wide at scale 2 is 160 points, so x scales by 0.0125: 0 lands on -1, 80 on 0 and
    // 160 on 1. Vulkan's y axis points down as ImGui's does, so nothing is flipped.
    PushConstants push{{2.0f / points_wide, 2.0f / points_high}, {-1.0f, -1.0f}};
    vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_->handle());
    const VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(commands, 0, 1, &vertices_[slot].buffer, &offset);
    // ImGui can be built with 16-bit or 32-bit indices; the type follows the size it was compiled
    // with.
    vkCmdBindIndexBuffer(commands, indices_[slot].buffer, 0,
                         sizeof(ImDrawIdx) == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
    vkCmdPushConstants(commands, pipeline_->layout(), VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(push),
                       &push);
    // In pixels, unlike the vertices: the viewport stretches clip space over the whole frame.
    VkViewport viewport{
        0.0f, 0.0f, static_cast<float>(screen.width), static_cast<float>(screen.height),
        0.0f, 1.0f};
    vkCmdSetViewport(commands, 0, 1, &viewport);

    // A command's vertices and indices start where its list's start in the shared buffers.
    std::uint32_t vertex_base = 0;
    // Both bases count elements, and must advance in the same order in which upload_meshes()
    // packed the lists.
    std::uint32_t index_base = 0;
    for (int i = 0; i < data.CmdListsCount; ++i) {
        const ImDrawList& list = *data.CmdLists[i];
        for (const ImDrawCmd& command : list.CmdBuffer) {
            if (command.UserCallback != nullptr)
                continue;  // the view sets none
            const std::optional<VkRect2D> scissor = scissor_in_frame(command.ClipRect, screen);
            if (!scissor)
                continue;
            vkCmdSetScissor(commands, 0, 1, &*scissor);
            // Turns the handle from register_texture() back into its texture. Any other non-null
            // value in a draw command would be followed as a wild pointer.
            auto* texture = reinterpret_cast<Texture*>(command.TextureId);
            // A texture not uploaded yet has no set to bind, so its draw is left out.
            if (texture == nullptr || texture->set == VK_NULL_HANDLE)
                continue;
            vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_->layout(),
                                    0, 1, &texture->set, 0, nullptr);
            // Indices count from their own list's start, and the GPU adds the vertex offset to
            // each. If the first list has 100 vertices and 150 indices, a command of the second
            // with IdxOffset 6 and VtxOffset 0 starts at index 156 and adds 100.
            vkCmdDrawIndexed(commands, command.ElemCount, 1, index_base + command.IdxOffset,
                             static_cast<std::int32_t>(vertex_base + command.VtxOffset), 0);
        }
        // Advances by the list's full size even when some of its commands were skipped, because
        // their data is in the buffers all the same.
        vertex_base += static_cast<std::uint32_t>(list.VtxBuffer.Size);
        index_base += static_cast<std::uint32_t>(list.IdxBuffer.Size);
    }
}

}  // namespace gui
