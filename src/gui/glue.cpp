#include "gui/glue.hpp"

#include <backends/imgui_impl_sdl.h>
#include <imgui.h>
#include <imgui_freetype.h>

#include <array>

#include "gui/embedded.hpp"

namespace gui {
namespace {

constexpr float kBodyPoints = 14.0f;
constexpr float kHeadingPoints = 20.0f;

ImVec4 opaque_grey(int level) {
    const float value = static_cast<float>(level) / 255.0f;
    return {value, value, value, 1.0f};
}

}  // namespace

Glue::Glue(SDL_Window* window, float scale) {
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // nothing to remember between runs
    io.LogFilename = nullptr;
    ImGui_ImplSDL2_InitForVulkan(window);
    ImGui::StyleColorsLight();
    ImGuiStyle& style = ImGui::GetStyle();
    style.Colors[ImGuiCol_WindowBg] = opaque_grey(220);
    style.Colors[ImGuiCol_Text] = opaque_grey(70);
    // An interactive widget 18 points high and 3 points between items: with the 280-point
    // logo, the blank line, the heading and three check boxes that is 383 points, which fits
    // the 400-pixel window inside its 8-point margins (ImGui's own 20 and 4 would not).
    style.FramePadding.y = 2.0f;
    style.ItemSpacing.y = 3.0f;
    build_fonts(scale);
}

Glue::~Glue() {
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();
}

void Glue::handle(const SDL_Event& event) {
    ImGui_ImplSDL2_ProcessEvent(&event);
}

void Glue::build_fonts(float scale) {
    ImGuiIO& io = ImGui::GetIO();
    const ImTextureID texture = io.Fonts->TexID;
    io.Fonts->Clear();
    io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;  // the font lives in the program's read-only data
    const auto font = embedded::font();
    auto* data = const_cast<unsigned char*>(font.data());
    const int size = static_cast<int>(font.size());
    fonts_.body = io.Fonts->AddFontFromMemoryTTF(data, size, kBodyPoints * scale, &config);
    fonts_.heading = io.Fonts->AddFontFromMemoryTTF(data, size, kHeadingPoints * scale, &config);
    io.Fonts->Build();
    io.Fonts->SetTexID(texture);
    io.FontDefault = fonts_.body;
    // Glyphs are made in pixels; the UI is laid out in points.
    io.FontGlobalScale = 1.0f / scale;
    font_scale_ = scale;
}

bool Glue::prepare_fonts(float scale) {
    if (scale == font_scale_)
        return false;
    build_fonts(scale);
    return true;
}

Image Glue::glyph_image() const {
    unsigned char* coverage = nullptr;
    int width = 0;
    int height = 0;
    ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&coverage, &width, &height);
    // White at every coverage level, premultiplied the same way as the logo.
    std::array<Rgba, 256> white{};
    for (int level = 0; level < 256; ++level) {
        const auto alpha = static_cast<std::uint8_t>(level);
        white[static_cast<std::size_t>(level)] = premultiply({255, 255, 255, alpha});
    }
    Image image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
    const auto count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    image.pixels.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        image.pixels.push_back(white[coverage[i]]);
    return image;
}

void Glue::set_glyph_texture(std::uintptr_t handle) {
    // The handle is the texture's address, which ImGui carries as its pointer-sized texture ID
    // and hands back to the renderer.
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address made an integer and back, as above
    ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(handle));
}

void Glue::begin_frame(double seconds, ScreenDescription screen) {
    ImGui_ImplSDL2_NewFrame();
    ImGuiIO& io = ImGui::GetIO();
    // The frame keeps the size read when the window was made; only the scale follows the
    // window.
    io.DisplaySize = {static_cast<float>(screen.width) / screen.scale,
                      static_cast<float>(screen.height) / screen.scale};
    io.DisplayFramebufferScale = {screen.scale, screen.scale};
    const double delta = seconds - last_time_;
    io.DeltaTime = delta > 0.0 ? static_cast<float>(delta) : 1.0e-6f;
    last_time_ = seconds;
    ImGui::NewFrame();
}

const ImDrawData& Glue::end_frame() {
    ImGui::Render();
    return *ImGui::GetDrawData();
}

}  // namespace gui
