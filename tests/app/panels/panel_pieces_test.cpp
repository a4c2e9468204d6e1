// The small panel pieces in Dear ImGui frames with synthetic pointer input: the section
// header, the option list, the notice window and the About box, the kept pictures, and the
// panels' style after the font set-up.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "app/panels/about_box.hpp"
#include "app/panels/notice_window.hpp"
#include "app/panels/panel_style.hpp"
#include "app/panels/panels.hpp"
#include "app/panels/section_header.hpp"
#include "app/panels/top_bar.hpp"
#include "gui_frames.hpp"

namespace kestrum {
namespace {

using test::GuiFrames;
using test::PointerInput;

// Clicks at `p`: moved there, pressed, released.
void click(GuiFrames& gui, const std::function<void()>& body, ImVec2 p) {
    // A toolkit button normally reports its click on the release over itself, so all three frames
    // use the same point and the click counts once.
    gui.frame(body, {p, false});
    gui.frame(body, {p, true});
    gui.frame(body, {p, false});
}

// A window at the top left holding `body`.
std::function<void()> in_window(const std::function<void()>& body) {
    // The body is captured by value, so the returned function may outlive the argument. Whatever
    // the body itself holds by reference must still live while frames are drawn.
    return [body] {
        // Position and size are set again in every frame, which keeps the fixed click points of
        // the tests valid.
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize({300, 300});
        ImGui::Begin("pieces", nullptr, ImGuiWindowFlags_NoDecoration);
        body();
        ImGui::End();
    };
}

TEST(SectionHeader, TheButtonAtTheRightEndClosesAndOpensTheSection) {
    GuiFrames gui;
    bool open = true;
    // The header gets the flag by reference and flips it, so the next frame draws from the value
    // the last click left.
    const auto body = in_window([&] { section_header_contents("Model & tunnel", open); });
    gui.frame(body);
    // The button sits at the row's right end, inside the window's margin.
    const ImVec2 button(300 - 14, 14);
    click(gui, body, button);
    EXPECT_FALSE(open);
    click(gui, body, button);
    EXPECT_TRUE(open);
    click(gui, body, {40, 14});  // the title does nothing
    EXPECT_TRUE(open);
}

constexpr SettingOption kUnits[] = {{"kmh", "km/h"}, {"ms", "m/s"}, {"mph", "mph"}};

struct OptionRun {
    // Gathered over all frames, since the list reports a change only in the frame of the click.
    bool changed = false;
    bool highlighted = false;  // some entry drawn selected in the last frame
};

// Draws the list in a window and clicks the entry `pick` (its rows are about 20 points apart).
OptionRun pick_option(std::string& current, int pick, std::string_view refused = {}) {
    GuiFrames gui;
    OptionRun run;
    // Filled inside the frame, where a current style exists to read the colour from.
    ImU32 header = 0;
    const auto body = in_window([&] {
        header = ImGui::GetColorU32(ImGuiCol_Header);
        // The callback decides whether a value may be taken. With an empty `refused` it accepts
        // every entry of kUnits, as none of them has an empty value.
        run.changed |= option_list_contents(kUnits, current, [&](std::string_view v) { return v != refused; });
    });
    // This frame comes before the click, so the highlight found below belongs to the starting
    // value and not to the picked one.
    gui.frame(body);
    // The toolkit fills a selected entry with the header colour, so a single vertex of that colour
    // is enough to show that some entry matched the current value.
    for (const ImDrawVert& v : ImGui::FindWindowByName("pieces")->DrawList->VtxBuffer) run.highlighted |= v.col == header;
    const float row = ImGui::GetFontSize() + ImGui::GetStyle().ItemSpacing.y;
    // Aims at the middle of the row. With 13-point text and 5 points of spacing a row is 18
    // points, so pick 2 lies 2.5 rows, or 45 points, below the window's padding.
    click(gui, body, {60, ImGui::GetStyle().WindowPadding.y + row * (static_cast<float>(pick) + 0.5f)});
    return run;
}

TEST(OptionList, OnlyAChoiceThatDiffersIsAChange) {
    struct Case {
        const char* current;
        int pick;
        const char* refused;
        bool highlighted;
        bool changed;
        const char* after;
    };
    // The highlight and the change are independent: "knots" highlights nothing yet can be
    // replaced, while a refused "mph" leaves both the text and the highlight at "kmh".
    const Case cases[] = {
        {"kmh", 1, "", true, true, "ms"},
        {"kmh", 0, "", true, false, "kmh"},       // the current option
        {"knots", 2, "", false, true, "mph"},     // a value no option has
        {"kmh", 2, "mph", true, false, "kmh"},    // a refused option
        {"KMH", 0, "", false, true, "kmh"},       // compared byte for byte
    };
    for (const Case& c : cases) {
        std::string current = c.current;
        const OptionRun run = pick_option(current, c.pick, c.refused);
        EXPECT_EQ(run.highlighted, c.highlighted) << c.current << " pick " << c.pick;
        EXPECT_EQ(run.changed, c.changed) << c.current << " pick " << c.pick;
        EXPECT_EQ(current, c.after) << c.current << " pick " << c.pick;
    }
}

// Gives 200 characters with a space after every word, so the text has places to wrap and is too
// long for one line of the notice.
std::string long_message() {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "word ";
    return text;
}

// Draws the notice and the About box through top_bar, which works from the state alone: a test
// sets a field of state_, draws frames and reads back what the click changed.
class WindowPieces : public ::testing::Test {
protected:
    void frame(PointerInput pointer = {}) {
        gui_.frame([&] { top_bar(state_, 0); }, pointer);
    }
    // Clicks the button at the bottom right of a window.
    void click_bottom_right(const char* window) {
        // Two frames come first because a window that fits its contents has its final size only in
        // the second, and the click point is worked out from that size.
        frame();
        frame();
        const ImRect r = GuiFrames::rect_of(window);
        // The button ends where the window's padding begins, so 6 points further in from the
        // corner lands on it.
        const ImVec2 p(r.Max.x - ImGui::GetStyle().WindowPadding.x - 6, r.Max.y - ImGui::GetStyle().WindowPadding.y - 6);
        frame({p, false});
        frame({p, true});
        frame({p, false});
    }

    GuiFrames gui_;
    AppState state_ = default_app_state();
};

TEST_F(WindowPieces, ASecondNoticeReplacesTheFirstAndOneOkRemovesIt) {
    state_.show_panels = false;
    state_.notice = Notice{"Could not open the model", "first"};
    frame();
    // The state holds one notice at most. Assigning the second overwrites the first before it was
    // confirmed, so no queue is left and a single OK empties the state.
    state_.notice = Notice{"Could not open the project", long_message()};
    frame();
    frame();
    const float tall = GuiFrames::rect_of("kestrum notice").GetHeight();
    click_bottom_right("kestrum notice");
    EXPECT_FALSE(state_.notice.has_value());
    // The window was still drawn in the frame of the click, so its absence can be seen only after
    // one more frame.
    frame();
    EXPECT_FALSE(GuiFrames::shown("kestrum notice"));

    state_.notice = Notice{"Could not open the model", ""};
    frame();
    frame();
    // Without a message the width stays at 380 points and only the height shrinks, which is why
    // the comparison with the long notice is made on heights.
    const ImRect empty = GuiFrames::rect_of("kestrum notice");
    EXPECT_NEAR(empty.GetWidth(), 380.0f, 0.5f);
    EXPECT_LT(empty.GetHeight(), tall) << "the long message wrapped over several lines";
    EXPECT_GT(empty.GetHeight(), 40.0f) << "the title and the button";
    click_bottom_right("kestrum notice");
    EXPECT_FALSE(state_.notice.has_value());
}

TEST_F(WindowPieces, CloseShutsTheAboutBoxAndTheLogoIsRegisteredOnce) {
    state_.show_panels = false;
    state_.about_open = true;
    frame();
    const GuiTexture first = about_logo_texture();
    // A logo registered anew in each frame would come back with a different serial after these
    // frames.
    for (int i = 0; i < 5; ++i) frame();
    const GuiTexture later = about_logo_texture();
    ASSERT_TRUE(first && later);
    EXPECT_EQ(first->serial, later->serial);
    EXPECT_EQ(first->name, "kestrum-logo");
    EXPECT_EQ(first->width, 660u);
    EXPECT_EQ(first->height, 187u);
    // The box is 330 points wide, half of the picture's 660 pixels.
    EXPECT_NEAR(GuiFrames::rect_of("About Kestrum CFD").GetWidth(), 330.0f, 0.5f);
    click_bottom_right("About Kestrum CFD");
    EXPECT_FALSE(state_.about_open);
}

// The whole line is compared, so a change of version or build date has to be made here as well.
TEST(AboutBox, TheVersionLine) { EXPECT_EQ(version_line(), "Version 1.0.1 \u00b7 build 2026-11-30"); }

TEST(SplashPicture, LoadingKeepsTheHandleUnderTheCallersId) {
    GuiFrames gui;
    ImGuiContext* context = ImGui::GetCurrentContext();
    EXPECT_EQ(kept_gui_texture(context, 42), nullptr);
    const GuiTexture splash = load_splash_texture(context, 42);
    EXPECT_EQ(splash->name, "kestrum-splash");
    // Four bytes for each pixel, 660 x 187 x 4 = 493680 in all. Starting from a std::size_t keeps
    // the product in the same type as size().
    EXPECT_EQ(splash->rgba.size(), std::size_t{660} * 187 * 4);
    EXPECT_EQ(kept_gui_texture(context, 42), splash);
    // The viewport loads it only while nothing is kept there: once over many frames.
    for (int i = 0; i < 5; ++i) {
        gui.frame([&] {
            // The caller has to ask first: the unchanged serial below shows that the load ran just
            // once, before this loop.
            if (!kept_gui_texture(context, 42)) load_splash_texture(context, 42);
        });
    }
    EXPECT_EQ(kept_gui_texture(context, 42)->serial, splash->serial);
}

TEST(PanelStyle, TheFontSetUpGivesBothStylesThePanelsLengthsAndSizes) {
    GuiFrames gui;
    const PanelStyles* styles = panel_styles(ImGui::GetCurrentContext());
    ASSERT_NE(styles, nullptr);
    // Lengths and text sizes must agree in both styles, so that switching between dark and light
    // changes colours without moving the layout.
    for (const GuiStyle* style : {&styles->dark, &styles->light}) {
        EXPECT_EQ(style->toolkit.ItemSpacing.x, 8.0f);
        EXPECT_EQ(style->toolkit.ItemSpacing.y, 5.0f);
        EXPECT_EQ(style->toolkit.ScrollbarSize, 6.0f);
        EXPECT_EQ(style->toolkit.GrabMinSize, 12.0f);
        EXPECT_EQ(style->slider_width, 160.0f);
        EXPECT_EQ(style->text.body, 13.0f);
        EXPECT_EQ(style->text.heading, 16.0f);
        EXPECT_EQ(style->text.small, 11.0f);
    }
    EXPECT_NE(styles->dark.toolkit.Colors[ImGuiCol_WindowBg].x, styles->light.toolkit.Colors[ImGuiCol_WindowBg].x);
    EXPECT_EQ(ImGui::GetStyle().ItemSpacing.x, 8.0f) << "the dark style is the context's";
    // Each whole size from 9 to 16 must have its own font in both weights, since the size is
    // compared exactly and a neighbouring size would fail.
    for (int size = 9; size <= 16; ++size) {
        for (const bool strong : {false, true}) {
            const ImFont* font = panel_font(size, strong);
            ASSERT_NE(font, nullptr);
            EXPECT_EQ(font->FontSize, static_cast<float>(size)) << size << (strong ? " strong" : "");
        }
    }
    EXPECT_NE(panel_font(13, true), panel_font(13, false));
    EXPECT_EQ(ImGui::GetIO().FontDefault, panel_font(13)) << "body text by default";
    // The lookup without fallback returns null for a missing glyph, where the ordinary one would
    // return the replacement character and hide the gap.
    EXPECT_NE(panel_font(13)->FindGlyphNoFallback(0x25BC), nullptr) << "the menu buttons' ▼";
}

}  // namespace
}  // namespace kestrum
