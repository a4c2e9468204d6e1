/*
 * Sets the shared sizes, places filled buttons at the right and registers the splash picture as a
 * texture.
 */
#include "app/panels/panel_style.hpp"

#include <vector>

#include "app/panels/splash_picture.hpp"

namespace kestrum {

void apply_panel_style(GuiStyle& style) {
    style.toolkit.ItemSpacing = ImVec2(8.0f, 5.0f);
    style.slider_width = 160.0f;
    style.toolkit.ScrollbarSize = 6.0f;
    style.toolkit.GrabMinSize = 12.0f;
    style.text.small = 11.0f;
    style.text.heading = 16.0f;
    style.text.body = style.text.monospace = style.text.button = 13.0f;
}

void align_button_right(const char* label) {
    // The last argument leaves out any part of the label after "##", which the button does not
    // draw either.
    const float width = ImGui::CalcTextSize(label, nullptr, true).x + 2.0f * ImGui::GetStyle().FramePadding.x;
    const float avail = ImGui::GetContentRegionAvail().x;
    // In a row too narrow for the button the cursor stays put, so the button never starts left of
    // it.
    if (avail > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + avail - width);
}

bool right_aligned_filled_button(const char* label, ImU32 fill) {
    align_button_right(label);
    ImGui::PushStyleColor(ImGuiCol_Button, fill);
    const bool clicked = ImGui::Button(label);
    ImGui::PopStyleColor();
    return clicked;
}

std::span<const std::uint8_t> splash_picture_pixels() { return kSplashPicture; }

GuiTexture load_splash_texture(ImGuiContext* context, ImGuiID id) {
    const auto pixels = splash_picture_pixels();
    // The texture gets its own copy of the pixels, as registration takes a vector.
    GuiTexture texture = register_gui_texture("kestrum-splash", kSplashWidth, kSplashHeight,
                                              std::vector<std::uint8_t>(pixels.begin(), pixels.end()));
    keep_gui_texture(context, id, texture);
    return texture;
}

}  // namespace kestrum
