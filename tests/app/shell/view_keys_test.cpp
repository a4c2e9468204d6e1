// The view's keys and its mouse navigation: view presets, shortcuts, the move and scale tool's
// keys and clicks, the navigation presets, orbit, pan, zoom and the double-click.
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "app/shell/view_keys.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
constexpr float kPi = std::numbers::pi_v<float>;

// Builds one key press. The tests below pair letters with unrelated codes such as GLFW_KEY_A,
// because typed characters are matched by their text while keypad, Enter, Escape and Backspace
// keys are matched by their code.
platform::KeyInput key(int code, std::string text = {}, std::uint32_t mods = 0) {
    return {code, 0, GLFW_PRESS, mods, std::move(text)};
}

// The default state has no model view, and without one the keypad presets, the wheel and the drags
// leave the camera alone. Camera tests therefore start here and not from default_app_state().
AppState state_with_model_view() {
    AppState state = default_app_state();
    state.model_view.emplace();
    return state;
}

// A tunnel for the tool to start on.
ViewDomain small_domain() {
    ViewDomain d;
    d.cells_per_d = 20.0;
    d.origin = {40.0, 0.0, 30.0};
    d.scale = 0.05;
    d.dims = {200, 60, 60};
    return d;
}

// One keypad press with the yaw and pitch, in radians, that the camera must have afterwards.
struct KeyCase {
    const char* name;
    std::uint32_t modifiers;
    int code;
    float yaw;
    float pitch;
};

// Control with a preset key gives the opposite view. Top and bottom stop at a pitch of 1.553, just
// short of a quarter turn (1.5708), which is the same limit an orbit drag has. The back view
// expects 2π and not 0, so a handler that wrapped the yaw would fail here.
TEST(ViewKeys, KeypadPresetsTurnTheCameraAndSwitchToOrthographic) {
    const std::vector<KeyCase> cases = {
        {"front", 0, GLFW_KEY_KP_1, kPi, 0.0f},
        {"side", 0, GLFW_KEY_KP_3, kPi / 2.0f, 0.0f},
        {"top", 0, GLFW_KEY_KP_7, -kPi / 2.0f, 1.553f},
        {"bottom", platform::Modifier::CONTROL, GLFW_KEY_KP_7, kPi / 2.0f, -1.553f},
        {"back, yaw not wrapped", platform::Modifier::CONTROL, GLFW_KEY_KP_1, 2.0f * kPi, 0.0f},
        {"other side", platform::Modifier::CONTROL, GLFW_KEY_KP_3, 1.5f * kPi, 0.0f},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state for each row, since the projection flags set by one preset would otherwise
        // satisfy the checks of the next.
        AppState state = state_with_model_view();
        handle_view_key(state, key(c.code, {}, c.modifiers));
        EXPECT_NEAR(state.camera.yaw, c.yaw, 1e-6);
        EXPECT_NEAR(state.camera.pitch, c.pitch, 1e-6);
        EXPECT_TRUE(state.settings.orthographic);
        EXPECT_TRUE(state.auto_orthographic);
    }
}

// Runs the same preset and drag twice; only the projection before the preset differs. If it was
// perspective, the preset switched it and the orbit switches it back. If it was already
// orthographic, it was the user's choice and must survive the orbit.
TEST(ViewKeys, AnOrbitEndsOnlyTheOrthographicViewAPresetSwitchedOn) {
    const auto orbit_after_top_view = [](bool orthographic_before) {
        AppState state = state_with_model_view();
        state.settings.orthographic = orthographic_before;
        handle_view_key(state, key(GLFW_KEY_KP_7));
        const PointerGui gui;
        const auto now = std::chrono::steady_clock::now();
        // The first move gives the drag its starting point, the press starts the orbit, and the 10
        // pixel move after it is what turns the camera. The projection is read only after that
        // turn.
        view_pointer_step(state, platform::PointerMoved{100, 100}, gui, now);
        view_pointer_step(state, platform::PointerButton{GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, 0}, gui, now);
        view_pointer_step(state, platform::PointerMoved{110, 100}, gui, now);
        return state.settings.orthographic;
    };
    EXPECT_FALSE(orbit_after_top_view(false));
    EXPECT_TRUE(orbit_after_top_view(true));
}

// The toggle is the user's own choice, so auto_orthographic must be false after it even though the
// projection is now orthographic. Otherwise the next orbit would undo it.
TEST(ViewKeys, KeypadFiveTogglesTheProjectionAndEndsThePresetsHold) {
    AppState state = default_app_state();  // acts without the model view too
    handle_view_key(state, key(GLFW_KEY_KP_5));
    EXPECT_TRUE(state.settings.orthographic);
    EXPECT_FALSE(state.auto_orthographic);
    handle_view_key(state, key(GLFW_KEY_KP_5));
    EXPECT_FALSE(state.settings.orthographic);
}

// A keypad key can be a preset or a typed digit. Without a model view, keypad 3 falls through to
// its text and picks the third view mode while the camera stays put. With a model view, keypad 2
// is still no preset, so its text counts there too.
TEST(ViewKeys, PresetKeysWithoutTheModelViewCountByTheirCharacters) {
    AppState state = default_app_state();
    const Camera before = state.camera;
    handle_view_key(state, key(GLFW_KEY_KP_3, "3"));  // Num Lock on
    EXPECT_EQ(state.camera, before);
    EXPECT_EQ(state.settings.view_mode.value(), "slice");
    AppState with_view = state_with_model_view();
    handle_view_key(with_view, key(GLFW_KEY_KP_2, "2"));
    EXPECT_EQ(with_view.settings.view_mode.value(), "lines");
}

// The handler only leaves requests in the state: save_request holds 0 for save and 1 for save as,
// and stays empty otherwise. Letters match in either case, as the capital O row shows.
TEST(ViewKeys, ShortcutsLeaveTheirRequests) {
    struct Case {
        const char* name;
        std::uint32_t modifiers;
        std::string text;
        std::optional<std::uint8_t> save;
        bool new_scene;
        bool open;
    };
    const std::vector<Case> cases = {
        {"Control+S saves", platform::Modifier::CONTROL, "s", 0, false, false},
        {"Control+Shift+S saves as", platform::Modifier::CONTROL | platform::Modifier::SHIFT, "s", 1, false, false},
        {"Control+N", platform::Modifier::CONTROL, "n", std::nullopt, true, false},
        {"Control+O", platform::Modifier::CONTROL, "O", std::nullopt, false, true},
        {"Control+G nothing", platform::Modifier::CONTROL, "g", std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppState state = state_with_model_view();
        // A domain, a pointer position and the slice mode are all that a plain G needs to start
        // the move tool. With them in place, the Control+G row proves that Control keeps the
        // letter from reaching the tool.
        state.domain_cache = small_domain();
        state.cursor_position = std::array{10.0, 10.0};
        state.settings.view_mode.set("slice");
        handle_view_key(state, key(GLFW_KEY_A, c.text, c.modifiers));
        EXPECT_EQ(state.save_request, c.save);
        EXPECT_EQ(state.new_request, c.new_scene);
        EXPECT_EQ(state.open_project_window, c.open);
        EXPECT_FALSE(state.move_tool.has_value());
    }
}

// The key code is GLFW_KEY_0 for every digit, so only the text can select the mode.
TEST(ViewKeys, DigitsChooseTheViewModesAndHTogglesThePanels) {
    const std::vector<std::pair<std::string, std::string_view>> digits = {
        {"1", "smoke"}, {"2", "lines"}, {"3", "slice"}, {"4", "pressure"}, {"5", "vortex"}};
    for (const auto& [text, mode] : digits) {
        AppState state = default_app_state();
        // Starts from a mode other than the expected one, so that a press that does nothing cannot
        // pass. Slice serves for all digits but 3, whose own target is slice.
        state.settings.view_mode.set(text == "3" ? "smoke" : "slice");
        handle_view_key(state, key(GLFW_KEY_0, text));
        EXPECT_EQ(state.settings.view_mode.value(), mode) << text;
    }
    AppState state = default_app_state();
    handle_view_key(state, key(GLFW_KEY_H, "h"));
    EXPECT_FALSE(state.show_panels);
    handle_view_key(state, key(GLFW_KEY_H, "H"));
    EXPECT_TRUE(state.show_panels);
}

// No tool is active here, so Escape reaches the section view. With a tool active it cancels the
// tool, as a later test shows.
TEST(ViewKeys, EscapeClosesTheSectionView) {
    AppState state = default_app_state();
    state.section = true;
    handle_view_key(state, key(GLFW_KEY_ESCAPE));
    EXPECT_FALSE(state.section);
}

// On the slice view G moves the plane, but S does nothing because a plane has no size to scale. In
// the lines and smoke views the target is the nozzle, in the flows listed. The pressure and vortex
// views have no target.
TEST(ViewKeys, GAndSStartTheToolOnlyOnTheirTargets) {
    struct Case {
        const char* mode;
        const char* flow;
        const char* text;
        std::optional<MoveTarget> target;
    };
    const std::vector<Case> cases = {
        {"pressure", "live", "g", std::nullopt},
        {"slice", "live", "s", std::nullopt},
        {"slice", "live", "g", MoveTarget::SlicePlane},
        {"lines", "live", "s", MoveTarget::Nozzle},
        {"smoke", "early", "g", MoveTarget::Nozzle},
        {"smoke", "flow1", "s", MoveTarget::Nozzle},
        {"vortex", "live", "g", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.flow + " " + c.text);
        AppState state = default_app_state();
        state.domain_cache = small_domain();
        state.cursor_position = std::array{10.0, 20.0};
        // Pretends that an orbit is under way. Starting the tool must end it, or the same pointer
        // moves would turn the camera while they move the target.
        state.drag_orbit = true;
        // Both names are asserted because a rejected one would leave the old mode or flow in place
        // and the row would test something else.
        ASSERT_TRUE(state.settings.view_mode.set(c.mode));
        ASSERT_TRUE(state.settings.particle_flow.set(c.flow));
        handle_view_key(state, key(GLFW_KEY_A, c.text));
        ASSERT_EQ(state.move_tool.has_value(), c.target.has_value());
        // Rows without a target stop here, since move_tool is empty and must not be dereferenced.
        if (!c.target) continue;
        EXPECT_EQ(state.move_tool->target, *c.target);
        EXPECT_EQ(state.move_tool->scale, std::string(c.text) == "s");
        EXPECT_EQ(state.move_tool->start_pointer, (std::array{10.0, 20.0}));
        EXPECT_FALSE(state.drag_orbit);
    }
    // The tool measures its movement from start_pointer, so without a known pointer position it
    // must not start, even on a valid target.
    AppState no_pointer = default_app_state();
    no_pointer.domain_cache = small_domain();
    no_pointer.settings.view_mode.set("slice");
    handle_view_key(no_pointer, key(GLFW_KEY_G, "g"));
    EXPECT_FALSE(no_pointer.move_tool.has_value());
}

// The slice tool started at a position, with the pointer at (10, 20).
AppState slice_tool_state() {
    AppState state = default_app_state();
    state.domain_cache = small_domain();
    state.cursor_position = std::array{10.0, 20.0};
    state.settings.view_mode.set("slice");
    // Set before the key press, because the tool remembers the values it finds when it starts.
    // This 2.5 is what a cancel must bring back.
    state.settings.position = 2.5;
    handle_view_key(state, key(GLFW_KEY_G, "g"));
    return state;
}

TEST(ViewKeys, TheActiveToolTakesTypingAndEndsByEnterEscapeOrAClick) {
    AppState state = slice_tool_state();
    ASSERT_TRUE(state.move_tool.has_value());
    // The minus typed last goes to the front of the number, so 1 2 . 5 - reads as -12.5. The x and
    // q after it must not enter the text.
    for (const char* t : {"1", "2", ".", "5", "-", "x", "q"}) handle_view_key(state, key(GLFW_KEY_A, t));
    EXPECT_EQ(state.move_tool->typed, "-12.5");
    EXPECT_FALSE(state.move_tool->axis.has_value()) << "X locks nothing on the slice plane";
    // Backspace removes the last character only, here the 5, and leaves the trailing point.
    handle_view_key(state, key(GLFW_KEY_BACKSPACE));
    EXPECT_EQ(state.move_tool->typed, "-12.");
    // Writing the position directly stands in for the tool having moved the plane. Enter must keep
    // this 9.0 and not return to 2.5.
    state.settings.position = 9.0;
    handle_view_key(state, key(GLFW_KEY_ENTER));
    EXPECT_FALSE(state.move_tool.has_value());
    EXPECT_EQ(state.settings.position, 9.0);

    // Escape restores the nozzle as well as the position, although this tool was started on the
    // slice plane.
    AppState escaped = slice_tool_state();
    escaped.settings.position = 9.0;
    escaped.settings.particle_nozzle[0] = 0.9;
    handle_view_key(escaped, key(GLFW_KEY_ESCAPE));
    EXPECT_FALSE(escaped.move_tool.has_value());
    EXPECT_EQ(escaped.settings.position, 2.5);
    EXPECT_EQ(escaped.settings.particle_nozzle, default_app_state().settings.particle_nozzle);

    // Starts a tool, changes the position to 9.0 and ends the tool with the given button. The
    // result tells the two endings apart: 9.0 was kept, 2.5 was restored.
    const auto after_press = [](int button) {
        AppState s = slice_tool_state();
        s.settings.position = 9.0;
        // While the tool is active a move still updates cursor_position, but it must not write the
        // slice position by itself, or the 9.0 expected below would be lost.
        view_pointer_step(s, platform::PointerMoved{50, 60}, PointerGui{}, std::chrono::steady_clock::now());
        EXPECT_EQ(s.cursor_position, (std::array{50.0, 60.0}));
        view_pointer_step(s, platform::PointerButton{button, GLFW_PRESS, 0}, PointerGui{},
                          std::chrono::steady_clock::now());
        EXPECT_FALSE(s.move_tool.has_value());
        return s.settings.position;
    };
    // Left and middle confirm; only the right button cancels.
    EXPECT_EQ(after_press(GLFW_MOUSE_BUTTON_LEFT), 9.0);
    EXPECT_EQ(after_press(GLFW_MOUSE_BUTTON_MIDDLE), 9.0);
    EXPECT_EQ(after_press(GLFW_MOUSE_BUTTON_RIGHT), 2.5);
}

// The table fixes what each preset does with a button and its modifiers. An unknown preset name
// behaves like the default one, and the default ignores Control and Alt. Where Shift alone and
// Shift with Control differ, the pair means zoom, so it has to be tested before Shift alone. One
// preset does nothing at all unless Alt is held, and then the button alone chooses the action.
TEST(NavDragAction, EveryPresetButtonAndModifier) {
    using enum NavAction;
    using B = NavButton;
    struct Case {
        const char* preset;
        B button;
        bool shift, control, alt;
        NavAction action;
    };
    const std::vector<Case> cases = {
        {"default", B::Left, false, false, false, Orbit},   {"default", B::Left, true, false, false, Pan},
        {"default", B::Left, false, true, true, Orbit},     {"default", B::Middle, false, false, false, Pan},
        {"default", B::Right, false, false, false, Pan},    {"default", B::Other, false, false, false, None},
        {"unknown", B::Left, true, false, false, Pan},      {"unknown", B::Right, false, false, false, Pan},
        {"blender", B::Left, false, false, false, None},    {"blender", B::Middle, false, false, false, Orbit},
        {"blender", B::Middle, true, false, false, Pan},    {"blender", B::Middle, true, true, false, Zoom},
        {"blender", B::Right, false, false, false, None},   {"rhino", B::Left, false, false, false, None},
        {"rhino", B::Middle, true, true, false, Pan},       {"rhino", B::Right, false, false, false, Orbit},
        {"rhino", B::Right, true, false, false, Pan},       {"rhino", B::Right, true, true, false, Zoom},
        {"fusion", B::Left, false, false, false, None},     {"fusion", B::Middle, false, false, false, Pan},
        {"fusion", B::Middle, true, false, false, Orbit},   {"fusion", B::Right, false, false, false, None},
        {"solidworks", B::Left, false, false, false, None}, {"solidworks", B::Middle, false, false, false, Orbit},
        {"solidworks", B::Middle, false, true, false, Pan}, {"solidworks", B::Middle, true, true, false, Zoom},
        {"solidworks", B::Right, false, false, false, None}, {"maya", B::Left, false, false, false, None},
        {"maya", B::Middle, true, true, false, None},       {"maya", B::Left, false, false, true, Orbit},
        {"maya", B::Middle, true, false, true, Pan},        {"maya", B::Right, false, true, true, Zoom},
        {"maya", B::Other, false, false, true, None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nav_drag_action(c.preset, c.button, c.shift, c.control, c.alt), c.action)
            << c.preset << " button " << int(c.button) << " shift " << c.shift << " control " << c.control << " alt "
            << c.alt;
    }
}

// The time of each event is an argument, so the test sets exact gaps without waiting.
TEST(ViewPointer, TwoLeftPressesWithin349MillisecondsMakeADoubleClick) {
    for (const auto& [gap, expected] : std::vector<std::pair<std::chrono::milliseconds, bool>>{
             {349ms, true}, {350ms, false}, {0ms, true}}) {
        AppState state = state_with_model_view();
        const auto t0 = std::chrono::steady_clock::now();
        const platform::PointerButton left{GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, 0};
        view_pointer_step(state, platform::PointerMoved{30, 40}, PointerGui{}, t0);
        view_pointer_step(state, left, PointerGui{}, t0);
        EXPECT_FALSE(state.double_click_position.has_value());
        // The extra 900 microseconds put the gaps at 349.9 and 350.9 ms. A limit written as at
        // most 349 ms on the exact duration would reject the first, which must still count as a
        // double click.
        view_pointer_step(state, left, PointerGui{}, t0 + gap + 900us);
        EXPECT_EQ(state.double_click_position.has_value(), expected) << gap.count() << " ms";
        if (expected) {
            EXPECT_EQ(*state.double_click_position, (std::array{30.0, 40.0}));
        }
    }
}

// Each line scrolled up multiplies the distance by exp(−0.1), so one line takes 2.6 to about
// 2.353, and one line down takes it to about 2.873.
TEST(ViewPointer, WheelZoomsByTenthsOfAnExponentWithinTheSizeLimits) {
    const auto after_wheel = [](double lines, float distance, bool over_gui) {
        AppState state = state_with_model_view();
        state.camera.distance = distance;
        // The distance limits checked below, 0.05 and 40, hold for a model of size 1.
        state.camera.size = 1.0f;
        PointerGui gui;
        gui.wants_pointer = over_gui;
        view_pointer_step(state, platform::Wheel{0.0, lines}, gui, std::chrono::steady_clock::now());
        return state.camera.distance;
    };
    EXPECT_NEAR(after_wheel(1.0, 2.6f, false), 2.6 * std::exp(-0.1), 1e-5);
    EXPECT_NEAR(after_wheel(-1.0, 2.6f, false), 2.6 * std::exp(0.1), 1e-5);
    EXPECT_FLOAT_EQ(after_wheel(1.0, 2.6f, true), 2.6f);
    // 200 lines would multiply or divide the distance by e to the 20th, far past either limit, so
    // these two results come from the clamp alone.
    EXPECT_FLOAT_EQ(after_wheel(-200.0, 2.6f, false), 40.0f);
    EXPECT_FLOAT_EQ(after_wheel(200.0, 2.6f, false), 0.05f);
}

// Drags with the left button from (100, 100) to (100 + dx, 100 + dy) under a preset.
AppState after_left_drag(std::string_view preset, float dx, float dy, std::uint32_t modifiers = 0) {
    AppState state = state_with_model_view();
    state.settings.nav_preset.set(preset);
    // Held modifiers are taken from the state. The press below carries 0, so a handler that read
    // them from the button event would fail the Alt and Shift drags.
    state.modifiers = modifiers;
    const auto now = std::chrono::steady_clock::now();
    // Without this first move the press would have no pointer position to measure the drag from.
    view_pointer_step(state, platform::PointerMoved{100, 100}, PointerGui{}, now);
    view_pointer_step(state, platform::PointerButton{GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, 0}, PointerGui{}, now);
    view_pointer_step(state, platform::PointerMoved{100.0 + dx, 100.0 + dy}, PointerGui{}, now);
    view_pointer_step(state, platform::PointerButton{GLFW_MOUSE_BUTTON_LEFT, GLFW_RELEASE, 0}, PointerGui{}, now);
    return state;
}

// A drag turns by 0.008 radians a pixel, so 100 pixels give 0.8. A vertical drag of 1000 pixels
// would give 8 radians and is held at 1.553 either way.
TEST(ViewPointer, OrbitTurnsByThePixelAndStopsShortOfThePoles) {
    const Camera start = default_app_state().camera;
    const AppState turned = after_left_drag("default", 100.0f, 0.0f);
    EXPECT_NEAR(turned.camera.yaw, start.yaw + 0.8f, 1e-5);
    EXPECT_FALSE(turned.drag_orbit) << "the release ends the drag";
    EXPECT_FLOAT_EQ(after_left_drag("default", 0.0f, 1000.0f).camera.pitch, 1.553f);
    EXPECT_FLOAT_EQ(after_left_drag("default", 0.0f, -1000.0f).camera.pitch, -1.553f);
    // This preset needs Alt for any navigation, so the plain drag leaves the whole camera as it
    // was, and the same button with Alt orbits.
    EXPECT_EQ(after_left_drag("maya", 100.0f, 50.0f).camera, start);
    EXPECT_NEAR(after_left_drag("maya", 100.0f, 0.0f, platform::Modifier::ALT).camera.yaw, start.yaw + 0.8f, 1e-5);
}

// Pan is seen by the camera target moving, which an orbit would leave alone.
TEST(ViewPointer, AShiftDragPansAndAPressOverTheGuiStartsNothing) {
    const AppState panned = after_left_drag("default", 10.0f, 0.0f, platform::Modifier::SHIFT);
    EXPECT_NE(panned.camera.target, default_app_state().camera.target);
    AppState state = state_with_model_view();
    PointerGui gui;
    gui.wants_pointer = true;
    view_pointer_step(state, platform::PointerButton{GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, 0}, gui,
                      std::chrono::steady_clock::now());
    EXPECT_FALSE(state.drag_orbit);
    // The press must not be remembered either, or a quick second press on the view would pair with
    // it as a double click.
    EXPECT_FALSE(state.last_left_press.has_value());
}

// Here the third argument of pointer_step says that the GUI consumed the event. A release still
// has to clear the drag flags; otherwise a drag let go over a panel would go on when the pointer
// returned to the view.
TEST(ViewPointer, AReleaseTheGuiConsumedStillEndsTheDrag) {
    AppState state = state_with_model_view();
    state.drag_pan = true;
    pointer_step(state, platform::PointerButton{GLFW_MOUSE_BUTTON_LEFT, GLFW_RELEASE, 0}, true,
                 std::chrono::steady_clock::now());
    EXPECT_FALSE(state.drag_pan);
    state.drag_zoom = true;
    pointer_step(state, platform::PointerMoved{5, 5}, true, std::chrono::steady_clock::now());
    EXPECT_TRUE(state.drag_zoom);
    EXPECT_FALSE(state.cursor_position.has_value()) << "moves the GUI consumed are not the view's";
}

// Both the wheel and a press are ignored until there is a model view, so no drag can be left half
// started when one appears.
TEST(ViewPointer, NothingMovesTheCameraBeforeTheModelViewExists) {
    AppState state = default_app_state();
    const auto now = std::chrono::steady_clock::now();
    view_pointer_step(state, platform::Wheel{0.0, 3.0}, PointerGui{}, now);
    view_pointer_step(state, platform::PointerButton{GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, 0}, PointerGui{}, now);
    EXPECT_EQ(state.camera, default_app_state().camera);
    EXPECT_FALSE(state.drag_orbit);
}

}  // namespace
}  // namespace kestrum
