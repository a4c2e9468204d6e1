/*
 * Supplies the About box's version line, logo and contents, and draws the same logo at a chosen
 * width and opacity for the splash. The texture is registered once per GUI context and found again
 * by id, so callers may ask for it every frame; the two drawing functions take it as an argument
 * and need a current ImGui window.
 */
#include "app/panels/about_box.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <vector>

#include "app/panels/panel_style.hpp"
#include "app/panels/panels.hpp"

namespace kestrum {

std::string version_line() { return fmt::format("Version {} \u00b7 build {}", kVersionText, kBuildDateText); }

GuiTexture about_logo_texture() {
    ImGuiContext* context = ImGui::GetCurrentContext();
    // Hashed from the name alone, without the window's id stack, so the same entry is found from
    // any window.
    const ImGuiID id = ImHashStr("kestrum-logo");
    if (GuiTexture kept = kept_gui_texture(context, id)) return kept;
    const auto pixels = splash_picture_pixels();
    GuiTexture logo = register_gui_texture("kestrum-logo", kSplashWidth, kSplashHeight,
                                           std::vector<std::uint8_t>(pixels.begin(), pixels.end()));
    keep_gui_texture(context, id, logo);
    return logo;
}

void about_window_content(const GuiTexture& logo, bool& about_open) {
    // Half the picture's pixel size.
    const ImVec2 logo_size(kSplashWidth / 2.0f, kSplashHeight / 2.0f);
    // The logo spans the box from edge to edge, over the window's margins.
    const ImVec2 corner = ImGui::GetWindowPos();
    // The last argument, false, replaces the current clip rectangle instead of intersecting with
    // it; otherwise the logo would be cut at the window's padding.
    ImGui::PushClipRect(corner, ImVec2(corner.x + ImGui::GetWindowWidth(), corner.y + ImGui::GetWindowHeight()), false);
    ImGui::SetCursorScreenPos(corner);
    ImGui::Image(gui_texture_id(logo), logo_size);
    ImGui::PopClipRect();
    ImGui::Dummy(ImVec2(0, 14));
    ImGui::PushFont(panel_font(11));
    ImGui::PushStyleColor(ImGuiCol_Text, kHintColour);
    ImGui::TextUnformatted(version_line().c_str());
    ImGui::PopStyleColor();
    ImGui::PopFont();
    ImGui::Dummy(ImVec2(0, 8));
    if (right_aligned_filled_button("Close", kAccentFill)) about_open = false;
}

void splash_image(const GuiTexture& splash, float width, std::uint8_t alpha) {
    const ImVec2 size(width, width * static_cast<float>(kSplashHeight) / static_cast<float>(kSplashWidth));
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // The space is taken even at alpha 0, so the layout below does not jump as the picture fades.
    // The position has to be read first, because Dummy moves the cursor.
    ImGui::Dummy(size);
    if (alpha == 0) return;
    ImGui::GetWindowDrawList()->AddImageRounded(gui_texture_id(splash), at, ImVec2(at.x + size.x, at.y + size.y),
                                                ImVec2(0, 0), ImVec2(1, 1), IM_COL32(255, 255, 255, alpha), 10.0f);
}

}  // namespace kestrum
