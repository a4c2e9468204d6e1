/*
 * Sends synthetic pointer and key events over an X connection that each object owns. Objects come
 * from open(), which checks for the extension first; a moved-from object holds no connection and
 * can only be destroyed or assigned to. Requests may wait in Xlib's output buffer, so a caller
 * ends a sequence with flush() before expecting the window to react.
 */
#include "support/xtest/xtest_input.hpp"

#include <GLFW/glfw3.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cmath>
#include <utility>

namespace kestrum::test {

std::expected<XtestInput, std::string> XtestInput::open() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return std::unexpected(std::string("no X display to send input to (is DISPLAY set?)"));
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        // No XtestInput owns the connection yet, so it has to be closed by hand on this path.
        XCloseDisplay(display);
        return std::unexpected(std::string("the X server has no XTEST extension"));
    }
    return XtestInput(display);
}

XtestInput::XtestInput(XtestInput&& other) noexcept : display_(std::exchange(other.display_, nullptr)) {}

XtestInput& XtestInput::operator=(XtestInput&& other) noexcept {
    // Without this check a self-assignment would close the connection and then keep the dangling
    // pointer.
    if (this != &other) {
        if (display_) XCloseDisplay(display_);
        display_ = std::exchange(other.display_, nullptr);
    }
    return *this;
}

XtestInput::~XtestInput() {
    if (display_) XCloseDisplay(display_);
}

void XtestInput::move_to(GLFWwindow* window, double x, double y) {
    int left = 0, top = 0;
    glfwGetWindowPos(window, &left, &top);
    const int screen = DefaultScreen(display_);
    // The window position is added to the rounded offset: with the window's left edge at 100, an x
    // of 10.6 moves the pointer to 111.
    XTestFakeMotionEvent(display_, screen, left + static_cast<int>(std::lround(x)),
                         top + static_cast<int>(std::lround(y)), CurrentTime);
}

void XtestInput::press(unsigned button) { XTestFakeButtonEvent(display_, button, True, CurrentTime); }

void XtestInput::release(unsigned button) { XTestFakeButtonEvent(display_, button, False, CurrentTime); }

void XtestInput::click(GLFWwindow* window, double x, double y, unsigned button) {
    move_to(window, x, y);
    // The motion on its own first, so the window sees the pointer over the spot before the press.
    flush();
    // Press and release are not flushed here, so the caller must do it.
    press(button);
    release(button);
}

void XtestInput::tap_key(unsigned long keysym) {
    // A key symbol is mapped to a physical key and no modifier is sent: where XK_A and XK_a share
    // a key, both tap it without Shift.
    const KeyCode code = XKeysymToKeycode(display_, static_cast<KeySym>(keysym));
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
}

void XtestInput::press_key(unsigned long keysym) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, static_cast<KeySym>(keysym)), True, CurrentTime);
}

void XtestInput::release_key(unsigned long keysym) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, static_cast<KeySym>(keysym)), False, CurrentTime);
}

// False keeps events already queued on this connection instead of discarding them.
void XtestInput::flush() { XSync(display_, False); }

}  // namespace kestrum::test
