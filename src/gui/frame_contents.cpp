/*
 * Flattens a frame's draw data into one byte vector, so that comparing two frames is a comparison
 * of two vectors.
 */
#include "gui/frame_contents.hpp"

#include <imgui.h>

#include <cstring>

namespace gui {
namespace {

template <typename Value>
void append(std::vector<std::byte>& bytes, const Value* values, std::size_t count) {
    const std::size_t at = bytes.size();
    bytes.resize(at + sizeof(Value) * count);
    // An empty ImGui buffer may have a null data pointer, which memcpy must not be given even for
    // zero bytes.
    if (count != 0)
        std::memcpy(bytes.data() + at, values, sizeof(Value) * count);
}

template <typename Value>
void append(std::vector<std::byte>& bytes, const Value& value) {
    append(bytes, &value, 1);
}

}  // namespace

void FrameContents::capture(const ImDrawData& data, ScreenDescription screen) {
    bytes_.clear();
    append(bytes_, screen.width);
    append(bytes_, screen.height);
    append(bytes_, screen.scale);
    append(bytes_, data.CmdListsCount);
    for (int i = 0; i < data.CmdListsCount; ++i) {
        const ImDrawList& list = *data.CmdLists[i];
        // Each count goes in ahead of its elements, so different splits of the same data cannot
        // produce equal bytes.
        append(bytes_, list.VtxBuffer.Size);
        append(bytes_, list.VtxBuffer.Data, static_cast<std::size_t>(list.VtxBuffer.Size));
        append(bytes_, list.IdxBuffer.Size);
        append(bytes_, list.IdxBuffer.Data, static_cast<std::size_t>(list.IdxBuffer.Size));
        append(bytes_, list.CmdBuffer.Size);
        for (const ImDrawCmd& command : list.CmdBuffer) {
            // Fields are appended one by one, which keeps any padding inside the command out of
            // the comparison.
            append(bytes_, command.ClipRect);
            append(bytes_, command.TextureId);
            append(bytes_, command.VtxOffset);
            append(bytes_, command.IdxOffset);
            append(bytes_, command.ElemCount);
            append(bytes_, command.UserCallback);
        }
    }
}

}  // namespace gui
