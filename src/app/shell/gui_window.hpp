#pragma once
// The GUI's window integration: Dear ImGui's GLFW backend fed with the window events the
// event loop delivers, and its answers on whether the GUI consumed each one.
#include "platform/window.hpp"

namespace kestrum {

// Whether one of the GUI's windows of the last frame lies under the point (x, y), in GUI
// points; windows that take no pointer input do not count.
bool gui_layer_at(float x, float y);

class GuiWindow {
public:
    // Binds the current GUI context to the window (no callbacks of its own: the handler
    // hands every event over through on_event).
    explicit GuiWindow(const platform::Window& window);
    ~GuiWindow();
    GuiWindow(const GuiWindow&) = delete;
    GuiWindow& operator=(const GuiWindow&) = delete;

    // Turns the event into GUI input. True when the GUI consumed it: a pointer move
    // while a GUI widget is being dragged, a button or wheel event while the pointer is
    // over the GUI, a key while a text field has keyboard focus, or Tab.
    bool on_event(const platform::WindowEvent& event);
    // A GUI text field has keyboard focus.
    bool wants_text_input() const;
    // Starts the GUI frame with the window's size, scale and pointer.
    void new_frame();
    // The Escape key presses since the last call (repeats count, releases do not); the
    // toolkit keeps only whether a key is down, so the presses are counted here.
    int take_escape_presses();

private:
    platform::Window window_;
    int escape_presses_ = 0;
};

}  // namespace kestrum
