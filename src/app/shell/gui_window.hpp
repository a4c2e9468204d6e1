#pragma once
// The GUI's window integration: Dear ImGui's GLFW backend fed with the window events the
// event loop delivers, and its answers on whether the GUI consumed each one.
#include <vector>

#include "app/shell/gui_input_queue.hpp"
#include "platform/window.hpp"

namespace kestrum {

// Whether one of the GUI's windows of the last frame lies under the point (x, y), in GUI
// points; windows that take no pointer input do not count.
bool gui_layer_at(float x, float y);

// The keys one GUI frame took, for the view's shortcuts.
struct GuiFrameKeys {
    std::vector<platform::KeyInput> presses{};  // presses and repeats, in order
    bool text_field_before = false;             // a text field had the keyboard when the frame began
};

// A GUI text field has the keyboard now (after a frame's layout).
bool gui_text_field_active();

// The keys of a frame that the view's shortcuts take: none while a text field had the
// keyboard when the frame began or has it at its end; never Tab, which moves the GUI's focus.
std::vector<platform::KeyInput> keys_for_view(const GuiFrameKeys& frame, bool text_field_after);

class GuiWindow {
public:
    // Binds the current GUI context to the window (no callbacks of its own: the handler
    // hands every event over through on_event).
    explicit GuiWindow(const platform::Window& window);
    ~GuiWindow();
    GuiWindow(const GuiWindow&) = delete;
    GuiWindow& operator=(const GuiWindow&) = delete;

    // Queues the event's input for the GUI's frames. True when the GUI consumed it: a
    // pointer move while a GUI widget is being dragged, a button or wheel event while the
    // pointer is over the GUI, text while a text field has keyboard focus, and every key
    // (the frame that takes a key hands it to the view when no text field holds it).
    bool on_event(const platform::WindowEvent& event);
    // A GUI text field has keyboard focus.
    bool wants_text_input() const;
    // Starts the GUI frame with the window's size and scale and the queued input this frame
    // takes; returns the frame's keys.
    GuiFrameKeys new_frame();
    // Input is queued that a frame has yet to take.
    bool input_waiting() const { return !queue_.pending.empty(); }
    // The Escape key presses the frames took since the last call (repeats count, releases
    // do not); the toolkit keeps only whether a key is down, so the presses are counted here.
    int take_escape_presses();

private:
    platform::Window window_;
    GuiInputQueue queue_{};
    int escape_presses_ = 0;
};

}  // namespace kestrum
