/*
 * Draws the menu buttons and the entries of their menus without keeping state: the open flags
 * belong to the caller and are changed in place. menu_bar_contents collects one frame's clicks and
 * passes them to apply_menu_bar_clicks, which draws nothing. menu_column sets up the width that
 * menu_entry_ui then fills.
 */
#include "app/panels/menu_bar.hpp"

#include <imgui.h>

#include <algorithm>
#include <string>

#include "app/panels/panels.hpp"

namespace kestrum {

// File is handled before Help, so if both were set with both menus closed, Help would end up open
// and File closed.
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

float menu_bar_contents(bool& settings_open, bool& file_menu_open, bool& help_menu_open) {
    MenuBarClicks clicks;
    ImGui::PushFont(panel_font(13));
    clicks.file = ImGui::Button("File \u25BC");
    ImGui::PopFont();
    ImGui::SameLine();
    clicks.settings = ImGui::Button("Settings");
    ImGui::SameLine();
    ImGui::PushFont(panel_font(13));
    // Must be read before the button is drawn, since drawing moves the cursor on.
    const float help_left = ImGui::GetCursorScreenPos().x;
    clicks.help = ImGui::Button("Help \u25BC");
    ImGui::PopFont();
    apply_menu_bar_clicks(clicks, settings_open, file_menu_open, help_menu_open);
    return help_left;
}

bool menu_entry_ui(std::string_view label, bool enabled, bool strong) {
    constexpr float kEntryHeight = 22.0f;
    const std::string text(label);
    if (strong) ImGui::PushFont(panel_font(panel_text_size(), true));
    ImGui::BeginDisabled(!enabled);
    // Only the toolkit's hover and press highlights show; the entry itself has no frame.
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_ButtonTextAlign, ImVec2(0.0f, 0.5f));
    // Measured without any "##" suffix. The larger of this and the free width is used, so a long
    // label is not cut off in a narrow column.
    const float label_width = ImGui::CalcTextSize(text.c_str(), nullptr, true).x + 2.0f * ImGui::GetStyle().FramePadding.x;
    const float width = std::max(ImGui::GetContentRegionAvail().x, label_width);
    const bool clicked = ImGui::Button(text.c_str(), ImVec2(width, kEntryHeight));
    // The counts must match the pushes above: two style variables and one colour.
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
    ImGui::EndDisabled();
    if (strong) ImGui::PopFont();
    return clicked && enabled;
}

void menu_column(const char* id, float width, const std::function<void()>& body) {
    // A one-column table: inside it the free width is the column's, whatever the window's.
    if (!ImGui::BeginTable(id, 1, ImGuiTableFlags_NoPadOuterX | ImGuiTableFlags_NoPadInnerX, ImVec2(width, 0))) return;
    ImGui::TableSetupColumn("##menu", ImGuiTableColumnFlags_WidthFixed, width);
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    // Skipped when the table does not begin, so the body must not hold work that has to happen
    // each frame.
    body();
    ImGui::EndTable();
}

}  // namespace kestrum
