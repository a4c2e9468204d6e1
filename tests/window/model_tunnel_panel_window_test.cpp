// The "Model & tunnel" panel in the program's own window, driven by pointer input that the X
// server delivers as a user's: the section's "–" closes and "+" opens it, choosing m/s in
// the "Speed unit" list converts the wind speed, and a click at the live slider's left end
// sets the slowest wind in the chosen unit.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/app_state.hpp"
#include "platform/window.hpp"
#include "support/panel_vertices.hpp"
#include "support/scoped_env.hpp"
#include "support/xtest/window_frames.hpp"
#include "support/xtest/xtest_input.hpp"

namespace kestrum::test {
namespace {

constexpr const char* kPanel = "Model & tunnel";

const ImGuiWindow* panel_window() { return ImGui::FindWindowByName(kPanel); }

// One user action and the state it must leave: a click at a point found in the last frame.
struct Step {
    const char* what;
    std::function<std::optional<ImVec2>()> where;
    std::function<bool(const AppState&)> done;
};

TEST(ModelTunnelPanelWindow, HeaderUnitListAndLiveSliderAnswerAUsersClicks) {
    ASSERT_TRUE(platform::initialise_window_system().has_value());
    auto input = XtestInput::open();
    ASSERT_TRUE(input.has_value()) << input.error();
    // Vulkan named: no driver test in a child process. No splash over the view.
    const ScopedEnv vulkan("KESTRUM_BACKENDS", "vulkan");
    const ScopedEnv no_splash("KESTRUM_NO_SPLASH", "");
    AppState state = default_app_state();
    state.gui = create_gui_context();

    const auto toggle = [] () -> std::optional<ImVec2> {
        const ImGuiWindow* panel = panel_window();
        if (!panel) return std::nullopt;
        // The button ends at the row's right end, inside the panel's margin of 10.
        return ImVec2(panel->Rect().Max.x - 10.0f - 6.0f, panel->Rect().Min.y + 10.0f + ImGui::GetFrameHeight() / 2.0f);
    };
    // The unit box is the right cell of the row just above the live box: the lowest frame
    // fill right of the live slider's middle and above its box.
    const auto unit_box = []() -> std::optional<ImVec2> {
        const auto slider = only_slider(kPanel);
        if (!slider) return std::nullopt;
        const float title = ImGui::GetTextLineHeightWithSpacing();
        const auto above = frame_fill_box(kPanel, {-FLT_MAX, slider->frame.Min.y - title - 4.0f, slider->frame.GetCenter().x});
        if (!above) return std::nullopt;
        return ImVec2(slider->frame.Max.x - 30.0f, above->Max.y - ImGui::GetFrameHeight() / 2.0f);
    };
    const auto m_per_s_entry = []() -> std::optional<ImVec2> {
        // The list opens under the box: "km/h", "m/s", "mph", one line each.
        const ImGuiWindow* list = ImGui::FindWindowByName("##Combo_00");
        if (!list || !list->Active) return std::nullopt;
        const float row = ImGui::GetTextLineHeightWithSpacing();
        return ImVec2(list->Rect().GetCenter().x, list->Rect().Min.y + ImGui::GetStyle().WindowPadding.y + row * 1.5f);
    };
    const auto slider_left_end = []() -> std::optional<ImVec2> {
        const auto slider = only_slider(kPanel);
        if (!slider) return std::nullopt;
        return ImVec2(slider->frame.Min.x + 1.0f, slider->y);
    };
    const std::vector<Step> steps = {
        {"\u2013 closes the section", toggle, [](const AppState& s) { return !s.left_open; }},
        {"+ opens it again", toggle, [](const AppState& s) { return s.left_open; }},
        {"the unit list opens", unit_box, [m_per_s_entry](const AppState&) { return m_per_s_entry().has_value(); }},
        {"m/s converts 216 km/h to 60 m/s", m_per_s_entry,
         [](const AppState& s) { return s.settings.speed_unit == "ms" && s.settings.speed == 60.0; }},
        {"the slider's left end gives 30 km/h in m/s", slider_left_end,
         [](const AppState& s) { return std::abs(s.settings.speed - 30.0 / 3.6) < 1e-9; }},
    };

    std::size_t step = 0;
    std::optional<int> clicked_at;
    std::vector<std::string> problems;
    testing::internal::CaptureStdout();
    const FramesEnd end = run_window_frames(state, [&](int frames) {
        ImGui::SetCurrentContext(state.gui.get());
        if (frames < 4) return false;
        if (clicked_at) {
            if (steps[step].done(state)) {
                clicked_at.reset();
                return ++step == steps.size();
            }
            if (frames > *clicked_at + 15) {
                problems.push_back(std::string("no effect: ") + steps[step].what);
                return true;
            }
            return false;
        }
        const std::optional<ImVec2> at = steps[step].where();
        if (!at) {
            problems.push_back(std::string("not found: ") + steps[step].what);
            return true;
        }
        input->click(state.window->native(), at->x, at->y);
        input->flush();
        clicked_at = frames;
        return false;
    });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(end, FramesEnd::Done);
    for (const std::string& problem : problems) ADD_FAILURE() << problem;
    EXPECT_EQ(step, steps.size());
    drop_app_state(state);
}

}  // namespace
}  // namespace kestrum::test
