#pragma once
// Finding a widget of a headless GUI frame by its id and clicking it with the test's pointer.
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <optional>

#include "gui_frames.hpp"

namespace kestrum::test {

// A point of the window `window` over which the widget `id` is hovered and enabled, found by
// moving the pointer over the window in small steps; none when no point hovers it. `draw` refreshes `id`
// inside the window, where the widget's id can be worked out.
inline std::optional<ImVec2> point_over(GuiFrames& gui, const std::function<void()>& draw, const char* window,
                                        const ImGuiID& id) {
    // A window that fits its contents takes its size in its second frame.
    gui.frame(draw);
    gui.frame(draw);
    const ImRect area = GuiFrames::rect_of(window);
    for (float y = area.Min.y + 2.0f; y < area.Max.y; y += 4.0f) {
        for (float x = area.Min.x + 4.0f; x < area.Max.x; x += 8.0f) {
            gui.frame(draw, PointerInput{ImVec2(x, y), false});
            const ImGuiContext& g = *ImGui::GetCurrentContext();
            if (g.HoveredId == id && id != 0 && !g.HoveredIdDisabled) return ImVec2(x, y);
        }
    }
    return std::nullopt;
}

// Press and release at `at`; the release frame is the frame of the click.
inline void click_at(GuiFrames& gui, const std::function<void()>& draw, ImVec2 at,
                     const std::function<void()>& in_click_frame = {}) {
    gui.frame(draw, PointerInput{at, false});
    gui.frame(draw, PointerInput{at, true});
    gui.frame(
        [&] {
            draw();
            if (in_click_frame) in_click_frame();
        },
        PointerInput{at, false});
}

// The id of `label` in cell `cell` of the grid `grid` drawn in the current window.
inline ImGuiID grid_item_id(const char* grid, int cell, const char* label) {
    const ImGuiTable* table = ImGui::TableFindByID(ImGui::GetID(grid));
    if (!table) return 0;
    ImGui::PushOverrideID(table->ID);
    ImGui::PushID(cell);
    const ImGuiID id = ImGui::GetID(label);
    ImGui::PopID();
    ImGui::PopID();
    return id;
}

}  // namespace kestrum::test
