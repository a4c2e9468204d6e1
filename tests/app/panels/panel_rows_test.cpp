// The rows every panel builds from (hint line, combo row, number row, slider row, playback
// control) and the navy theme that setup_fonts installs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "app/panels/panels.hpp"
#include "gui_frames.hpp"

namespace kestrum {
namespace {

using test::GuiFrames;
using test::PointerInput;

// Packs the style's floating-point colour into 8 bits a channel, so it can be compared exactly
// with IM_COL32 values.
std::uint32_t colour_of(const ImGuiStyle& style, ImGuiCol which) { return ImGui::ColorConvertFloat4ToU32(style.Colors[which]); }

// ---- combo rows ----

TEST(ComboRow, ShowsTheLabelOfTheCurrentValueOrAQuestionMark) {
    // The text shown is looked up from the stored value, so a value that no option has is shown as
    // "?" and not as its raw text.
    EXPECT_EQ(option_shown_text(kCellPresetOptions, "standard"), "Standard \u00b7 about 10 M cells");
    EXPECT_EQ(option_shown_text(kSpeedUnitOptions, "mph"), "mph");
    EXPECT_EQ(option_shown_text(kSpeedUnitOptions, "knots"), "?");
    EXPECT_EQ(option_shown_text(kSpeedUnitOptions, "MPH"), "?") << "values compare byte for byte";
}

TEST(ComboRow, ShortFormsForNarrowRows) {
    struct Case {
        const char* label;
        const char* short_form;
    };
    const Case cases[] = {
        {"Standard \u00b7 about 10 M cells", "Standard \u00b7 10 M"},
        {"Fine \u00b7 about 25 M cells", "Fine \u00b7 25 M"},
        {"Preview \u00b7 about 3 M cells", "Preview \u00b7 3 M"},
        {"Flow \u00b7 instantaneous", "Instantaneous"},
        {"Flow \u00b7 time-averaged", "Time-averaged"},
        {"Stationary ground \u00b7 no-slip", "Stationary \u00b7 no-slip"},
        {"Stationary ground \u00b7 wall model (log law)", "Stationary"},
        {"Moving ground (rolling road)", "Moving"},
        {"Auto (full up to the frame limit)", "Auto"},
        {"Red, green (and blue)", "Red"},
        {"Red (green, blue)", "Red"},
        {" (only a note)", ""},
        {", leading comma", ""},
        {"Smooth \u00b7 interpolated", "Smooth \u00b7 interpolated"},
        {"Custom", "Custom"},
    };
    for (const Case& c : cases) EXPECT_EQ(short_option_label(c.label), c.short_form) << c.label;
}

TEST(ComboRow, ShortensOnlyWhenTheTextDoesNotFitAndTheFullLabelIsNotAsked) {
    const char* label = "Moving ground (rolling road)";
    // The first number is the width of the text and the second the room in the box: 200 into 120
    // is shortened, 120 into 120 is not.
    EXPECT_EQ(combo_box_text(label, 200, 120, false), "Moving");
    EXPECT_EQ(combo_box_text(label, 200, 120, true), label);
    EXPECT_EQ(combo_box_text(label, 120, 120, false), label) << "exactly fitting stays whole";
    EXPECT_EQ(combo_box_text(label, 100, 300, false), label);
}

// A row in a window of the given width, the pointer over the box; the tooltip is the
// toolkit's tooltip window.
bool tooltip_shown_in(float width, bool full_label) {
    GuiFrames gui;
    std::string current = "standard";
    ImVec2 box{};
    const auto draw = [&] {
        ImGui::SetNextWindowPos({20, 20});
        ImGui::SetNextWindowSize({width, 200});
        ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoTitleBar);
        combo_row("cells", "Resolution", current, kCellPresetOptions, full_label, [](std::string_view) { return true; });
        // The toolkit reports the rectangle of the last item drawn, so it must be read right after
        // the row and before anything else is submitted.
        box = ImGui::GetItemRectMin();
        ImGui::End();
    };
    // The first frame has no pointer and serves to find out where the box is.
    gui.frame(draw);
    // The pointer rests on the box for many frames, so a tooltip that waits for some hover time
    // has appeared by the end.
    for (int i = 0; i < 40; ++i) gui.frame(draw, PointerInput{{box.x + 4, box.y + 4}, false});
    // This is the toolkit's own name for its first tooltip window. A window stays known after it
    // has closed, so Active is needed to tell whether the last frame drew it.
    const ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
    return tooltip && tooltip->Active;
}

TEST(ComboRow, TheFullLabelIsATooltipOnlyWhenTheTextWasShortened) {
    // The same label is cut in a window 110 points wide and fits in one of 500, so only the narrow
    // one has something left to tell.
    EXPECT_TRUE(tooltip_shown_in(110, false));
    EXPECT_FALSE(tooltip_shown_in(500, false));
    EXPECT_FALSE(tooltip_shown_in(110, true)) << "the full label sticks out of the row instead";
}

TEST(ComboRow, ChoosingAnEntrySetsTheValueAndTwoRowsKeepTheirOwnState) {
    GuiFrames gui;
    std::string first = "kmh", second = "kmh";
    ImVec2 first_box{}, second_box{};
    const auto draw = [&] {
        ImGui::SetNextWindowPos({20, 20});
        ImGui::SetNextWindowSize({300, 400});
        ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoTitleBar);
        const auto all = [](std::string_view) { return true; };
        // Both rows carry the label "Unit" and differ only in their first argument, which is what
        // keeps their open lists apart.
        combo_row("unit a", "Unit", first, kSpeedUnitOptions, false, all);
        first_box = ImGui::GetItemRectMin();
        combo_row("unit b", "Unit", second, kSpeedUnitOptions, false, all);
        second_box = ImGui::GetItemRectMin();
        ImGui::End();
    };
    gui.frame(draw);
    const ImVec2 open_at(first_box.x + 4, first_box.y + 4);
    gui.frame(draw, {open_at, false});
    gui.frame(draw, {open_at, true});
    gui.frame(draw, {open_at, false});
    // The list opens under the box: km/h, m/s, mph, one line each.
    const float line = ImGui::GetTextLineHeightWithSpacing();
    // The list starts at the lower edge of the box. Past its padding two whole lines are skipped,
    // for km/h and m/s, and half a text height more reaches the middle of the third entry.
    const ImVec2 mph(open_at.x, first_box.y + ImGui::GetFrameHeight() + ImGui::GetStyle().WindowPadding.y +
                                    2 * line + ImGui::GetFontSize() / 2);
    gui.frame(draw, {mph, false});
    gui.frame(draw, {mph, true});
    gui.frame(draw, {mph, false});
    EXPECT_EQ(first, "mph");
    // The second row had the same starting value and the same options, so a shared state would
    // show up here.
    EXPECT_EQ(second, "kmh");
}

TEST(ComboRow, AnOptionSettingKeepsOneOfItsValues) {
    GuiFrames gui;
    // The setting carries its options along with its value, so this form of combo_row needs
    // neither a list nor a callback.
    OptionSetting unit{kSpeedUnitOptions, "ms"};
    gui.frame([&] {
        ImGui::Begin("panel");
        // Drawing the row without any input must not count as a change.
        EXPECT_FALSE(combo_row("unit", "Unit", unit));
        ImGui::End();
    });
    EXPECT_EQ(unit, "ms");
}

// ---- number rows ----

TEST(SettingsRow, TypedTextIsTakenClampedOrKept) {
    struct Case {
        const char* typed;
        double expected;
        std::optional<std::string> message;
    };
    // The starting value is 3, so a 3 in the results means the text was refused. "150" and "-2,5"
    // are numbers outside the range and end at the nearer limit with a message, while "100" is the
    // limit itself and passes silently.
    const Case cases[] = {
        {"12,5", 12.5, std::nullopt},
        {" 7.25 ", 7.25, std::nullopt},
        {"abc", 3.0, "\"abc\" is not a number: value kept"},
        {"", 3.0, "\"\" is not a number: value kept"},
        {"150", 100.0, "Allowed 0\u2013100: set to 100"},
        {"-2,5", 0.0, "Allowed 0\u2013100: set to 0"},
        {"100", 100.0, std::nullopt},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh value, because the call below overwrites it in place and
        // returns only the message.
        double value = 3.0;
        EXPECT_EQ(take_typed_number(c.typed, value, 0.0, 100.0), c.message) << c.typed;
        EXPECT_EQ(value, c.expected) << c.typed;
    }
}

TEST(SettingsRow, ShowsAtMostThreeDecimals) {
    EXPECT_EQ(three_decimals(12.5), "12.5");
    EXPECT_EQ(three_decimals(0.12345), "0.123");
    EXPECT_EQ(three_decimals(2.0), "2");
    // Rounding gives a negative zero here, and the minus sign must not be shown.
    EXPECT_EQ(three_decimals(-0.0001), "0");
    // Rounds up to 2.000 first and then loses its zeros, so no "2.000" or "2." is left.
    EXPECT_EQ(three_decimals(1.9996), "2");
}

// The row in a window; the field is clicked once, the text typed once the text field has
// the keyboard (two frames after the release, as the window's input queue hands it on) and
// Enter pressed.
class TypedRow : public ::testing::Test {
protected:
    void draw() {
        ImGui::SetNextWindowPos({20, 20});
        ImGui::SetNextWindowSize({300, 200});
        ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoTitleBar);
        settings_row("Length", value, 0.0, 100.0, 0.1);
        // Taken once, from the first draw: later the last item may be something else, such as the
        // message under the field, and the clicks would then miss.
        if (!field) field = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        // The height at which the next row would start, so an extra message line shows as a larger
        // value.
        below = ImGui::GetCursorPosY();
        ImGui::End();
    }
    void frame(PointerInput pointer = {}) { gui.frame([this] { draw(); }, pointer); }
    void type(const char* text) {
        // Makes sure `field` is set before its centre is read.
        frame();
        const ImVec2 at = field->GetCenter();
        frame({at, true});
        frame({at, false});
        frame();
        // The characters wait in the toolkit's input queue and reach the text field in the next
        // frame, so they must be added after the field has taken the keyboard.
        ImGui::GetIO().AddInputCharactersUTF8(text);
        frame();
        ImGuiIO& io = ImGui::GetIO();
        // The toolkit looks Enter up through this map. Slot 13 of KeysDown is used here, and
        // without the entry setting that slot would mean nothing.
        io.KeyMap[ImGuiKey_Enter] = 13;
        io.KeysDown[13] = true;
        frame();
        // The key is let go again because the toolkit sees a press in the change from up to down.
        // Left down, a second call would not count as a new Enter.
        io.KeysDown[13] = false;
        frame();
    }
    GuiFrames gui;
    std::optional<ImRect> field{};  // as the first frame drew it
    double value = 3.0;
    float below = 0.0f;
};

TEST_F(TypedRow, ACommaIsADecimalPoint) {
    type("12,5");
    EXPECT_EQ(value, 12.5);
}

TEST_F(TypedRow, NoNumberKeepsTheValueAndShowsTheMessageForFiveSeconds) {
    frame();
    // The height without a message, measured before typing, is the reference for all the later
    // checks.
    const float plain = below;
    type("abc");
    EXPECT_EQ(value, 3.0);
    EXPECT_GT(below, plain) << "the message is a line under the field";
    EXPECT_TRUE(take_panel_frame_request(ImGui::GetCurrentContext())) << "frames go on while it shows";
    // From here each frame counts as half a second, so the five seconds pass in a few frames.
    ImGui::GetIO().DeltaTime = 0.5f;
    for (int i = 0; i < 8; ++i) frame();  // 4 s more, under 5 s since the message
    EXPECT_GT(below, plain);
    EXPECT_TRUE(take_panel_frame_request(ImGui::GetCurrentContext()));
    // One second more brings the time to 5 s plus the short frames drawn while typing, which is
    // past the limit.
    for (int i = 0; i < 2; ++i) frame();
    EXPECT_EQ(below, plain);
    take_panel_frame_request(ImGui::GetCurrentContext());  // asked by the last frame that showed it
    frame();
    // Taking a request also clears it, so this answer speaks only for the frame just drawn.
    EXPECT_FALSE(take_panel_frame_request(ImGui::GetCurrentContext())) << "no more frames once it is gone";
}

TEST_F(TypedRow, AboveTheMaximumStoresTheMaximum) {
    type("250");
    EXPECT_EQ(value, 100.0);
}

TEST_F(TypedRow, AClickSelectsTheValueSoTypingReplacesIt) {
    // The typed "7" has to replace the whole "42.5". If the click merely set the cursor, the old
    // digits would stay in the text and give another number.
    value = 42.5;
    type("7");
    EXPECT_EQ(value, 7.0);
}

TEST_F(TypedRow, AClickElsewhereTakesTheTypedText) {
    frame();
    const ImVec2 at = field->GetCenter();
    frame({at, true});
    frame({at, false});
    frame();
    ImGui::GetIO().AddInputCharactersUTF8("1,5");
    frame();
    // Inside the window, which spans 20 to 320 across and 20 to 220 down, but clear of the field,
    // so the press takes the keyboard away from it without an Enter.
    const ImVec2 away{250, 180};
    frame({away, true});
    frame({away, false});
    frame();
    EXPECT_EQ(value, 1.5);
}

TEST_F(TypedRow, ADragChangesTheValueAndStartsNoTyping) {
    frame();
    const ImVec2 at = field->GetCenter();
    frame({at, true});
    // Eight frames of 5 points each, so the pointer travels 40 points to the right with the button
    // held and the value grows on the way.
    for (float dx = 5; dx <= 40; dx += 5) frame({{at.x + dx, at.y}, true});
    frame({{at.x + 40, at.y}, false});
    const double dragged = value;
    EXPECT_GT(dragged, 3.0);
    // After a plain click these characters would be typed into the field. After a drag no text
    // field is open, so they must be dropped.
    ImGui::GetIO().AddInputCharactersUTF8("9");
    frame();
    frame();
    EXPECT_EQ(value, dragged) << "characters after a drag type nothing";
    EXPECT_FALSE(ImGui::GetIO().WantTextInput);
}

// ---- slider and playback ----

class PlaybackRow : public ::testing::Test {
protected:
    void draw() {
        ImGui::SetNextWindowPos({20, 20});
        ImGui::SetNextWindowSize({300, 200});
        ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoTitleBar);
        // The flag is optional: with a null pointer the control leaves out its button and draws
        // the rest.
        play_stop_button(with_flag ? &playing : nullptr, speed);
        // The slider is the last item of the control, so the item rectangle read here is the
        // slider's with the button and without it.
        slider = ImGui::GetItemRectMin();
        slider_end = ImGui::GetItemRectMax();
        ImGui::End();
    }
    void frame(PointerInput pointer = {}) { gui.frame([this] { draw(); }, pointer); }
    void click(ImVec2 at) {
        frame({at, false});
        frame({at, true});
        frame({at, false});
    }

    GuiFrames gui;
    bool with_flag = true;
    bool playing = false;
    double speed = 1.0;
    ImVec2 slider{}, slider_end{};
};

TEST_F(PlaybackRow, ThePlayButtonInvertsTheFlagAndWithoutOneOnlyTheLineAndSliderShow) {
    frame();
    // Remembered while the button is drawn, to compare with the slider's place without it.
    const float slider_with_button = slider.y;
    click({40, 32});
    EXPECT_TRUE(playing);
    click({40, 32});
    EXPECT_FALSE(playing);
    with_flag = false;
    frame();
    // Leaving out the button moves the slider up by exactly one row, the height of a frame and the
    // spacing below it, so no gap is left.
    EXPECT_NEAR(slider_with_button - slider.y, ImGui::GetFrameHeight() + ImGui::GetStyle().ItemSpacing.y, 0.5f);
    EXPECT_FALSE(playing);
}

TEST_F(PlaybackRow, TheSliderSpansAQuarterToFourTimes) {
    with_flag = false;
    frame();
    const float y = (slider.y + slider_end.y) / 2;
    // Half a grab's width at either end of a toolkit slider already counts as the end value, so a
    // click one point inside the edge gives the limit itself. The slider works on log2 of the
    // speed, from -2 for 0.25 to 2 for 4.
    click({slider_end.x - 1, y});
    EXPECT_NEAR(speed, 4.0, 1e-6);
    click({slider.x + 1, y});
    EXPECT_NEAR(speed, 0.25, 1e-6);
}

// The lower bound of 0.001 prints as 0.00 with two decimals, so zero and negative speeds show the
// same line, and 3.999 rounds up to 4.00.
TEST(PlaybackLine, TwoDecimalsAndNeverBelowAThousandth) {
    EXPECT_EQ(playback_speed_line(0.0), "Mean playback speed \u00b7 0.00\u00d7");
    EXPECT_EQ(playback_speed_line(-3.0), "Mean playback speed \u00b7 0.00\u00d7");
    EXPECT_EQ(playback_speed_line(1.5), "Mean playback speed \u00b7 1.50\u00d7");
    EXPECT_EQ(playback_speed_line(3.999), "Mean playback speed \u00b7 4.00\u00d7");
}

// A speed of 0 puts the slider at its left end (log2 of 0.001 is below −2) until moved.
TEST_F(PlaybackRow, ASpeedOfZeroStaysZeroUntilTheSliderMoves) {
    speed = 0.0;
    with_flag = false;
    frame();
    frame();
    // Had the slider written back the position it shows, the speed would now be 0.25, its left
    // end.
    EXPECT_EQ(speed, 0.0);
}

TEST(SliderRow, KeepsTheValueInItsRange) {
    GuiFrames gui;
    double value = 0.5;
    ImVec2 min{}, max{};
    const auto draw = [&] {
        ImGui::SetNextWindowPos({20, 20});
        ImGui::SetNextWindowSize({300, 200});
        ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoTitleBar);
        slider_row("Opacity", value, 0.0, 1.0);
        min = ImGui::GetItemRectMin();
        max = ImGui::GetItemRectMax();
        ImGui::End();
    };
    gui.frame(draw);
    const float y = (min.y + max.y) / 2;
    gui.frame(draw, {{max.x - 1, y}, false});
    gui.frame(draw, {{max.x - 1, y}, true});
    // The button is still held while the pointer goes 200 points past the slider's end, so the
    // value must stop at the maximum instead of following.
    gui.frame(draw, {{max.x + 200, y}, true});
    gui.frame(draw, {{max.x + 200, y}, false});
    EXPECT_EQ(value, 1.0);
}

// ---- the theme ----

TEST(Theme, NavyColoursOnTheCurrentStyle) {
    GuiFrames gui;
    const ImGuiStyle& style = ImGui::GetStyle();
    // The navy colours go into the context's current style, which is the one that widgets are
    // drawn with.
    EXPECT_EQ(colour_of(style, ImGuiCol_WindowBg), IM_COL32(12, 20, 36, 255));
    EXPECT_EQ(colour_of(style, ImGuiCol_Text), IM_COL32(230, 237, 247, 255));
    EXPECT_EQ(colour_of(style, ImGuiCol_TextSelectedBg), IM_COL32(31, 111, 178, 255));
    EXPECT_EQ(colour_of(style, ImGuiCol_Header), IM_COL32(31, 111, 178, 255));
    EXPECT_EQ(colour_of(style, ImGuiCol_ChildBg), IM_COL32(12, 20, 36, 242));
    EXPECT_EQ(colour_of(style, ImGuiCol_Button), IM_COL32(15, 26, 46, 255));
    EXPECT_EQ(colour_of(style, ImGuiCol_ButtonHovered), IM_COL32(22, 38, 64, 255));
    EXPECT_EQ(colour_of(style, ImGuiCol_FrameBgHovered), IM_COL32(70, 70, 70, 255));
    EXPECT_EQ(style.FrameRounding, 6.0f);
    EXPECT_EQ(style.WindowRounding, 6.0f);
    EXPECT_EQ(style.ItemSpacing.x, 8.0f) << "the panels' spacing stays";
    // The light style is kept apart from the current one. It must come through the theme with its
    // own background but share the panels' spacing.
    const PanelStyles* styles = panel_styles(ImGui::GetCurrentContext());
    ASSERT_NE(styles, nullptr);
    EXPECT_NE(colour_of(styles->light.toolkit, ImGuiCol_WindowBg), IM_COL32(12, 20, 36, 255))
        << "the light style keeps its own colours";
    EXPECT_EQ(styles->light.toolkit.ItemSpacing.x, 8.0f);
}

TEST(Theme, WithoutFontFilesTheToolkitsFontIsUsedAndTheThemeStillApplies) {
    // A context of its own is needed here, set up with font paths that do not exist.
    GuiContext context = create_gui_context();
    setup_fonts(context.get(), {"/nonexistent/regular.ttf", "/nonexistent/strong.ttf"});
    // The toolkit's free functions work on the current context, so it has to be chosen before the
    // style or the fonts are read.
    ImGui::SetCurrentContext(context.get());
    EXPECT_EQ(colour_of(ImGui::GetStyle(), ImGuiCol_WindowBg), IM_COL32(12, 20, 36, 255));
    ImGuiIO& io = ImGui::GetIO();
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    // Asking for the pixels also builds the atlas, and glyphs can be looked up only in a built
    // one.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    ASSERT_EQ(io.Fonts->Fonts.Size, 1);
    EXPECT_NE(io.Fonts->Fonts[0]->FindGlyphNoFallback(U'A'), nullptr);
    // A panel asks for a font by size without checking whether files were found, so it must get
    // the one existing font and not null.
    EXPECT_EQ(panel_font(13), io.Fonts->Fonts[0]) << "every size falls back to the toolkit's font";
}

TEST(Theme, TwoSetUpsLookLikeOne) {
    GuiContext once = create_gui_context();
    setup_fonts(once.get());
    ImGui::SetCurrentContext(once.get());
    // A copy and not a reference, since the second set-up works on the same style object and would
    // change both sides of the comparison.
    const ImGuiStyle after_one = ImGui::GetStyle();
    // A second set-up that added its fonts to the existing ones would raise this count and enlarge
    // the atlas.
    const int configs = ImGui::GetIO().Fonts->ConfigData.Size;
    const ImFont* body = ImGui::GetIO().FontDefault;
    setup_fonts(once.get());
    ImGui::SetCurrentContext(once.get());
    // Compares the whole style byte by byte, so a length scaled twice or a colour blended twice
    // would show.
    EXPECT_EQ(std::memcmp(&after_one, &ImGui::GetStyle(), sizeof(ImGuiStyle)), 0);
    EXPECT_EQ(ImGui::GetIO().Fonts->ConfigData.Size, configs);
    // The pointer itself must stay the same, so a font fetched before the second set-up is still
    // the default one.
    EXPECT_EQ(ImGui::GetIO().FontDefault, body);
}

TEST(Theme, ThePanelsSymbolsAreInTheAtlas) {
    GuiFrames gui;
    const char32_t symbols[] = {U'\u25bc', U'\u203a', U'\u2197', U'\u25b6', U'\u25a0', U'\u26a0', U'\u00b7',
                                U'\u2013', U'\u00d7', U'\u2212', U'\u2194', U'\u2699', U'\u00e9'};
    // Each size is a font of its own with its own glyphs, so a symbol found at 13 points may still
    // be missing at 11.
    for (const int size : {11, 12, 13, 16}) {
        const ImFont* font = panel_font(size);
        ASSERT_NE(font, nullptr);
        // The lookup gives null for a missing symbol instead of the replacement character. All the
        // symbols lie below U+10000, so they fit the toolkit's 16-bit character type.
        for (const char32_t c : symbols)
            EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr) << size << " U+" << std::hex
                                                                                  << static_cast<unsigned>(c);
    }
}

}  // namespace
}  // namespace kestrum
