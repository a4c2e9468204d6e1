/*
 * Draws three small pieces that keep no state of their own: a title row with a toggle, a list of
 * options and a line of hint text. Each works on what the caller passes in, and a click changes
 * the caller's variable directly.
 */
#include "app/panels/section_header.hpp"

#include <imgui.h>

#include "app/panels/panel_style.hpp"
#include "app/panels/panels.hpp"

namespace kestrum {

void section_header_contents(std::string_view title, bool& open) {
    const std::string text(title);
    ImGui::PushFont(panel_font(14, true));
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopFont();
    ImGui::SameLine();
    // One id for both labels, so the button stays the same item when it flips.
    const char* label = open ? "\u2013###section toggle" : "+###section toggle";
    align_button_right(label);
    // The toggle's own id is the same in every section, so the title is pushed to tell the buttons
    // of different sections apart.
    ImGui::PushID(text.c_str());
    if (ImGui::Button(label)) open = !open;
    ImGui::PopID();
}

bool option_list_contents(std::span<const SettingOption> options, std::string& current,
                          const std::function<bool(std::string_view)>& enabled) {
    bool changed = false;
    for (const SettingOption& option : options) {
        const std::string label(option.label);
        const bool allowed = enabled(option.value);
        ImGui::BeginDisabled(!allowed);
        // The index serves as id, so two options with equal labels remain separate items.
        ImGui::PushID(static_cast<int>(&option - options.data()));
        const bool chosen = ImGui::Selectable(label.c_str(), current == option.value);
        ImGui::PopID();
        ImGui::EndDisabled();
        if (chosen && allowed && current != option.value) {
            current = std::string(option.value);
            changed = true;
        }
    }
    return changed;
}

void overlay_hint_contents(std::string_view text) {
    const std::string label(text);
    ImGui::PushFont(panel_font(12));
    ImGui::TextUnformatted(label.c_str());
    ImGui::PopFont();
}

}  // namespace kestrum
