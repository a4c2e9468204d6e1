/*
 * Draws the Help drop-down and holds the texts of the shortcut list. The tables only describe keys
 * and bind none, so a changed key has to be changed here as well. The list in the menu and
 * keyboard_shortcuts read the same group table. The online help is opened straight from the menu,
 * while the About box is only requested through the state.
 */
#include "app/panels/help_menu.hpp"

#include <imgui.h>

#include <string>

#include "app/panels/menu_bar.hpp"
#include "app/panels/panels.hpp"
#include "platform/web_address.hpp"

namespace kestrum {
namespace {

constexpr ShortcutRow kCameraRows[] = {
    {"Numpad 1 / 3 / 7", "Front, side, top view"},
    {"Ctrl + Numpad", "Opposite view"},
    {"Numpad 5", "Perspective / orthographic"},
    {"H", "Show / hide panels"},
};
constexpr ShortcutRow kGizmoRows[] = {
    {"G", "Move (nozzle or slice plane)"},
    {"S", "Scale the nozzle opening"},
    {"X / Y / Z", "Lock axis (S: Y = width, Z = height)"},
    {"Enter / Click", "Confirm"},
    {"Esc / Right-click", "Cancel"},
};
constexpr ShortcutRow kVisualizationRows[] = {
    {"1 / 2 / 3", "Particles / Streamlines / Slice"},
    {"4 / 5", "Pressure / Vortices"},
};
constexpr ShortcutRow kProjectRows[] = {
    {"Ctrl + S", "Save project"},
    {"Ctrl + Shift + S", "Save as\u2026"},
    {"Ctrl + N", "New (empty scene)"},
    {"Ctrl + O", "Open project"},
};
// The groups hold spans over the row tables above and own nothing. All of them are namespace-scope
// constants, so the span from keyboard_shortcuts stays valid for the whole program.
constexpr ShortcutGroup kShortcutGroups[] = {
    {"Camera & view", kCameraRows},
    {"Gizmo (mouse over the view)", kGizmoRows},
    {"Visualization", kVisualizationRows},
    {"Project", kProjectRows},
};

constexpr int kHeadingSize = 11;

// A heading, then per row the keys at the left and the description against the right edge.
void shortcut_list() {
    for (const ShortcutGroup& group : kShortcutGroups) {
        // Copied into a string because the ImGui calls below take a null-terminated text, which a
        // string_view does not promise.
        const std::string heading(group.heading);
        ImGui::PushFont(panel_font(kHeadingSize));
        ImGui::PushStyleColor(ImGuiCol_Text, kHintColour);
        ImGui::TextUnformatted(heading.c_str());
        ImGui::PopStyleColor();
        ImGui::PopFont();
        for (const ShortcutRow& row : group.rows) {
            const std::string keys(row.keys), description(row.description);
            ImGui::TextUnformatted(keys.c_str());
            ImGui::SameLine();
            // After SameLine the cursor is just past the keys, and adding the width still free
            // gives the right edge. With the cursor at 90 and 220 free, the edge is 310, so a
            // description 150 wide starts at 160.
            const float right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
            ImGui::SetCursorPosX(right - ImGui::CalcTextSize(description.c_str()).x);
            ImGui::PushStyleColor(ImGuiCol_Text, kHintColour);
            ImGui::TextUnformatted(description.c_str());
            ImGui::PopStyleColor();
        }
    }
}

}  // namespace

std::span<const ShortcutGroup> keyboard_shortcuts() { return kShortcutGroups; }

void help_menu(AppState& state) {
    menu_column("##help menu", kHelpMenuWidth, [&] {
        // Sets only the first state of the tree node that follows; after that the user's own
        // folding holds.
        ImGui::SetNextItemOpen(state.open_target_given, ImGuiCond_Once);
        if (ImGui::TreeNodeEx("Keyboard shortcuts \u203a", ImGuiTreeNodeFlags_SpanAvailWidth)) {
            shortcut_list();
            // Belongs inside the branch: a tree node that is closed has pushed nothing to pop.
            ImGui::TreePop();
        }
        if (menu_entry_ui("Online help \u2197", true, true)) {
            // Whether a browser came up is the desktop's affair; the menu closes either way.
            (void)platform::open_web_address(kOnlineHelpAddress);
            state.help_menu_open = false;
        }
        ImGui::Separator();
        if (menu_entry_ui("About Kestrum CFD", true, true)) {
            // The request is kept in the state, so it outlasts the menu, which closes in the same
            // step.
            state.about_open = true;
            state.help_menu_open = false;
        }
    });
}

}  // namespace kestrum
