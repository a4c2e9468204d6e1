// Window input that arrives faster than the GUI's frames: each frame takes what the toolkit
// can see in one frame, and nothing is lost or reordered.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/panels/panels.hpp"
#include "app/shell/app_state.hpp"
#include "app/shell/gui_input_queue.hpp"
#include "app/shell/gui_window.hpp"
#include "app/shell/view_keys.hpp"

namespace kestrum {
namespace {

using platform::KeyInput;
using platform::PointerButton;
using platform::PointerMoved;
using platform::TextInput;
using platform::Wheel;

// Neither event carries a position, so a click lands wherever the last PointerMoved queued before
// it put the pointer. A test that clicks a widget therefore queues a move first.
const platform::WindowEvent kPress = PointerButton{GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, 0};
const platform::WindowEvent kRelease = PointerButton{GLFW_MOUSE_BUTTON_LEFT, GLFW_RELEASE, 0};

platform::WindowEvent move(double x, double y) { return PointerMoved{x, y}; }
// The text travels inside the key event as well as in a separate character event. A typed digit is
// thus key_down(GLFW_KEY_1, "1") followed by character('1'): shortcuts can read the first, text
// fields the second.
platform::WindowEvent key_down(int key, std::string text = {}) { return KeyInput{key, 0, GLFW_PRESS, 0, std::move(text)}; }
platform::WindowEvent key_up(int key) { return KeyInput{key, 0, GLFW_RELEASE, 0, {}}; }
// Meant for ASCII: where char is signed, a value above 127 would be sign-extended by the cast into
// a huge code point.
platform::WindowEvent character(char c) { return TextInput{static_cast<uint32_t>(c)}; }

// The frame sizes of a case add up to its number of events, since nothing may be lost. In the
// first case, three events split as {2, 1}: the move and the press, then the release alone.
struct SplitCase {
    const char* what;
    std::vector<platform::WindowEvent> events;
    std::vector<std::size_t> frame_sizes;  // the events each frame takes, in order
};

TEST(GuiInputQueue, EachFrameTakesWhatTheToolkitCanTellApart) {
    // The toolkit sees one state per button and key in a frame, so a press and its release taken
    // together would look as if nothing had happened. The typed digits show the rule at work: six
    // events split as {2, 3, 1}, with key 1 and its character first, then the release of 1 with
    // key 2 and its character, and last the release of 2.
    const SplitCase cases[] = {
        {"a click: the press, then the release", {move(10, 10), kPress, kRelease}, {2, 1}},
        {"two clicks", {kPress, kRelease, kPress, kRelease}, {1, 1, 1, 1}},
        {"a drag: the press where it began, the move with the release", {move(1, 1), kPress, move(9, 9), kRelease},
         {2, 2}},
        {"moves between frames pile up into one", {move(1, 1), move(2, 2), move(3, 3)}, {3}},
        {"a typed digit: its key and character together, the release with the next key",
         {key_down(GLFW_KEY_1, "1"), character('1'), key_up(GLFW_KEY_1), key_down(GLFW_KEY_2, "2"), character('2'),
          key_up(GLFW_KEY_2)},
         {2, 3, 1}},
        {"a character after Backspace waits, so it is not typed before the deletion",
         {key_down(GLFW_KEY_BACKSPACE), character('x')}, {1, 1}},
        {"characters before Enter share its frame (the field reads characters first)",
         {character('4'), character('2'), key_down(GLFW_KEY_ENTER)}, {3}},
        {"keys and characters after a click wait for the frame after it",
         {kPress, kRelease, key_down(GLFW_KEY_5, "5"), character('5')}, {1, 1, 2}},
        {"a held key repeats in the frame of its press", {key_down(GLFW_KEY_A, "a"),
          KeyInput{GLFW_KEY_A, 0, GLFW_REPEAT, 0, "a"}, key_up(GLFW_KEY_A)}, {2, 1}},
        {"the wheel goes with any frame", {kPress, Wheel{0, 1}, kRelease}, {2, 1}},
    };
    for (const SplitCase& c : cases) {
        GuiInputQueue queue;
        for (const platform::WindowEvent& e : c.events) ASSERT_TRUE(queue_gui_input(queue, e)) << c.what;
        std::vector<std::size_t> sizes;
        // Draining until nothing is pending proves that no event stays behind; the sizes then show
        // where the cuts fell.
        while (!queue.pending.empty()) {
            const std::size_t taken = take_frame_input(queue).size();
            // A frame that took nothing would keep this loop running forever, so the test stops
            // here instead.
            ASSERT_GT(taken, 0u) << c.what;
            sizes.push_back(taken);
        }
        EXPECT_EQ(sizes, c.frame_sizes) << c.what;
    }
}

TEST(GuiInputQueue, OtherWindowEventsAreNotGuiInput) {
    GuiInputQueue queue;
    EXPECT_FALSE(queue_gui_input(queue, platform::Resized{10, 10}));
    EXPECT_FALSE(queue_gui_input(queue, platform::RedrawRequested{}));
    EXPECT_FALSE(queue_gui_input(queue, platform::PointerEntered{true}));
    EXPECT_TRUE(queue_gui_input(queue, platform::PointerEntered{false})) << "leaving makes the position unknown";
    // One event is pending after four calls: a refused event must not be stored as well.
    EXPECT_EQ(queue.pending.size(), 1u);
}

// GUI frames fed only by the queue, as the window's frames are.
class QueuedFrames : public ::testing::Test {
protected:
    // Stands in for the window's backend. NewFrame needs a display size, a time step and a built
    // font atlas, and it asserts without them.
    QueuedFrames() : context_(create_gui_context()) {
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(800, 600);
        io.DeltaTime = 1.0f / 60.0f;
        // ImGui looks up these editing keys through KeyMap, whose values index its key states.
        // They must be GLFW codes because the queued events carry GLFW codes.
        for (int key : {ImGuiKey_Enter, ImGuiKey_Backspace, ImGuiKey_Escape, ImGuiKey_Tab})
            io.KeyMap[key] = key == ImGuiKey_Enter ? GLFW_KEY_ENTER
                             : key == ImGuiKey_Backspace ? GLFW_KEY_BACKSPACE
                             : key == ImGuiKey_Escape    ? GLFW_KEY_ESCAPE
                                                         : GLFW_KEY_TAB;
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        // Asking for the texture data builds the atlas; the pixels themselves are not used.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    }

    void queue(const std::vector<platform::WindowEvent>& events) {
        for (const platform::WindowEvent& e : events) queue_gui_input(queue_, e);
    }
    // The order matters. The input is fed before NewFrame, which works out clicks and key presses
    // from it, and the keys go to the view after the body has run, when it is known whether a text
    // field opened or closed during this frame.
    void frame(const std::function<void()>& body) {
        ImGui::SetCurrentContext(context_.get());
        GuiFrameKeys taken;
        // Read before the input is fed. Enter closes a number field within its own frame, so the
        // state afterwards alone would say that no field is active, and the Enter would leak to
        // the view.
        taken.text_field_before = gui_text_field_active();
        keys_ = feed_frame_input(queue_, ImGui::GetIO());
        taken.presses = keys_;
        ImGui::NewFrame();
        // A fixed place and size keep the widget rectangles measured in one frame valid as click
        // targets in later ones.
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize({300, 300});
        ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove);
        body();
        ImGui::End();
        ImGui::EndFrame();
        for (const KeyInput& key : keys_for_view(taken, gui_text_field_active())) {
            view_keys_.push_back(key.key);
            if (view_state_) handle_view_key(*view_state_, key);
        }
    }
    // Frames until the queue is empty, and two more.
    int frames_until_taken(const std::function<void()>& body) {
        int frames = 0;
        // The limit of 100 frames turns a queue that never empties into a failed expectation
        // rather than a hang.
        while (!queue_.pending.empty() && frames < 100) {
            frame(body);
            ++frames;
        }
        // Some effects show a frame after the input that caused them, such as the list that a
        // click opens. These two frames are not part of the returned count.
        frame(body);
        frame(body);
        return frames;
    }

    GuiContext context_;
    GuiInputQueue queue_;
    // Replaced by every frame, so it holds the presses and repeats of the latest one, while
    // view_keys_ keeps growing over the whole test.
    std::vector<platform::KeyInput> keys_;
    std::vector<int> view_keys_;  // the keys the frames handed on to the view's shortcuts
    // Not owned: a test that points it at a local state must clear it before that state is
    // destroyed.
    AppState* view_state_ = nullptr;  // when set, the frames hand their keys to its view
};

TEST_F(QueuedFrames, FourQuickClicksAreFourClicks) {
    int clicks = 0;
    ImRect button;
    const auto body = [&] {
        if (ImGui::Button("Play", {120, 30})) ++clicks;
        button = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    };
    // Draws the button once without input, to learn where it is.
    frame(body);
    const ImVec2 at = button.GetCenter();
    queue({move(at.x, at.y)});
    // Eight button events arrive before a single frame is drawn. If a frame took just the final
    // button state, it would see the button up and count no click at all.
    for (int i = 0; i < 4; ++i) queue({kPress, kRelease});
    frames_until_taken(body);
    EXPECT_EQ(clicks, 4);
}

TEST_F(QueuedFrames, AClickInAnOpenListChoosesTheEntryUnderThePressNotWhatLiesBelowIt) {
    int chosen = -1;
    int below_clicks = 0;
    ImRect combo, third, below;
    const char* entries[] = {"Speed", "Pressure", "Slice plane"};
    const auto body = [&] {
        ImGui::SetNextItemWidth(200);
        if (ImGui::BeginCombo("##list", chosen < 0 ? "none" : entries[chosen])) {
            for (int i = 0; i < 3; ++i) {
                if (ImGui::Selectable(entries[i], chosen == i)) chosen = i;
                // Refreshed while the list is open and kept after it closes, so the position can
                // still be used once the entry is gone.
                if (i == 2) third = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
            }
            ImGui::EndCombo();
        }
        combo = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        // A button under the list.
        if (ImGui::Button("Orthographic", {200, 200})) ++below_clicks;
        below = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    };
    frame(body);
    const ImVec2 open_at = combo.GetCenter();
    queue({move(open_at.x, open_at.y), kPress, kRelease});
    frames_until_taken(body);
    // The rectangle starts out empty and is filled when the third entry is drawn, so a width above
    // zero shows that the first click opened the list.
    ASSERT_TRUE(third.GetWidth() > 0) << "the list is open";
    ASSERT_TRUE(below.Contains(third.GetCenter())) << "the button lies under the third entry";
    // The entry is clicked and the pointer moves on to the button's lower part, all within
    // one slow frame.
    const ImVec2 at = third.GetCenter();
    // Four pixels above the button's bottom edge; the next check makes sure that this is well
    // clear of the third entry.
    const ImVec2 away{below.GetCenter().x, below.Max.y - 4.0f};
    ASSERT_GT(away.y, third.Max.y + 20.0f);
    // If the whole batch were judged at its last pointer position, the click would fall on the
    // button's lower part and miss the entry.
    queue({move(at.x, at.y), kPress, kRelease, move(away.x, away.y)});
    frames_until_taken(body);
    EXPECT_EQ(chosen, 2);
    EXPECT_EQ(below_clicks, 0);
}

TEST_F(QueuedFrames, AClickedNumberFieldTakesTheTypedDigitsAndEnter) {
    double value = 3.0;
    ImRect field;
    const auto body = [&] {
        settings_row("Wind speed", value, 0.0, 500.0, 1.0);
        field = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    };
    frame(body);
    frame(body);
    const ImVec2 at = field.GetCenter();
    queue({move(at.x, at.y), kPress, kRelease, key_down(GLFW_KEY_1, "1"), character('1'), key_up(GLFW_KEY_1),
           key_down(GLFW_KEY_2, "2"), character('2'), key_up(GLFW_KEY_2), key_down(GLFW_KEY_ENTER), key_up(GLFW_KEY_ENTER)});
    frames_until_taken(body);
    // The result is 12, not 312: the first digit replaces the 3 that was shown, and the second is
    // appended to it.
    EXPECT_EQ(value, 12.0);
    EXPECT_TRUE(view_keys_.empty()) << "the digits and Enter went to the field, none to the view";
    // With the field closed, a digit is a shortcut of the view again.
    queue({key_down(GLFW_KEY_5, "5"), character('5'), key_up(GLFW_KEY_5)});
    frames_until_taken(body);
    EXPECT_EQ(view_keys_, std::vector<int>{GLFW_KEY_5});
    // An unchanged value shows that the 5 did not also reach the closed field.
    EXPECT_EQ(value, 12.0);
}

TEST(KeysForView, NoneWhileATextFieldHasTheKeyboardAndNeverTab) {
    GuiFrameKeys frame;
    frame.presses = {KeyInput{GLFW_KEY_1, 0, GLFW_PRESS, 0, "1"}, KeyInput{GLFW_KEY_TAB, 0, GLFW_PRESS, 0, {}},
                     KeyInput{GLFW_KEY_H, 0, GLFW_REPEAT, 0, "h"}};
    struct Case {
        bool before, after;
        std::size_t handed_on;
    };
    // With no field active, the three presses lose Tab and leave two. A field active before or
    // after the frame's widgets ran is enough to hold back all of them.
    const Case cases[] = {{false, false, 2}, {true, false, 0}, {false, true, 0}, {true, true, 0}};
    for (const Case& c : cases) {
        frame.text_field_before = c.before;
        const auto keys = keys_for_view(frame, c.after);
        // Stops the test on a wrong size, since both elements are indexed below.
        ASSERT_EQ(keys.size(), c.handed_on) << c.before << c.after;
        if (!keys.empty()) {
            EXPECT_EQ(keys[0].key, GLFW_KEY_1);
            EXPECT_EQ(keys[1].key, GLFW_KEY_H);
        }
    }
}

// A slow frame draws after Control was let go: the shortcut keeps the modifiers of its press,
// and a plain key pressed while Control is held at frame time stays plain.
TEST_F(QueuedFrames, ShortcutsTakeTheModifiersQueuedWithTheirKey) {
    // All cases press the same key code and differ in text and modifiers, so the shortcut must be
    // chosen by the text the key produced, not by its position on the keyboard.
    const std::uint32_t ctrl = platform::Modifier::CONTROL;
    const std::uint32_t ctrl_shift = ctrl | platform::Modifier::SHIFT;
    struct Case {
        const char* name;
        std::uint32_t mods;        // recorded with the key's press
        std::uint32_t frame_mods;  // held when the frame draws
        std::string text;
        // Empty means no save was requested; Control+S gives 0 and Control+Shift+S gives 1.
        std::optional<std::uint8_t> save;
        bool new_scene;
        bool open;
        bool tool;
    };
    const Case cases[] = {
        {"Control+S released before the frame", ctrl, 0, "s", 0, false, false, false},
        {"Control+Shift+S released before the frame", ctrl_shift, 0, "s", 1, false, false, false},
        {"Control+N released before the frame", ctrl, 0, "n", std::nullopt, true, false, false},
        {"Control+O released before the frame", ctrl, 0, "o", std::nullopt, false, true, false},
        {"S, then Control pressed before the frame", 0, ctrl, "s", std::nullopt, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppState state = default_app_state();
        state.model_view.emplace();
        ViewDomain& domain = state.domain_cache.emplace();
        domain.cells_per_d = 20.0;
        domain.origin = {40.0, 0.0, 30.0};
        domain.scale = 0.05;
        domain.dims = {200, 60, 60};
        state.cursor_position = std::array{10.0, 10.0};
        // Set to contradict the modifiers stored in the key event. Code that read this state
        // instead would miss Control+S in the first case and block the plain S in the last.
        state.modifiers = c.frame_mods;
        view_state_ = &state;
        queue({KeyInput{GLFW_KEY_A, 0, GLFW_PRESS, c.mods, c.text}, KeyInput{GLFW_KEY_A, 0, GLFW_RELEASE, c.mods, {}}});
        // An empty body draws no text field, so the key goes on to the view.
        frames_until_taken([] {});
        // The state lives for one pass of the loop, so the pointer must not outlast it.
        view_state_ = nullptr;
        EXPECT_EQ(state.save_request, c.save);
        EXPECT_EQ(state.new_request, c.new_scene);
        EXPECT_EQ(state.open_project_window, c.open);
        EXPECT_EQ(state.move_tool.has_value(), c.tool);
    }
}

TEST_F(QueuedFrames, TheFramesHandOnThePressesAndRepeatsOfKeysInOrder) {
    queue({key_down(GLFW_KEY_1, "1"), key_up(GLFW_KEY_1), key_down(GLFW_KEY_5, "5"),
           KeyInput{GLFW_KEY_5, 0, GLFW_REPEAT, 0, "5"}, key_up(GLFW_KEY_5)});
    std::vector<int> seen;
    for (int i = 0; i < 4; ++i) {
        frame([] {});
        // Packs key and action into one number. GLFW_KEY_1 is 49 and a press is 1, giving 491; the
        // repeat of 5 gives 532. A release that slipped through would end in 0.
        for (const KeyInput& key : keys_) seen.push_back(key.key * 10 + key.action);
    }
    EXPECT_EQ(seen, (std::vector<int>{GLFW_KEY_1 * 10 + 1, GLFW_KEY_5 * 10 + 1, GLFW_KEY_5 * 10 + 2}));
}

}  // namespace
}  // namespace kestrum
