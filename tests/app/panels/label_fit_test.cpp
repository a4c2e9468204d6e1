// Long labels of the side panels and the Settings panel at their default width of 286
// points: each one fits or wraps; none runs past the panel's right edge.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "app/panels/chart.hpp"
#include "app/panels/settings_panel.hpp"
#include "app/panels/settings_tabs.hpp"
#include "app/panels/visualization_panel.hpp"
#include "gui_frames.hpp"

namespace kestrum {
namespace {

struct Extent {
    float right_edge = 0.0f;  // where the contents may end
    float widest = 0.0f;      // where the widest item ended
};

// The body drawn in a window whose contents are `width` wide; `section_wraps` wraps hints at
// its edge as the Settings panel's sections do (the forces area sets no wrap of its own).
Extent drawn_extent(test::GuiFrames& gui, float width, bool section_wraps, const std::function<void()>& body) {
    Extent extent;
    for (int i = 0; i < 2; ++i) {
        gui.frame([&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(width + 2.0f * ImGui::GetStyle().WindowPadding.x, 900.0f));
            ImGui::Begin("##fit", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            if (section_wraps) ImGui::PushTextWrapPos(0.0f);
            body();
            if (section_wraps) ImGui::PopTextWrapPos();
            const ImGuiWindow* window = ImGui::GetCurrentWindow();
            extent.right_edge = window->WorkRect.Max.x;
            extent.widest = window->DC.CursorMaxPos.x;
            ImGui::End();
        });
    }
    return extent;
}

TEST(LabelFit, LongLabelsStayWithinThePanelsDefaultWidth) {
    test::GuiFrames gui;
    bool video = true, panels = false, data = false, sim_time = false, choose = false, freeze_save = false;
    double du_per_second = 1.0, every = 10.0, max_gb = 20.0;
    AppState state = default_app_state();
    state.saved_result_text =
        "Saved result · Cd 0.814 · Cl 0.435 · Drag 835.1 N · Lift 446.0 N · averaged over 2.5 D/U (converged) · "
        "press Start to recompute";
    struct Case {
        const char* what;
        float width;
        bool section_wraps;
        std::function<void()> body;
    };
    const Case cases[] = {
        {"Settings › Recording", kSettingsContentWidth, true,
         [&] {
             settings_tab_recording({video, panels, data, sim_time, du_per_second, every, max_gb},
                                    [] { return std::nullopt; });
         }},
        {"Settings › Storage", kSettingsContentWidth, true,
         [&] { settings_tab_storage(std::nullopt, choose, freeze_save, std::pair{120u, 850'000'000u}); }},
        {"the forces panel with a saved result", kVisualizationWidth, false, [&] { forces_chart_panel(state); }},
    };
    for (const Case& c : cases) {
        const Extent extent = drawn_extent(gui, c.width, c.section_wraps, c.body);
        EXPECT_LE(extent.widest, extent.right_edge + 0.5f) << c.what;
    }
}

}  // namespace
}  // namespace kestrum
