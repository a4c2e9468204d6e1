// Sliders and drag fields showing their numbers with halves rounded away from zero, in the
// toolkit's own frames: the text they show, the value a move leaves and a unit with a '%'.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "app/panels/number_fields.hpp"
#include "app/panels/panels.hpp"
#include "gui_frames.hpp"
#include "support/panel_vertices.hpp"

namespace kestrum {
namespace {

using test::GuiFrames;

// printf's rounding would give "54 km/h", "-2", "0.12", "2.2", "0.12" and "1.2e+02" for the
// halves among the cases.
TEST(NumberFields, HalvesShowRoundedAwayFromZero) {
    struct Case {
        double value;
        ShownNumber shown;
        const char* text;
        double as_shown;
    };
    const Case cases[] = {
        {54.5, {.digits = 0, .unit = "km/h"}, "55 km/h", 55.0},
        {-2.5, {.digits = 0}, "-3", -3.0},
        {0.125, {.digits = 2}, "0.13", 0.13},
        {2.25, {.digits = 1}, "2.3", 2.3},
        {1.5, {.digits = 3}, "1.500", 1.5},
        {0.125, {.digits = 2, .significant = true}, "0.13", 0.13},
        {125.0, {.digits = 2, .significant = true}, "1.3e+02", 130.0},
        {-0.04, {.digits = 1}, "0.0", 0.0},
        {256.0, {.digits = 3, .significant = true}, "256", 256.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shown_number_text(c.value, c.shown), c.text) << c.value;
        EXPECT_DOUBLE_EQ(value_as_shown(c.value, c.shown), c.as_shown) << c.value;
    }
}

// printf's "%.{n}g" would give "0.12", "2", "-2", "12", "1.2e+02" and "0.062" for the first
// six cases, exact halves in binary.
TEST(SignificantDigits, HalvesRoundAwayFromZeroInTheFormOfG) {
    struct Case {
        double value;
        int digits;
        const char* text;
    };
    const Case cases[] = {
        {0.125, 2, "0.13"},     {2.5, 1, "3"},          {-2.5, 1, "-3"},        {12.5, 2, "13"},
        {125.0, 2, "1.3e+02"},  {0.0625, 2, "0.063"},   {0.00025, 1, "0.0003"}, {256.0, 3, "256"},
        {100.0, 3, "100"},      {0.5, 3, "0.5"},        {9.996, 3, "10"},       {999.6, 3, "1e+03"},
        {1234.5, 3, "1.23e+03"}, {0.00005, 3, "5e-05"}, {0.0, 3, "0"},          {-0.0, 3, "0"},
        {-0.001, 1, "-0.001"},  {0.1234, 3, "0.123"},
    };
    for (const Case& c : cases) EXPECT_EQ(significant_digits(c.value, c.digits), c.text) << c.value;
    EXPECT_EQ(significant_digits(std::numeric_limits<double>::infinity(), 3), "inf");
}

TEST(NumberFields, ALiteralFormatDoublesEveryPercentSign) {
    EXPECT_EQ(literal_format("55 km/h"), "55 km/h");
    EXPECT_EQ(literal_format("50 %"), "50 %%");
    EXPECT_EQ(literal_format("%d%%"), "%%d%%%%");
}

// The toolkit prints the fields' own texts, a '%' in a unit included, and so do the panels'
// slider rows.
TEST(NumberFields, TheToolkitShowsTheFieldsText) {
    GuiFrames gui;
    double speed = 54.5;
    double share = 12.5;
    double q = 0.125;
    double size = 1.125;
    const auto body = [&] {
        ImGui::SetNextWindowPos(ImVec2(10, 10));
        ImGui::SetNextWindowSize(ImVec2(400, 300));
        ImGui::Begin("fields", nullptr, ImGuiWindowFlags_NoDecoration);
        number_slider("##speed", speed, 30.0, 330.0, ShownNumber{.digits = 0, .unit = "km/h"}, false);
        number_drag("##share", share, 1.0f, nullptr, nullptr, ShownNumber{.digits = 0, .unit = "%"}, false);
        number_slider("##q", q, 0.0, 3.0, ShownNumber{.digits = 2}, true);
        drag_value_row("Size", size, 0.0, 16.0);  // three significant digits
        ImGui::End();
    };
    gui.frame(body);
    gui.frame(body);
    EXPECT_EQ(test::drawn_glyphs("fields"), "55km/h13%0.13Size1.13");
}

// A drag that moves the value by less than one shown step a frame still gets there: what the
// rounding cuts off is kept for the next frame, as the toolkit keeps it for its own formats.
TEST(NumberFields, ASlowDragReachesTheNextShownStep) {
    GuiFrames gui;
    double value = 1.0;
    const double min = 0.0, max = 10.0;
    const auto body = [&] {
        ImGui::SetNextWindowPos(ImVec2(10, 10));
        ImGui::SetNextWindowSize(ImVec2(400, 100));
        ImGui::Begin("drag", nullptr, ImGuiWindowFlags_NoDecoration);
        number_drag("##value", value, 0.02f, &min, &max, ShownNumber{.digits = 1}, true);
        ImGui::End();
    };
    const ImVec2 start(100, 20);
    gui.frame(body, test::PointerInput{start, false});
    gui.frame(body, test::PointerInput{start, true});
    for (int i = 1; i <= 40; ++i) gui.frame(body, test::PointerInput{ImVec2(start.x + i, start.y), true});
    gui.frame(body, test::PointerInput{ImVec2(start.x + 40, start.y), false});
    // 0.02 a point: about 0.7 over the 37 points past the drag threshold, in steps of 0.1.
    EXPECT_GE(value, 1.5) << value;
    EXPECT_LE(value, 1.8) << value;
    EXPECT_EQ(value, std::round(value * 10.0) / 10.0) << value;
}

}  // namespace
}  // namespace kestrum
