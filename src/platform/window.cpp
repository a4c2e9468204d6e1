/*
 * Turns GLFW callbacks into WindowEvent values and feeds them to a single handler on the main
 * thread. Each callback finds its window's shared state through the GLFW user pointer and appends
 * to that window's queue; run_event_loop then drains the queues in order. Redraws and wake-ups
 * travel as atomic flags instead, so other threads can raise them and post an empty GLFW event to
 * end a wait. Windows and redraw requesters share ownership of the state, while the loop's own
 * list holds weak references. Creating a window initialises GLFW first.
 */
#include "platform/window.hpp"

#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <mutex>

namespace kestrum::platform {

namespace detail {

// What a window shares with its GLFW callbacks and with threads that ask for redraws.
struct WindowShared {
    // Owned here: the native window is destroyed together with the last shared_ptr to this state,
    // so a RedrawRequester still held keeps it alive as well.
    GLFWwindow* raw = nullptr;
    std::deque<WindowEvent> queue;  // main thread only
    // A flag and not a queue entry, so other threads can set it without touching the queue, and
    // many requests before the next round give one RedrawRequested.
    std::atomic<bool> redraw{false};
    // The last modifier set reported, limited to known_mods; note_modifiers compares against it to
    // find changes.
    uint32_t mods = 0;
    ~WindowShared() {
        if (raw) glfwDestroyWindow(raw);
    }
};

}  // namespace detail

namespace {

using detail::WindowShared;

// Main thread only: the windows whose events the loop delivers.
std::vector<std::weak_ptr<WindowShared>>& live_windows() {
    // Weak references, so being listed here does not keep a dropped window open; windows_now()
    // removes the expired ones.
    static std::vector<std::weak_ptr<WindowShared>> windows;
    return windows;
}

// Plain bool because only main-thread code touches it: run_event_loop sets it and push() reads it
// inside callbacks.
bool loop_running = false;
std::atomic<bool> wake_requested{false};

// Reading the error also clears it in GLFW. The description is null when no error is recorded,
// which selects the fallback, and it is copied because GLFW owns the text.
std::string last_glfw_error(const char* fallback) {
    const char* description = nullptr;
    glfwGetError(&description);
    return description ? std::string(description) : std::string(fallback);
}

// Needs the user pointer that Window::create sets before it installs any callback.
WindowShared& shared_of(GLFWwindow* window) { return *static_cast<WindowShared*>(glfwGetWindowUserPointer(window)); }

// Events are kept only while a loop will hand them on; otherwise they are dropped.
void push(GLFWwindow* window, WindowEvent event) {
    if (loop_running) shared_of(window).queue.push_back(std::move(event));
}

// Left and right keys map to the same bit; a key that is no modifier gives 0, which on_key takes
// as "leave the set alone".
uint32_t modifier_bit(int key) {
    switch (key) {
    case GLFW_KEY_LEFT_SHIFT:
    case GLFW_KEY_RIGHT_SHIFT: return Modifier::SHIFT;
    case GLFW_KEY_LEFT_CONTROL:
    case GLFW_KEY_RIGHT_CONTROL: return Modifier::CONTROL;
    case GLFW_KEY_LEFT_ALT:
    case GLFW_KEY_RIGHT_ALT: return Modifier::ALT;
    case GLFW_KEY_LEFT_SUPER:
    case GLFW_KEY_RIGHT_SUPER: return Modifier::SUPER;
    default: return 0;
    }
}

// Masks off the lock bits that GLFW_LOCK_KEY_MODS adds. With Shift and Num Lock on, GLFW passes
// 0x21 and 0x21 & 0xf leaves 0x1, so toggling a lock key is never reported as a modifier change.
constexpr uint32_t known_mods = Modifier::SHIFT | Modifier::CONTROL | Modifier::ALT | Modifier::SUPER;

// GLFW reports modifiers only with other input; a change of the set becomes its own event
// ahead of the input that revealed it.
void note_modifiers(GLFWwindow* window, uint32_t mods) {
    WindowShared& shared = shared_of(window);
    mods &= known_mods;
    if (mods == shared.mods) return;
    // Remembered even when push() drops the event because no loop is running.
    shared.mods = mods;
    push(window, ModifiersChanged{mods});
}

// The keypad's digits and point are characters only while Num Lock is on; its operators
// always are. Other keys have the layout's character, when they have one.
std::string key_text(int key, int scancode, int mods) {
    // Needs the unmasked mods from GLFW, as known_mods has no Num Lock bit.
    const bool num_lock = (mods & GLFW_MOD_NUM_LOCK) != 0;
    if (key >= GLFW_KEY_KP_0 && key <= GLFW_KEY_KP_9)
        return num_lock ? std::string(1, static_cast<char>('0' + (key - GLFW_KEY_KP_0))) : std::string();
    switch (key) {
    case GLFW_KEY_KP_DECIMAL: return num_lock ? "." : "";
    case GLFW_KEY_KP_DIVIDE: return "/";
    case GLFW_KEY_KP_MULTIPLY: return "*";
    case GLFW_KEY_KP_SUBTRACT: return "-";
    case GLFW_KEY_KP_ADD: return "+";
    case GLFW_KEY_KP_EQUAL: return "=";
    default: break;
    }
    // Null for keys without a printable character, such as Enter. The text belongs to GLFW, hence
    // the copy.
    const char* name = glfwGetKeyName(key, scancode);
    return name ? std::string(name) : std::string();
}

void on_key(GLFWwindow* window, int key, int scancode, int action, int mods) {
    uint32_t now = static_cast<uint32_t>(mods);
    // The mods GLFW passes with a modifier key's own event are those before it.
    if (const uint32_t bit = modifier_bit(key)) now = action == GLFW_RELEASE ? (now & ~bit) : (now | bit);
    // Pressing Shift alone arrives with mods 0: now becomes 0 | 1, so ModifiersChanged{1} is
    // queued first and the KeyInput after it carries mods 1 too. On release 1 & ~1 gives 0.
    note_modifiers(window, now);
    // The event takes the corrected, masked set, while key_text gets the raw mods for Num Lock.
    push(window, KeyInput{key, scancode, action, shared_of(window).mods, key_text(key, scancode, mods)});
}

void on_char(GLFWwindow* window, unsigned int codepoint) { push(window, TextInput{codepoint}); }

void on_framebuffer_size(GLFWwindow* window, int width, int height) {
    // Clamped before the cast, since a negative int would wrap to a huge unsigned size. Zero
    // passes through, so handlers must cope with an empty framebuffer.
    push(window, Resized{static_cast<uint32_t>(std::max(width, 0)), static_cast<uint32_t>(std::max(height, 0))});
}

void on_close(GLFWwindow* window) {
    // The handler decides; the window library must not close on its own.
    glfwSetWindowShouldClose(window, GLFW_FALSE);
    push(window, CloseRequested{});
}

void on_cursor(GLFWwindow* window, double x, double y) { push(window, PointerMoved{x, y}); }

void on_button(GLFWwindow* window, int button, int action, int mods) {
    note_modifiers(window, static_cast<uint32_t>(mods));
    push(window, PointerButton{button, action, static_cast<uint32_t>(mods) & known_mods});
}

void on_scroll(GLFWwindow* window, double dx, double dy) { push(window, Wheel{dx, dy}); }
void on_focus(GLFWwindow* window, int focused) { push(window, Focused{focused == GLFW_TRUE}); }
void on_enter(GLFWwindow* window, int entered) { push(window, PointerEntered{entered == GLFW_TRUE}); }

// Only the horizontal scale is passed on, matching Window::scale_factor().
void on_scale(GLFWwindow* window, float x, float) { push(window, ScaleFactorChanged{static_cast<double>(x)}); }

void on_drop(GLFWwindow* window, int count, const char** paths) {
    FilesDropped dropped;
    // GLFW's path strings are valid only during the callback, so they are copied into the event.
    for (int i = 0; i < count; ++i) dropped.paths.emplace_back(paths[i]);
    push(window, std::move(dropped));
}

// Damage from the system (an uncovered window) needs a new frame.
void on_refresh(GLFWwindow* window) { shared_of(window).redraw.store(true); }

void install_callbacks(GLFWwindow* window) {
    // Num Lock's state comes with each key, for the keypad's characters.
    glfwSetInputMode(window, GLFW_LOCK_KEY_MODS, GLFW_TRUE);
    glfwSetKeyCallback(window, on_key);
    glfwSetCharCallback(window, on_char);
    glfwSetFramebufferSizeCallback(window, on_framebuffer_size);
    glfwSetWindowCloseCallback(window, on_close);
    glfwSetCursorPosCallback(window, on_cursor);
    glfwSetMouseButtonCallback(window, on_button);
    glfwSetScrollCallback(window, on_scroll);
    glfwSetWindowFocusCallback(window, on_focus);
    glfwSetCursorEnterCallback(window, on_enter);
    glfwSetWindowContentScaleCallback(window, on_scale);
    glfwSetDropCallback(window, on_drop);
    glfwSetWindowRefreshCallback(window, on_refresh);
}

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// Intersects the two rectangles along each axis. Both extents must be positive: for rectangles
// apart on both axes the two negative values would multiply to a positive area. Widening to long
// long keeps the product from overflowing int.
long long overlap_area(const Rect& a, const Rect& b) {
    const long long w = std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x);
    const long long h = std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y);
    return w > 0 && h > 0 ? w * h : 0;
}

// Compares the window with each monitor's current video mode. A window at x 1800, 400 wide and 300
// high, covers 120 x 300 = 36000 of a 1920-wide monitor at 0 and 280 x 300 = 84000 of the one to
// its right, which wins. On a tie the earlier monitor stays. The result can still be null when
// there is no monitor at all.
GLFWmonitor* monitor_overlapping_most(GLFWwindow* window) {
    Rect frame;
    glfwGetWindowPos(window, &frame.x, &frame.y);
    glfwGetWindowSize(window, &frame.w, &frame.h);
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    GLFWmonitor* best = nullptr;
    long long best_area = 0;
    for (int i = 0; i < count; ++i) {
        const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
        if (!mode) continue;
        Rect area{0, 0, mode->width, mode->height};
        glfwGetMonitorPos(monitors[i], &area.x, &area.y);
        const long long shared = overlap_area(frame, area);
        if (shared > best_area) {
            best = monitors[i];
            best_area = shared;
        }
    }
    return best ? best : glfwGetPrimaryMonitor();
}

// Records what the handler asks for; run_event_loop and wait_for_events read it between calls. An
// exit cannot be taken back.
class Control final : public LoopControl {
public:
    void exit() override { exit_ = true; }
    void wait() override { until_.reset(); }
    void wait_until(Instant when) override { until_ = when; }
    bool exiting() const { return exit_; }
    const std::optional<Instant>& until() const { return until_; }

private:
    bool exit_ = false;
    // Empty means waiting without a limit. An instant that has passed stays in force, so each
    // round merely polls until the handler sets another mode.
    std::optional<Instant> until_;
};

// Returns owning pointers in a separate vector, so a handler may create or drop windows while the
// loop walks the result. A window created meanwhile gets its turn in the next round.
std::vector<std::shared_ptr<WindowShared>> windows_now() {
    auto& all = live_windows();
    std::erase_if(all, [](const std::weak_ptr<WindowShared>& w) { return w.expired(); });
    std::vector<std::shared_ptr<WindowShared>> out;
    for (const auto& w : all)
        if (auto s = w.lock()) out.push_back(std::move(s));
    return out;
}

// Catches work that was recorded outside the coming wait, such as events queued when the handler
// itself called poll_events(); a blocking wait could otherwise leave them lying.
bool work_pending() {
    if (wake_requested.load()) return true;
    for (const auto& w : windows_now())
        if (!w->queue.empty() || w->redraw.load()) return true;
    return false;
}

// Blocks only when nothing is pending. A flag raised just after that check still ends the wait,
// because the raising thread posts an empty event after setting it.
void wait_for_events(const Control& control) {
    if (work_pending()) return glfwPollEvents();
    if (!control.until()) return glfwWaitEvents();
    const auto left = std::chrono::duration<double>(*control.until() - std::chrono::steady_clock::now()).count();
    if (left > 0.0) return glfwWaitEventsTimeout(left);
    glfwPollEvents();
}

}  // namespace

// GLFW is initialised once for the process and stays so until it ends.
std::expected<void, std::string> initialise_window_system() {
    static std::once_flag once;
    static std::string failure;
    // A failed first attempt is not repeated: later calls return the same stored text.
    std::call_once(once, [] {
        if (glfwInit() != GLFW_TRUE) failure = last_glfw_error("the window system could not be initialised");
    });
    if (!failure.empty()) return std::unexpected(failure);
    return {};
}

void RedrawRequester::request() const {
    if (!shared_) return;
    // Set before the empty event is posted, so the loop finds the flag when it wakes.
    shared_->redraw.store(true);
    glfwPostEmptyEvent();
}

std::expected<Window, std::string> Window::create(const WindowOptions& options) {
    if (auto ready = initialise_window_system(); !ready) return std::unexpected(ready.error());
    // Hints persist between calls in GLFW; the reset keeps an earlier window's choices from
    // leaking into this one.
    glfwDefaultWindowHints();
    // Without this GLFW would create an OpenGL context, and a Vulkan surface cannot be made for
    // such a window.
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    glfwWindowHint(GLFW_VISIBLE, options.visible ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, options.resizable ? GLFW_TRUE : GLFW_FALSE);
    int width = static_cast<int>(options.width);
    int height = static_cast<int>(options.height);
    int x = 0, y = 0;
    const GLFWvidmode* mode = nullptr;
    // An undecorated window of the monitor's current size, with no change of video mode. If the
    // monitor or its mode cannot be read, the requested size stays and only the frame is left out.
    if (options.borderless_fullscreen) {
        if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
            mode = glfwGetVideoMode(monitor);
            glfwGetMonitorPos(monitor, &x, &y);
        }
        glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
        if (mode) {
            width = mode->width;
            height = mode->height;
        }
    }
    GLFWwindow* raw = glfwCreateWindow(width, height, options.title.c_str(), nullptr, nullptr);
    if (!raw) return std::unexpected(last_glfw_error("the window could not be created"));
    if (mode) glfwSetWindowPos(raw, x, y);
    Window out;
    out.shared_ = std::make_shared<WindowShared>();
    out.shared_->raw = raw;
    // The state lives on the heap, so this raw pointer stays valid when the Window object is
    // moved. It has to be set before install_callbacks, whose callbacks dereference it.
    glfwSetWindowUserPointer(raw, out.shared_.get());
    install_callbacks(raw);
    live_windows().push_back(out.shared_);
    return out;
}

// Null for a default-constructed or moved-from Window; the methods that pass this to GLFW need a
// real window.
GLFWwindow* Window::native() const { return shared_ ? shared_->raw : nullptr; }

PixelSize Window::framebuffer_size() const {
    int w = 0, h = 0;
    glfwGetFramebufferSize(native(), &w, &h);
    return {static_cast<uint32_t>(std::max(w, 0)), static_cast<uint32_t>(std::max(h, 0))};
}

void Window::set_size(uint32_t width, uint32_t height) const {
    glfwSetWindowSize(native(), static_cast<int>(width), static_cast<int>(height));
}

bool Window::should_close() const { return glfwWindowShouldClose(native()) == GLFW_TRUE; }

double Window::scale_factor() const {
    float x = 1.0f, y = 1.0f;
    glfwGetWindowContentScale(native(), &x, &y);
    return static_cast<double>(x);
}

std::optional<int> Window::refresh_rate_hz() const {
    GLFWmonitor* monitor = monitor_overlapping_most(native());
    if (!monitor) return std::nullopt;
    const GLFWvidmode* mode = glfwGetVideoMode(monitor);
    if (!mode) return std::nullopt;
    return mode->refreshRate;
}

void Window::set_icons(const std::vector<IconImage>& images) const {
    std::vector<GLFWimage> list;
    for (const IconImage& image : images) {
        // GLFWimage wants a non-const pointer though GLFW only reads the pixels. Each image must
        // hold width * height * 4 bytes; this is not checked here.
        list.push_back({static_cast<int>(image.width), static_cast<int>(image.height),
                        const_cast<unsigned char*>(image.rgba.data())});
    }
    // GLFW copies the pixels before returning, and an empty list restores the default icon. The
    // error is cleared afterwards so that last_glfw_error cannot report it for a later, unrelated
    // failure.
    glfwSetWindowIcon(native(), static_cast<int>(list.size()), list.data());
    // Some platforms (Wayland) refuse icons; that is no failure of ours.
    glfwGetError(nullptr);
}

void Window::request_redraw() const { redraw_requester().request(); }

RedrawRequester Window::redraw_requester() const { return RedrawRequester(shared_); }

void Window::poll_events() { glfwPollEvents(); }

std::expected<VkSurfaceKHR, std::string> Window::create_vulkan_surface(VkInstance instance) const {
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    // The caller owns the surface and must destroy it before the instance and the window.
    const VkResult r = glfwCreateWindowSurface(instance, native(), nullptr, &surface);
    if (r != VK_SUCCESS)
        return std::unexpected(fmt::format("no Vulkan surface for the window ({})",
                                           last_glfw_error(fmt::format("VkResult {}", static_cast<int>(r)).c_str())));
    return surface;
}

void wake_event_loop_thread() {
    // Wake-ups are not counted: several before the next round reach the handler as one Wakeup.
    wake_requested.store(true);
    glfwPostEmptyEvent();
}

void run_event_loop(const LoopHandler& handler) {
    Control control;
    // Set before Resumed, so events of windows the handler creates there are already kept.
    loop_running = true;
    handler(Resumed{}, control);
    while (!control.exiting()) {
        wait_for_events(control);
        // The flag is cleared before the handler runs, so a wake-up arriving during the call stays
        // set for the next round.
        if (wake_requested.exchange(false)) handler(Wakeup{}, control);
        for (const auto& window : windows_now()) {
            while (!control.exiting() && !window->queue.empty()) {
                // Taken off the queue before the call, because the handler may poll and append to
                // this same queue.
                WindowEvent event = std::move(window->queue.front());
                window->queue.pop_front();
                handler(WindowEvent(std::move(event)), control);
            }
            // Comes after the queue is drained, so the handler has seen a pending Resized before
            // it draws.
            if (!control.exiting() && window->redraw.exchange(false)) handler(WindowEvent(RedrawRequested{}), control);
        }
        if (!control.exiting()) handler(AboutToWait{}, control);
    }
    loop_running = false;
    // Events left over after an exit must not turn up in a later run of the loop.
    for (const auto& window : windows_now()) window->queue.clear();
}

}  // namespace kestrum::platform
