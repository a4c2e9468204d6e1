/*
 * Turns queued window events into the input state that Dear ImGui reads once a frame. Events enter
 * at the back of the queue; feed_frame_input takes as many from the front as one frame can show,
 * and applies them in order. Pointer and button state lives in the queue between frames, while key
 * state, wheel steps and characters go straight into the ImGuiIO. The feeding has to come before
 * ImGui::NewFrame, which evaluates that state.
 */
#include "app/shell/gui_input_queue.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <bitset>
#include <iterator>
#include <type_traits>

namespace kestrum {
namespace {

constexpr std::size_t kKeyCount = 512;  // the toolkit's key state array

bool in_key_range(int key) { return key >= 0 && static_cast<std::size_t>(key) < kKeyCount; }

// The bound follows the array's length, so buttons 0 to 4 pass.
bool in_button_range(int button) { return button >= 0 && button < static_cast<int>(std::size(GuiInputQueue{}.buttons_down)); }

// A key press that types nothing: the text field handles it after the frame's characters,
// so characters queued behind it wait for the next frame.
bool types_nothing(const platform::KeyInput& key) {
    // Shift is not in the mask, because a shifted letter still types; a letter with Control held
    // counts as typing nothing even if it carries text.
    constexpr uint32_t command_mods = platform::Modifier::CONTROL | platform::Modifier::ALT | platform::Modifier::SUPER;
    return key.text.empty() || (key.mods & command_mods) != 0;
}

// What the events taken so far in one frame have set.
struct FrameMarks {
    bool button_changed = false;
    bool silent_key_pressed = false;
    std::bitset<kKeyCount> keys_changed{};
};

// Whether the event still fits into the frame; marks what it sets when it does.
bool fits_into_frame(const GuiInput& input, FrameMarks& marks) {
    // A refusal leaves the marks as they were, and the event stays at the front of the queue to
    // open the next frame.
    return std::visit(
        [&](const auto& e) -> bool {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, platform::PointerMoved> || std::is_same_v<E, PointerLeft>) {
                return !marks.button_changed;
            } else if constexpr (std::is_same_v<E, platform::PointerButton>) {
                if (marks.button_changed) return false;
                marks.button_changed = true;
                return true;
            } else if constexpr (std::is_same_v<E, platform::Wheel>) {
                // Wheel steps add up in the ImGuiIO, so any number of them fits.
                return true;
            } else if constexpr (std::is_same_v<E, platform::KeyInput>) {
                // A repeat leaves the key down as it was, so it hides no transition; a key outside
                // the range has no bit to test.
                if (e.action == GLFW_REPEAT || !in_key_range(e.key)) return true;
                // Keys also wait behind a button transition, so that a click which moves the focus
                // takes effect before the key.
                if (marks.button_changed || marks.keys_changed.test(static_cast<std::size_t>(e.key))) return false;
                marks.keys_changed.set(static_cast<std::size_t>(e.key));
                // Only the press counts: releasing such a key does not hold back the text behind
                // it.
                if (e.action == GLFW_PRESS && types_nothing(e)) marks.silent_key_pressed = true;
                return true;
            } else {
                // A new alternative in GuiInput fails to compile here until it gets a rule of its
                // own.
                static_assert(std::is_same_v<E, platform::TextInput>);
                return !marks.button_changed && !marks.silent_key_pressed;
            }
        },
        input);
}

bool key_down(const ImGuiIO& io, int left, int right) { return io.KeysDown[left] || io.KeysDown[right]; }

void apply_input(const GuiInput& input, GuiInputQueue& queue, ImGuiIO& io, std::vector<platform::KeyInput>& keys) {
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, platform::PointerMoved>) {
                queue.pointer_x = static_cast<float>(e.x);
                queue.pointer_y = static_cast<float>(e.y);
            } else if constexpr (std::is_same_v<E, PointerLeft>) {
                // Dear ImGui takes -FLT_MAX as "no mouse position", so nothing stays hovered after
                // the pointer has left.
                queue.pointer_x = queue.pointer_y = -FLT_MAX;
            } else if constexpr (std::is_same_v<E, platform::PointerButton>) {
                if (in_button_range(e.button)) queue.buttons_down[e.button] = e.action != GLFW_RELEASE;
            } else if constexpr (std::is_same_v<E, platform::Wheel>) {
                // Added, not assigned: two events of 1 in the same frame scroll by 2.
                io.MouseWheelH += static_cast<float>(e.dx);
                io.MouseWheel += static_cast<float>(e.dy);
            } else if constexpr (std::is_same_v<E, platform::KeyInput>) {
                if (in_key_range(e.key)) io.KeysDown[e.key] = e.action != GLFW_RELEASE;
                // Releases change only the key state. A key outside the range is still returned,
                // though it has no state to set.
                if (e.action != GLFW_RELEASE) keys.push_back(e);
            } else {
                io.AddInputCharacter(e.codepoint);
            }
        },
        input);
}

// Key releases count as well, so a waiting frame cannot take a release ahead of its press.
bool is_typing(const GuiInput& input) {
    return std::holds_alternative<platform::KeyInput>(input) || std::holds_alternative<platform::TextInput>(input);
}

// A widget asked for the keyboard in the last frame: the text field it names becomes active
// in the coming frame and reads typing only from the one after.
bool keyboard_focus_pending() {
    const ImGuiContext* context = ImGui::GetCurrentContext();
    return context && context->NavMoveSubmitted && (context->NavMoveFlags & ImGuiNavMoveFlags_FocusApi) != 0;
}

}  // namespace

bool queue_gui_input(GuiInputQueue& queue, const platform::WindowEvent& event) {
    if (const auto* moved = std::get_if<platform::PointerMoved>(&event)) {
        queue.pending.emplace_back(*moved);
    } else if (const auto* entered = std::get_if<platform::PointerEntered>(&event)) {
        // Only leaving is queued; after it the position stays unknown until the next move is
        // taken.
        if (entered->entered) return false;
        queue.pending.emplace_back(PointerLeft{});
    } else if (const auto* button = std::get_if<platform::PointerButton>(&event)) {
        queue.pending.emplace_back(*button);
    } else if (const auto* wheel = std::get_if<platform::Wheel>(&event)) {
        queue.pending.emplace_back(*wheel);
    } else if (const auto* key = std::get_if<platform::KeyInput>(&event)) {
        queue.pending.emplace_back(*key);
    } else if (const auto* text = std::get_if<platform::TextInput>(&event)) {
        queue.pending.emplace_back(*text);
    } else {
        return false;
    }
    return true;
}

std::vector<GuiInput> take_frame_input(GuiInputQueue& queue, bool keys_wait) {
    std::vector<GuiInput> frame;
    FrameMarks marks;
    // fits_into_frame comes last because it sets marks, which must happen only for an event that
    // is really taken. Example: move, press, move, release gives one frame with the first move and
    // the press, and a second with the other move and the release. With fresh marks the front
    // event always fits, so unless typing has to wait, each call shortens a non-empty queue.
    while (!queue.pending.empty() && !(keys_wait && is_typing(queue.pending.front())) &&
           fits_into_frame(queue.pending.front(), marks)) {
        frame.push_back(std::move(queue.pending.front()));
        queue.pending.pop_front();
    }
    return frame;
}

std::vector<platform::KeyInput> feed_frame_input(GuiInputQueue& queue, ImGuiIO& io) {
    std::vector<platform::KeyInput> keys;
    for (const GuiInput& input : take_frame_input(queue, keyboard_focus_pending()))
        apply_input(input, queue, io, keys);
    // Written even when no event was taken, so a held button stays down through quiet frames.
    io.MousePos = ImVec2(queue.pointer_x, queue.pointer_y);
    for (std::size_t i = 0; i < std::size(queue.buttons_down); ++i) io.MouseDown[i] = queue.buttons_down[i];
    // Read from the key state after all events are applied, so a modifier counts as held while
    // either its left or right key is down.
    io.KeyCtrl = key_down(io, GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL);
    io.KeyShift = key_down(io, GLFW_KEY_LEFT_SHIFT, GLFW_KEY_RIGHT_SHIFT);
    io.KeyAlt = key_down(io, GLFW_KEY_LEFT_ALT, GLFW_KEY_RIGHT_ALT);
    io.KeySuper = key_down(io, GLFW_KEY_LEFT_SUPER, GLFW_KEY_RIGHT_SUPER);
    return keys;
}

}  // namespace kestrum
