#include "gui/view.hpp"

#include <imgui.h>

#include <string>

#include "app/fatal.hpp"
#include "gui/progress.hpp"

namespace gui {
namespace {

constexpr float kLogoPoints = 280.0f;
constexpr ImU32 kBarBackground = IM_COL32(255, 255, 255, 255);
constexpr ImU32 kBarOutline = IM_COL32(100, 100, 100, 255);
constexpr ImU32 kBarFill = IM_COL32(0, 169, 254, 255);
constexpr float kBarOutlineWidth = 0.5f;

// Moves the cursor so that an item `width` wide sits in the middle of the column. An item wider
// than the column overflows on both sides and the panel clips it.
void centre_next(float width) {
    const float free = ImGui::GetContentRegionAvail().x - width;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + free / 2.0f);
}

void centred_heading(const char* text, const ViewFonts& fonts) {
    ImGui::PushFont(fonts.heading);
    centre_next(ImGui::CalcTextSize(text).x);
    ImGui::TextUnformatted(text);
    ImGui::PopFont();
}

// The bar row: a white, grey-outlined bar as wide as the column and as high as an interactive
// widget, filled from the left by the fraction, with the percent over it.
void download_bar(float fraction, const ViewFonts& fonts) {
    const float width = ImGui::GetContentRegionAvail().x;
    const float height = ImGui::GetFrameHeight();
    const ImVec2 top_left = ImGui::GetCursorScreenPos();
    const ImVec2 bottom_right{top_left.x + width, top_left.y + height};
    ImDrawList& draw = *ImGui::GetWindowDrawList();
    draw.AddRectFilled(top_left, bottom_right, kBarBackground);
    draw.AddRect(top_left, bottom_right, kBarOutline, 0.0f, 0, kBarOutlineWidth);
    // A fraction above 1 runs past the bar up to where the panel clips.
    const float fill = fill_width(width, fraction, draw.GetClipRectMax().x - top_left.x);
    if (fill > 0.0f) {
        draw.AddRectFilled(top_left, {top_left.x + fill, bottom_right.y}, kBarFill);
    }

    const std::string percent = std::to_string(download_percent(fraction)) + "%";
    ImGui::PushFont(fonts.heading);
    const ImVec2 text = ImGui::CalcTextSize(percent.c_str());
    draw.AddText(ImGui::GetFont(), ImGui::GetFontSize(),
                 {top_left.x + (width - text.x) / 2.0f, top_left.y},
                 ImGui::GetColorU32(ImGuiCol_Text), percent.c_str());
    ImGui::PopFont();
    ImGui::Dummy({width, height > text.y ? height : text.y});
}

void install_boxes(const app::Installing& installing) {
    // Copies: a click ticks a box for this frame only.
    bool write_archive = installing.write_archive;
    bool update_database = installing.update_database;
    bool decompress_update = installing.decompress_update;
    ImGui::BeginGroup();
    ImGui::Checkbox("Write Archive", &write_archive);
    ImGui::Checkbox("Update Database", &update_database);
    ImGui::Checkbox("Decompress Update", &decompress_update);
    ImGui::EndGroup();
}

struct StateSection {
    const ViewFonts& fonts;
    void operator()(const app::Starting&) const {}
    void operator()(const app::Ready&) const {}
    void operator()(const app::CheckingUpdates&) const {
        centred_heading("Checking Updates...", fonts);
    }
    void operator()(const app::Downloading& downloading) const {
        const float fraction = download_fraction(downloading.received, downloading.total);
        centred_heading("Downloading...", fonts);
        download_bar(fraction, fonts);
    }
    void operator()(const app::Installing& installing) const {
        centred_heading("Installing...", fonts);
        install_boxes(installing);
    }
    void operator()(const app::Launching&) const { centred_heading("Launching...", fonts); }
    void operator()(const app::Waiting&) const {
        centred_heading("Waiting for another run...", fonts);
    }
};

}  // namespace

std::chrono::nanoseconds progress_view(const app::Application& application,
                                       const ViewFonts& fonts) {
    const std::optional<app::TextureHandle> logo = application.logo();
    if (!logo)
        app::fatal("The progress view has no logo to draw.");
    centre_next(kLogoPoints);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the handle is the texture's address
    ImGui::Image(reinterpret_cast<ImTextureID>(*logo), {kLogoPoints, kLogoPoints});
    // The blank body line under the logo.
    ImGui::Dummy({0.0f, ImGui::GetTextLineHeight()});

    return application.with_state([&](const app::State& state) {
        const auto taken = std::chrono::steady_clock::now();
        std::visit(StateSection{fonts}, state);
        return std::chrono::steady_clock::now() - taken;
    });
}

std::chrono::nanoseconds central_panel(const app::Application& application,
                                       const ViewFonts& fonts) {
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos({0.0f, 0.0f});
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {8.0f, 8.0f});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    constexpr ImGuiWindowFlags kPanel =
        ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollWithMouse |
        ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNav;
    ImGui::Begin("central panel", nullptr, kPanel);
    const auto held = progress_view(application, fonts);
    ImGui::End();
    ImGui::PopStyleVar(3);
    return held;
}

}  // namespace gui
