#pragma once
// A desktop window (GLFW underneath) that the GPU interface can present to, and the
// event loop that delivers every event of the process to one handler. The window has
// no graphics context of its own: drawing goes through src/gpu. Windows are made, used
// and dropped on the main thread; only a redraw may be requested from other threads.
#include <vulkan/vulkan_core.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct GLFWwindow;

namespace kestrum::platform {

// An RGBA image, rows top to bottom, 4 bytes a pixel.
struct IconImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba{};
};

struct WindowOptions {
    std::string title{};
    uint32_t width = 1280;   // inner size in screen coordinates
    uint32_t height = 720;
    bool visible = true;
    bool resizable = true;
    bool borderless_fullscreen = false;  // covers the monitor it opens on, without a frame
};

struct PixelSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const PixelSize&) const = default;
};

// Modifier keys as bits of the window library (GLFW_MOD_*).
namespace Modifier {
inline constexpr uint32_t SHIFT = 1u << 0;
inline constexpr uint32_t CONTROL = 1u << 1;
inline constexpr uint32_t ALT = 1u << 2;
inline constexpr uint32_t SUPER = 1u << 3;
}  // namespace Modifier

// Window events, with the window library's key, button and action codes.
struct Resized { uint32_t width = 0; uint32_t height = 0; };  // physical pixels
struct CloseRequested {};
// `text`: the character the key stands for in the keyboard layout, before Shift (empty for
// keys without one, such as Enter; keypad digits only while Num Lock is on).
struct KeyInput { int key = 0; int scancode = 0; int action = 0; uint32_t mods = 0; std::string text{}; };
struct TextInput { uint32_t codepoint = 0; };
struct ModifiersChanged { uint32_t mods = 0; };
struct RedrawRequested {};
struct PointerMoved { double x = 0.0; double y = 0.0; };  // screen coordinates in the window
struct PointerButton { int button = 0; int action = 0; uint32_t mods = 0; };
struct Wheel { double dx = 0.0; double dy = 0.0; };
struct Focused { bool focused = false; };
struct PointerEntered { bool entered = false; };
struct ScaleFactorChanged { double scale = 1.0; };
struct FilesDropped { std::vector<std::string> paths{}; };

using WindowEvent = std::variant<Resized, CloseRequested, KeyInput, TextInput, ModifiersChanged, RedrawRequested,
                                 PointerMoved, PointerButton, Wheel, Focused, PointerEntered, ScaleFactorChanged,
                                 FilesDropped>;

// What the loop hands its handler: "resumed" once before anything else, window events,
// the wake-up of another thread, and "about to wait" after each round of events.
struct Resumed {};
struct AboutToWait {};
struct Wakeup {};
using LoopEvent = std::variant<Resumed, AboutToWait, Wakeup, WindowEvent>;

using Instant = std::chrono::steady_clock::time_point;

// The handler's control of the loop. The wait mode holds until it is changed.
class LoopControl {
public:
    virtual ~LoopControl() = default;
    virtual void exit() = 0;
    virtual void wait() = 0;                    // until the next event
    virtual void wait_until(Instant when) = 0;  // until the next event or `when`
};

// Initialises the window system for the process (the first call decides; it stays
// initialised until the process ends). Fails with the window library's error text, for
// instance when there is no display.
std::expected<void, std::string> initialise_window_system();

namespace detail {
struct WindowShared;
}

// Asks a window for a redraw from any thread; the loop delivers it on the main thread
// as a RedrawRequested event. Harmless once the window is gone.
class RedrawRequester {
public:
    RedrawRequester() = default;
    explicit RedrawRequester(std::shared_ptr<detail::WindowShared> shared) : shared_(std::move(shared)) {}
    void request() const;

private:
    std::shared_ptr<detail::WindowShared> shared_;
};

class Window {
public:
    // Fails with the window library's error text (no display, for instance).
    static std::expected<Window, std::string> create(const WindowOptions& options);

    // The drawable area in physical pixels.
    PixelSize framebuffer_size() const;
    void set_size(uint32_t width, uint32_t height) const;
    bool should_close() const;
    // Physical pixels per logical pixel (the display's content scale).
    double scale_factor() const;
    // The refresh rate in Hz of the monitor the window overlaps most (the primary
    // monitor when it overlaps none); none when it cannot be read.
    std::optional<int> refresh_rate_hz() const;
    // Candidate icons of several sizes; the window system picks among them.
    void set_icons(const std::vector<IconImage>& images) const;
    // A redraw request, delivered later as a RedrawRequested event.
    void request_redraw() const;
    RedrawRequester redraw_requester() const;

    // Handles the window system's pending events for every window; queued events are
    // dropped by windows that are not driven by an EventLoop.
    static void poll_events();

    // A Vulkan surface for the window on `instance`, which must have the
    // window-system surface extensions enabled.
    std::expected<VkSurfaceKHR, std::string> create_vulkan_surface(VkInstance instance) const;

    GLFWwindow* native() const;
    explicit operator bool() const { return shared_ != nullptr; }

private:
    std::shared_ptr<detail::WindowShared> shared_;
};

// Wakes a waiting event loop from any thread (a Wakeup event).
void wake_event_loop_thread();

using LoopHandler = std::function<void(const LoopEvent&, LoopControl&)>;

// Runs the process's event loop on the main thread until the handler exits it. Every
// window created before or during the loop delivers its events here.
void run_event_loop(const LoopHandler& handler);

}  // namespace kestrum::platform
