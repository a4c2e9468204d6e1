// The forces chart and the results area answering pointer, wheel and key input in GUI frames
// without a window: pan, follow, zoom, the average and curve switches, the user's value
// range, the End key, "Export CSV" and the CSV notice's eight seconds.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <optional>

#include "app/panels/chart.hpp"
#include "app/panels/gui_frames.hpp"

namespace kestrum::test {
namespace {

constexpr int kEndKey = 269;  // any free slot of the key map

// A history from 0 to 40 D/U, half a D/U apart, of a run that reports nothing.
AppState chart_state() {
    AppState state;
    for (int i = 0; i <= 80; ++i) state.force_history.push_back({0.5 * i, 0.3 + 0.01 * (i % 3), 0.1, 0, 0, 0});
    state.chart_span = 10.0;
    state.chart_average = false;
    return state;
}

// The chart alone in a fixed window; remembers where it was drawn.
class ChartFrames {
public:
    explicit ChartFrames(AppState& state) : state_(state) { ImGui::GetIO().KeyMap[ImGuiKey_End] = kEndKey; }

    void frame(PointerInput pointer = {}, float wheel = 0.0f, bool shift = false, bool end_key = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.MouseWheel = wheel;
        io.KeyShift = shift;
        io.KeysDown[kEndKey] = end_key;
        frames_.frame([&] {
            ImGui::SetNextWindowPos(ImVec2(100, 100));
            ImGui::SetNextWindowSize(ImVec2(340, 300));
            ImGui::Begin("chart host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            force_history_chart(state_);
            rect_ = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
            ImGui::End();
        }, pointer);
    }

    // A point of the chart, from its top left.
    ImVec2 at(float x, float y) const { return ImVec2(rect_.Min.x + x, rect_.Min.y + y); }
    const ImRect& rect() const { return rect_; }

    // Moves there, presses, releases.
    void click(ImVec2 p, bool secondary = false) {
        frame({p});
        frame({p, !secondary, secondary});
        frame({p});
    }

private:
    GuiFrames frames_;
    AppState& state_;
    ImRect rect_;
};

TEST(ForceChartGestures, ADragPansOnlyPastThreePointsAndFollowsAgainAtTheNewestSample) {
    AppState state = chart_state();
    ChartFrames chart(state);
    chart.frame();
    chart.frame();
    const ImVec2 from = chart.at(150, 60);
    chart.frame({from});
    chart.frame({from, true});
    EXPECT_EQ(state.chart_drag_state, 0);
    chart.frame({ImVec2(from.x + 3, from.y), true});
    EXPECT_EQ(state.chart_drag_state, 0) << "three points do not pan";
    EXPECT_EQ(state.chart_end, std::nullopt);

    const float plot_width = chart.rect().GetWidth() - 40.0f;
    ASSERT_FLOAT_EQ(static_cast<float>(state.chart_plot_width), plot_width);
    chart.frame({ImVec2(from.x + 40, from.y), true});
    EXPECT_EQ(state.chart_drag_state, 1);
    ASSERT_TRUE(state.chart_end.has_value());
    EXPECT_NEAR(*state.chart_end, 40.0 - 40.0 / plot_width * 10.0, 1e-4);  // dragging right shows earlier times
    chart.frame({ImVec2(from.x + 40, from.y), true});
    EXPECT_NEAR(state.chart_shown_end, *state.chart_end, 1e-9);

    chart.frame({ImVec2(from.x - 5, from.y), true});  // back past the newest sample
    EXPECT_EQ(state.chart_end, std::nullopt);
    chart.frame({ImVec2(from.x - 5, from.y)});
    EXPECT_EQ(state.chart_drag_state, 2);
}

TEST(ForceChartGestures, TheWheelZoomsTheSpanAndWithShiftTheValueRange) {
    AppState state = chart_state();
    ChartFrames chart(state);
    chart.frame();
    const ImVec2 inside = chart.at(150, 60);
    chart.frame({inside});
    chart.frame({inside}, 1.0f);  // one line up: 100 points
    EXPECT_NEAR(state.chart_span, 10.0 * std::exp(-0.15), 1e-9);
    chart.frame({chart.at(150, 200)}, 1.0f);  // outside: nothing
    EXPECT_NEAR(state.chart_span, 10.0 * std::exp(-0.15), 1e-9);

    chart.frame({inside});
    ASSERT_TRUE(state.chart_value_range.has_value());
    const auto [lo, hi] = *state.chart_value_range;
    chart.frame({inside}, 1.0f, true);
    ASSERT_EQ(state.chart_range_overrides.count("current:cd,cl"), 1u);
    const auto [zlo, zhi] = state.chart_range_overrides["current:cd,cl"];
    EXPECT_NEAR(zhi - zlo, (hi - lo) * std::exp(-0.15), 1e-9);
    EXPECT_NEAR(zlo + zhi, lo + hi, 1e-9);
    EXPECT_NEAR(state.chart_span, 10.0 * std::exp(-0.15), 1e-9) << "Shift leaves the span";
    chart.frame({inside});
    EXPECT_EQ(state.chart_value_range, (std::pair{zlo, zhi}));
}

TEST(ForceChartGestures, ClicksSwitchAverageCurvesAndTheUsersRange) {
    AppState state = chart_state();
    ChartFrames chart(state);
    chart.frame();
    const ImVec2 inside = chart.at(150, 60);

    // A double click toggles average and current, each with its own key.
    chart.frame({inside});
    chart.frame({inside, true});
    chart.frame({inside});
    chart.frame({inside, true});
    chart.frame({inside});
    EXPECT_TRUE(state.chart_average);
    EXPECT_EQ(state.chart_range_key, "average:cd,cl");

    // A secondary click drops the override of the current key only.
    state.chart_range_overrides["average:cd,cl"] = {0.0, 1.0};
    state.chart_range_overrides["current:cd,cl"] = {0.0, 2.0};
    chart.click(inside, true);
    EXPECT_EQ(state.chart_range_overrides.count("average:cd,cl"), 0u);
    EXPECT_EQ(state.chart_range_overrides.count("current:cd,cl"), 1u);

    // A click on the legend's "Cd" hides that curve; one on "Cl" hides the other.
    chart.frame();
    chart.frame();
    chart.click(chart.at(40, 8));
    EXPECT_FALSE(state.chart_show_cd);
    EXPECT_TRUE(state.chart_show_cl);
    EXPECT_EQ(state.chart_range_key, "average:cl");
    chart.frame();
    chart.frame();
    chart.click(chart.at(60, 8));
    EXPECT_FALSE(state.chart_show_cl);
    chart.click(chart.at(40, 30));  // below the legend: no switch
    EXPECT_FALSE(state.chart_show_cd);
}

TEST(ForceChartGestures, EndReturnsToFollowOnlyWithFocus) {
    AppState state = chart_state();
    ChartFrames chart(state);
    chart.frame();
    state.chart_end = 20.0;
    chart.frame({}, 0.0f, false, true);
    chart.frame();
    EXPECT_EQ(state.chart_end, 20.0) << "without focus End belongs to others";

    chart.click(chart.at(150, 60));
    state.chart_end = 20.0;
    chart.frame({}, 0.0f, false, true);
    EXPECT_EQ(state.chart_end, std::nullopt);

    // A click elsewhere takes the focus away.
    chart.click(chart.at(150, 200));
    state.chart_end = 20.0;
    chart.frame({}, 0.0f, false, true);
    EXPECT_EQ(state.chart_end, 20.0);
}

TEST(ForceChartGestures, FewerThanTwoSamplesStillTakeTheGestures) {
    AppState state;
    state.force_history = {{1.0, 0.3, 0.1, 0, 0, 0}};
    ChartFrames chart(state);
    chart.frame();
    chart.frame();
    chart.click(chart.at(40, 8));
    EXPECT_FALSE(state.chart_show_cd);
    EXPECT_FALSE(state.chart_value_range.has_value());
}

// The results area in a window; where the host's cursor ended and what the last item was.
struct ResultsFrame {
    float bottom = 0.0f;
    ImRect last_item;
};

ResultsFrame results_frame(GuiFrames& frames, AppState& state, PointerInput pointer = {}) {
    ResultsFrame out;
    frames.frame([&] {
        ImGui::SetNextWindowPos(ImVec2(100, 100));
        ImGui::SetNextWindowSize(ImVec2(340, 300));
        ImGui::Begin("results host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        results_area(state, 216.0);
        out.last_item = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        out.bottom = ImGui::GetCursorPosY();
        ImGui::End();
    }, pointer);
    return out;
}

TEST(ResultsArea, TheCsvNoticeShowsFromTheFrameAfterItsTimeWasSetForEightSeconds) {
    GuiFrames frames;
    AppState state;
    const float without = results_frame(frames, state).bottom;
    state.csv_notice = "CSV saved: /tmp/forces.csv";
    state.csv_notice_time = -1.0;
    const float setting = results_frame(frames, state).bottom;
    EXPECT_EQ(setting, without) << "nothing shown in the frame that sets the time";
    EXPECT_GE(state.csv_notice_time, 0.0);
    EXPECT_GT(results_frame(frames, state).bottom, without);

    ImGui::GetIO().DeltaTime = 1.0f;  // no input, one frame a second
    for (int i = 0; i < 7; ++i) results_frame(frames, state);
    EXPECT_TRUE(state.csv_notice.has_value());
    for (int i = 0; i < 2; ++i) results_frame(frames, state);
    EXPECT_FALSE(state.csv_notice.has_value());
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
}

TEST(ResultsArea, ExportCsvLeavesThePairForTheFrameReplacingOneWaiting) {
    GuiFrames frames;
    AppState state;
    // Disabled without a run: a click leaves nothing.
    state.force_history = {{1.0, 0.3, 0.1, 10, 1, 0}};
    ResultsFrame f = results_frame(frames, state);
    const ImVec2 button = f.last_item.GetCenter();
    results_frame(frames, state, {button});
    results_frame(frames, state, {button, true});
    results_frame(frames, state, {button});
    EXPECT_FALSE(state.csv_export_request.has_value());

    state.run_info = RunStats{};
    state.csv_export_request = ForcesCsv{"old.csv", "old"};
    results_frame(frames, state, {button});
    results_frame(frames, state, {button, true});
    results_frame(frames, state, {button});
    ASSERT_TRUE(state.csv_export_request.has_value());
    EXPECT_TRUE(state.csv_export_request->file_name.starts_with("windtunnel_model_"));
    EXPECT_TRUE(state.csv_export_request->text.starts_with("\"Model\",\"model\"\r\n"));
}

TEST(ForceChartDrawing, AHistoryOfTwentyThousandSamplesStepsBackwardsWithinTheToolkitsIndexLimit) {
    // A recording whose steps go backwards lists its samples out of time order; each of them
    // a vertex of the curve overflowed the draw list's 16-bit indices.
    AppState state;
    for (int i = 0; i < 20000; ++i) {
        const double t = 0.0005 * (i % 10000);  // the steps start again half way
        state.force_history.push_back({t, 0.3 + 0.2 * (i % 7) / 7.0, -0.1 + 0.05 * (i % 5), 0, 0, 0});
    }
    state.chart_average = false;
    ChartFrames chart(state);
    chart.frame();
    chart.frame();
    const ImGuiWindow* window = ImGui::FindWindowByName("chart host");
    ASSERT_NE(window, nullptr);
    const int vertices = window->DrawList->VtxBuffer.Size;
    EXPECT_LT(vertices, 65536);
    // Both curves through at most two vertices a pixel column, plus the frame and its texts.
    EXPECT_LT(vertices, 2 * 2 * 8 * static_cast<int>(chart.rect().GetWidth()) + 4000);
}

}  // namespace
}  // namespace kestrum::test
