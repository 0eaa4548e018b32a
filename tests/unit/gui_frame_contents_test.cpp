/*
 * Lays out small ImGui frames without a window and checks when two captures of them compare equal.
 * A frame goes through NewFrame, the caller's drawing, Render and then capture, along with a
 * screen description that takes part in the comparison. ImGui's draw data lasts only until the
 * next NewFrame, while the tests compare a capture with frames laid out after it, so a capture has
 * to keep what it compares.
 */
#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <vector>

#include "gui/frame_contents.hpp"

namespace {

using Draw = std::function<void(ImDrawList&)>;

// An ImGui context of its own with the default font, so that frames can be laid out without a
// window or a GPU.
class GuiFrameContents : public ::testing::Test {
  protected:
    void SetUp() override {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // With no file name ImGui neither reads nor writes its settings file, so one run cannot
        // influence the next.
        io.IniFilename = nullptr;
        io.DisplaySize = {320.0f, 400.0f};
        io.DeltaTime = 1.0f / 60.0f;
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        // Called because it builds the font atlas, which NewFrame needs when no renderer backend
        // provides it; the pixels themselves go unused.
        io.Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
    }
    void TearDown() override { ImGui::DestroyContext(context_); }

    // The contents of one frame with nothing in it but what `draw` adds.
    static gui::FrameContents frame(const Draw& draw,
                                    gui::ScreenDescription screen = {320, 400, 1.0f}) {
        ImGui::NewFrame();
        // The foreground list belongs to no ImGui window, so shapes reach the draw data without
        // one being opened.
        draw(*ImGui::GetForegroundDrawList());
        ImGui::Render();
        gui::FrameContents contents;
        contents.capture(*ImGui::GetDrawData(), screen);
        return contents;
    }

  private:
    ImGuiContext* context_ = nullptr;
};

// Made-up ids: nothing here renders them, so it only matters that the two differ.
const auto kLogo = reinterpret_cast<ImTextureID>(std::uintptr_t{0x1000});
const auto kOtherTexture = reinterpret_cast<ImTextureID>(std::uintptr_t{0x2000});

// A bar filled to x = 150 and the logo over it: the kind of frame the view draws.
void bar_and_logo(ImDrawList& draw) {
    draw.AddRectFilled({8.0f, 331.0f}, {150.0f, 349.0f}, IM_COL32(0, 169, 254, 255));
    draw.AddImage(kLogo, {20.0f, 8.0f}, {300.0f, 288.0f});
}

TEST_F(GuiFrameContents, EqualOnlyWhenEverythingTheRendererDrawsFromIsEqual) {
    const gui::FrameContents reference = frame(bar_and_logo);
    struct Case {
        const char* label;
        Draw draw;
        gui::ScreenDescription screen;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"the same frame laid out again", bar_and_logo, {320, 400, 1.0f}, true},
        {"the fill a quarter pixel longer",
         [](ImDrawList& draw) {
             // 150.25 is exact in a float, so the frames would only compare equal if positions
             // were rounded on the way.
             draw.AddRectFilled({8.0f, 331.0f}, {150.25f, 349.0f}, IM_COL32(0, 169, 254, 255));
             draw.AddImage(kLogo, {20.0f, 8.0f}, {300.0f, 288.0f});
         },
         {320, 400, 1.0f},
         false},
        {"another colour",
         [](ImDrawList& draw) {
             draw.AddRectFilled({8.0f, 331.0f}, {150.0f, 349.0f}, IM_COL32(0, 169, 253, 255));
             draw.AddImage(kLogo, {20.0f, 8.0f}, {300.0f, 288.0f});
         },
         {320, 400, 1.0f},
         false},
        {"another texture",
         [](ImDrawList& draw) {
             draw.AddRectFilled({8.0f, 331.0f}, {150.0f, 349.0f}, IM_COL32(0, 169, 254, 255));
             draw.AddImage(kOtherTexture, {20.0f, 8.0f}, {300.0f, 288.0f});
         },
         {320, 400, 1.0f},
         false},
        {"another clip rectangle",
         [](ImDrawList& draw) {
             // The narrower clip still holds both shapes, whose right edges are at 150 and 300, so
             // the difference has to come from the clip rectangle itself.
             draw.PushClipRect({0.0f, 0.0f}, {312.0f, 400.0f});
             bar_and_logo(draw);
             draw.PopClipRect();
         },
         {320, 400, 1.0f},
         false},
        {"one more triangle",
         [](ImDrawList& draw) {
             bar_and_logo(draw);
             draw.AddTriangleFilled({0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}, IM_COL32_WHITE);
         },
         {320, 400, 1.0f},
         false},
        {"another scale", bar_and_logo, {320, 400, 1.25f}, false},
        {"another frame size", bar_and_logo, {400, 320, 1.0f}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frame(c.draw, c.screen) == reference, c.equal) << c.label;
    }
}

TEST_F(GuiFrameContents, CapturingReplacesWhatWasHeld) {
    gui::FrameContents contents = frame(bar_and_logo);
    const gui::FrameContents empty = frame([](ImDrawList&) {});
    // Captures into the object that already holds the bar and the logo; anything left over from
    // them would make it differ from the empty frame.
    ImGui::NewFrame();
    ImGui::Render();
    contents.capture(*ImGui::GetDrawData(), {320, 400, 1.0f});
    EXPECT_EQ(contents, empty);
}

}  // namespace
