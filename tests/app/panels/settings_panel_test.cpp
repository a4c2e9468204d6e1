// The Settings panel's Cancel and Apply: what the opening keeps, what Cancel puts back,
// what Apply writes to settings.json and when it asks the Blender link to listen anew.
#include "app/panels/settings_panel.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "../user_folder_fixture.hpp"
#include "app/panels/menu_bar.hpp"
#include "app/panels/top_bar.hpp"
#include "app/project/json.hpp"
#include "gui_frames.hpp"

namespace kestrum {
namespace {

class SettingsPanel : public test::UserFolderTest {
protected:
    // One frame of the panel with the given outcome, the edits made before it.
    void frame(std::optional<SettingsPanelResult> result = std::nullopt) {
        settings_panel_frame(state, [result](std::optional<SettingsPanelResult>& r) {
            if (result) r = result;
        });
    }
    void open() {
        state.settings_window_open = true;
        frame();
    }
    bool written() const { return std::filesystem::exists(folder() / "settings.json"); }
    JsonValue written_json() const {
        auto parsed = parse_json_document(read_file("settings.json"));
        EXPECT_TRUE(parsed.has_value());
        return parsed.value_or(JsonValue{});
    }

    AppState state = default_app_state();
};

TEST_F(SettingsPanel, CancelPutsThePortAndRecordingOptionsBackAndWritesNothing) {
    state.link_port = 5000.0;
    open();
    state.link_port = 6000.0;
    state.link_listen = false;
    state.settings.rec_video = true;
    state.settings.rec_every = 3.0;
    state.settings.rec_max = 50.0;
    state.settings.rec_du_per_s = 2.0;
    state.settings.rec_sim_time = true;
    state.settings.clip_res.set("full");
    state.settings.freeze_save = true;
    state.settings.nav_preset.set("maya");
    frame(SettingsPanelResult::Cancel);
    const Settings defaults;
    EXPECT_EQ(state.link_port, 5000.0);
    EXPECT_TRUE(state.link_listen);
    EXPECT_EQ(state.settings.rec_video, defaults.rec_video);
    EXPECT_EQ(state.settings.rec_every, defaults.rec_every);
    EXPECT_EQ(state.settings.rec_max, defaults.rec_max);
    EXPECT_EQ(state.settings.rec_du_per_s, defaults.rec_du_per_s);
    EXPECT_EQ(state.settings.rec_sim_time, defaults.rec_sim_time);
    EXPECT_EQ(state.settings.clip_res, defaults.clip_res);
    EXPECT_EQ(state.settings.freeze_save, defaults.freeze_save);
    EXPECT_EQ(state.settings.nav_preset, defaults.nav_preset);
    EXPECT_FALSE(state.settings_window_open);
    EXPECT_FALSE(state.settings_snapshot);
    EXPECT_FALSE(state.kept_link_listen);
    EXPECT_FALSE(state.link_restart_requested);
    EXPECT_FALSE(written());
}

// Every field the panel edits comes back; a field it does not edit keeps its new value.
TEST_F(SettingsPanel, CancelRestoresExactlyThePanelsFields) {
    open();
    Settings& s = state.settings;
    for (double* number : {&s.gpu_mem, &s.ram_mem, &s.perf_prio, &s.clip_ram, &s.clip_every, &s.clip_full_mb,
                           &s.rec_every, &s.rec_max, &s.rec_du_per_s})
        *number += 1.25;
    for (bool* flag : {&s.rec_video, &s.cisco_h264, &s.rec_panels, &s.rec_data, &s.rec_sim_time, &s.proj_flow,
                       &s.freeze_save})
        *flag = !*flag;
    s.speed = 99.0;
    s.solver_mode.set("precise");
    frame(SettingsPanelResult::Cancel);
    Settings expected;
    expected.speed = 99.0;
    expected.solver_mode.set("precise");
    EXPECT_EQ(settings_text(state.settings), settings_text(expected));
}

TEST_F(SettingsPanel, ApplyWritesAllKeysAndAsksForALinkRestartOnlyWhenTheLinkChanged) {
    struct Case {
        const char* what;
        bool listen;
        double port;
        bool restart;
    };
    const Case cases[] = {
        {"only the navigation preset", true, 47615.0, false},
        {"listening switched off", false, 47615.0, true},
        {"another port", true, 47616.0, true},
        {"a port a fraction away", true, 47615.5, true},
    };
    for (const Case& c : cases) {
        state = default_app_state();
        std::filesystem::remove_all(folder());
        open();
        state.settings.nav_preset.set("blender");
        state.link_listen = c.listen;
        state.link_port = c.port;
        frame(SettingsPanelResult::Apply);
        EXPECT_EQ(state.link_restart_requested, c.restart) << c.what;
        EXPECT_FALSE(state.settings_window_open) << c.what;
        EXPECT_FALSE(state.settings_snapshot) << c.what;
        EXPECT_FALSE(state.kept_link_listen) << c.what;
        const JsonValue json = written_json();
        ASSERT_NE(json.as_object(), nullptr) << c.what;
        EXPECT_EQ(json.as_object()->size(), 21u) << c.what;
        const JsonValue* preset = json_object_get(json, "navPreset");
        ASSERT_NE(preset, nullptr);
        EXPECT_EQ(*preset, JsonValue("blender")) << c.what;
        const JsonValue* listen = json_object_get(json, "linkListen");
        ASSERT_NE(listen, nullptr);
        EXPECT_EQ(*listen, JsonValue(c.listen)) << c.what;
    }
}

TEST_F(SettingsPanel, TheSpeedUnitChangedElsewhereSurvivesCancelAndApplyWritesIt) {
    open();
    ASSERT_TRUE(change_speed_unit(state.settings, "mph"));
    frame(SettingsPanelResult::Cancel);
    EXPECT_EQ(state.settings.speed_unit, "mph");
    EXPECT_FALSE(written());
    open();
    frame(SettingsPanelResult::Apply);
    const JsonValue json = written_json();
    const JsonValue* unit = json_object_get(json, "speedUnit");
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(*unit, JsonValue("mph"));
}

TEST_F(SettingsPanel, ClosingThroughTheMenuKeepsTheFirstOpeningsValues) {
    open();
    state.settings.rec_max = 40.0;
    state.link_port = 6000.0;
    MenuBarClicks settings_click;
    settings_click.settings = true;
    apply_menu_bar_clicks(settings_click, state.settings_window_open, state.file_menu_open, state.help_menu_open);
    ASSERT_FALSE(state.settings_window_open);
    EXPECT_FALSE(written());
    apply_menu_bar_clicks(settings_click, state.settings_window_open, state.file_menu_open, state.help_menu_open);
    frame();
    state.settings.rec_max = 60.0;
    state.link_port = 7000.0;
    frame(SettingsPanelResult::Cancel);
    EXPECT_EQ(state.settings.rec_max, Settings{}.rec_max);
    EXPECT_EQ(state.link_port, 47615.0);
}

TEST_F(SettingsPanel, WithoutASettingsFolderApplyWritesNothingAndSaysNothing) {
    env_.set("APPDATA", std::nullopt);
    env_.set("XDG_CONFIG_HOME", std::nullopt);
    env_.set("HOME", std::nullopt);
    const std::string status = state.status_message;
    open();
    state.link_listen = false;
    frame(SettingsPanelResult::Apply);
    EXPECT_FALSE(state.settings_window_open);
    EXPECT_TRUE(state.link_restart_requested);
    EXPECT_EQ(state.status_message, status);
    EXPECT_FALSE(state.notice);
    EXPECT_FALSE(written());
}

// The panel inside the top bar: Escape alone cancels, and "Apply settings" is a button of
// the panel that writes the file.
class SettingsPanelFrames : public SettingsPanel {
protected:
    void gui_frame(int escape_presses = 0, test::PointerInput pointer = {}) {
        gui.frame([&] { top_bar(state, escape_presses); }, pointer);
    }
    test::GuiFrames gui;
};

TEST_F(SettingsPanelFrames, EscapeAloneCancels) {
    state.settings_window_open = true;
    gui_frame();
    state.link_port = 6000.0;
    state.settings.rec_video = true;
    gui_frame(1);
    EXPECT_FALSE(state.settings_window_open);
    EXPECT_EQ(state.link_port, 47615.0);
    EXPECT_FALSE(state.settings.rec_video);
    EXPECT_FALSE(written());
}

// The panel is 286 points of contents in a margin of 10, 12 in from the right edge and 52
// below the top; in its header row "Cancel" sits at the right end and "Apply settings" left
// of it.
TEST_F(SettingsPanelFrames, CancelSitsAtTheRightEndOfTheHeaderAndApplyToItsLeft) {
    state.settings_window_open = true;
    gui_frame();
    gui_frame();
    const ImRect panel = test::GuiFrames::rect_of("##settings panel");
    EXPECT_NEAR(panel.Max.x, 1600.0f - 12.0f, 0.5f);
    EXPECT_NEAR(panel.Min.y, 52.0f, 0.5f);
    EXPECT_NEAR(panel.GetWidth(), 286.0f + 2.0f * kFrameMargin, 0.5f);
    const float y = panel.Min.y + kFrameMargin + ImGui::GetFrameHeight() / 2.0f;
    // Scan the row until the panel closes; the side it closed from says which button it was.
    const auto scan = [&](float from, float step) {
        for (float x = from; x > panel.Min.x && x < panel.Max.x && state.settings_window_open; x += step) {
            state.settings.rec_max = 33.0;
            gui_frame(0, {{x, y}, false});
            gui_frame(0, {{x, y}, true});
            gui_frame(0, {{x, y}, false});
        }
    };
    scan(panel.Max.x - 2, -4);
    EXPECT_FALSE(state.settings_window_open);
    EXPECT_EQ(state.settings.rec_max, Settings{}.rec_max) << "the first button from the right is Cancel";
    EXPECT_FALSE(written());
    state.settings_window_open = true;
    gui_frame();
    scan(panel.Min.x + 2, 4);
    EXPECT_FALSE(state.settings_window_open);
    EXPECT_EQ(state.settings.rec_max, 33.0) << "the first button from the left is Apply settings";
    EXPECT_TRUE(written());
}

// The panel edits the port on a copy that goes back to the state in the frame it is drawn,
// rounded to a whole port half away from zero; a port it does not touch stays as it is.
TEST_F(SettingsPanelFrames, TheDrawnPanelLeavesAWholePortInTheSameFrame) {
    const std::pair<double, double> cases[] = {
        {47615.5, 47616.0}, {47615.4, 47615.0}, {1024.5, 1025.0}, {47615.0, 47615.0}};
    for (const auto& [before, after] : cases) {
        state = default_app_state();
        state.settings_window_open = true;
        gui_frame();
        state.link_port = before;
        gui_frame();
        EXPECT_EQ(state.link_port, after) << before;
        EXPECT_TRUE(state.settings_window_open);
    }
}

}  // namespace
}  // namespace kestrum
