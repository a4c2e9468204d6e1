#pragma once
// Pointer and key input for the test's own window, sent through the X server's XTEST
// extension: the server delivers it as it would a user's, so the window library, the GUI's
// backend and the program's event handler all see ordinary input.
#include <expected>
#include <string>

struct GLFWwindow;
struct _XDisplay;

namespace kestrum::test {

class XtestInput {
public:
    // A connection of its own to the display the window is on; fails when there is no
    // display or the server lacks XTEST.
    static std::expected<XtestInput, std::string> open();

    XtestInput(XtestInput&& other) noexcept;
    XtestInput& operator=(XtestInput&& other) noexcept;
    XtestInput(const XtestInput&) = delete;
    XtestInput& operator=(const XtestInput&) = delete;
    ~XtestInput();

    // Moves the pointer to (x, y) in the window's coordinates, translated through the
    // window's position on the screen.
    void move_to(GLFWwindow* window, double x, double y);
    // Button 1 is the left button, 2 the middle, 3 the right.
    void press(unsigned button);
    void release(unsigned button);
    void click(GLFWwindow* window, double x, double y, unsigned button = 1);
    // Presses and releases the key of an X key symbol (XK_Escape, XK_a, ...).
    void tap_key(unsigned long keysym);
    // Only presses or only releases it: a key held across frames, as the GUI's polled key
    // state needs it to see the key at all.
    void press_key(unsigned long keysym);
    void release_key(unsigned long keysym);
    // Hands everything sent so far to the server and waits until it has handled it.
    void flush();

private:
    explicit XtestInput(_XDisplay* display) : display_(display) {}
    _XDisplay* display_ = nullptr;
};

}  // namespace kestrum::test
