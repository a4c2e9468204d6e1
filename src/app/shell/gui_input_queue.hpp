#pragma once
// Window input held for the GUI until its frames take it. The toolkit reads its input as
// state once a frame, so a press and a release inside one slow frame would cancel out, and
// a click would land wherever the pointer is when the frame starts. Each frame takes the
// events in their order up to the first one that would undo or hide what an earlier event
// of the same frame set: a second button transition, a second transition of one key, a
// pointer move or text after a button transition, text after a key that types nothing.
// Nothing is dropped or reordered, however slow the frames.
#include <cfloat>
#include <deque>
#include <variant>
#include <vector>

#include "platform/window.hpp"

struct ImGuiIO;

namespace kestrum {

struct PointerLeft {};  // the pointer left the window: its position is unknown

using GuiInput = std::variant<platform::PointerMoved, PointerLeft, platform::PointerButton, platform::Wheel,
                              platform::KeyInput, platform::TextInput>;

struct GuiInputQueue {
    std::deque<GuiInput> pending{};
    // What the taken events left, handed to the GUI again at every frame's start.
    float pointer_x = -FLT_MAX;
    float pointer_y = -FLT_MAX;
    bool buttons_down[5] = {};
};

// Queues the event when it is GUI input; false for every other window event.
bool queue_gui_input(GuiInputQueue& queue, const platform::WindowEvent& event);

// Takes the events of the next frame off the queue, in order. `keys_wait`: a text field
// takes the keyboard in this frame and reads typing only from the next one, so the frame
// ends at the first key or text.
std::vector<GuiInput> take_frame_input(GuiInputQueue& queue, bool keys_wait = false);

// Takes the next frame's events and hands them to the current GUI context's input state;
// returns the key presses and repeats among them, in order. Keys and text wait a frame
// while a request for the keyboard focus, made in the last frame, is still to land.
std::vector<platform::KeyInput> feed_frame_input(GuiInputQueue& queue, ImGuiIO& io);

}  // namespace kestrum
