#include "app/panels/menu_bar.hpp"

#include <imgui.h>

#include <algorithm>
#include <string>

#include "app/panels/panels.hpp"

namespace kestrum {

void apply_menu_bar_clicks(const MenuBarClicks& clicks, bool& settings_open, bool& file_menu_open,
                           bool& help_menu_open) {
    if (clicks.file) {
        file_menu_open = !file_menu_open;
        help_menu_open = false;
    }
    if (clicks.settings) settings_open = !settings_open;
    if (clicks.help) {
        help_menu_open = !help_menu_open;
        file_menu_open = false;
    }
}

void menu_bar_contents(bool& settings_open, bool& file_menu_open, bool& help_menu_open) {
    MenuBarClicks clicks;
    ImGui::PushFont(panel_font(13));
    clicks.file = ImGui::Button("File \u25BC");
    ImGui::PopFont();
    ImGui::SameLine();
    clicks.settings = ImGui::Button("Settings");
    ImGui::SameLine();
    ImGui::PushFont(panel_font(13));
    clicks.help = ImGui::Button("Help \u25BC");
    ImGui::PopFont();
    apply_menu_bar_clicks(clicks, settings_open, file_menu_open, help_menu_open);
}

bool menu_entry_ui(std::string_view label, bool enabled) {
    constexpr float kEntryHeight = 22.0f;
    const std::string text(label);
    ImGui::BeginDisabled(!enabled);
    // Only the toolkit's hover and press highlights show; the entry itself has no frame.
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ButtonTextAlign, ImVec2(0.0f, 0.5f));
    const float label_width = ImGui::CalcTextSize(text.c_str(), nullptr, true).x + 2.0f * ImGui::GetStyle().FramePadding.x;
    const float width = std::max(ImGui::GetContentRegionAvail().x, label_width);
    const bool clicked = ImGui::Button(text.c_str(), ImVec2(width, kEntryHeight));
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    ImGui::EndDisabled();
    return clicked && enabled;
}

}  // namespace kestrum
