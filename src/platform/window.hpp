#pragma once
// A desktop window (GLFW underneath) that the GPU interface can present to. It
// has no graphics context of its own: drawing goes through src/gpu.
// Windows are made, used and dropped on the main thread.
#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

struct GLFWwindow;

namespace kestrum::platform {

struct WindowOptions {
    std::string title{};
    uint32_t width = 1280;   // inner size in screen coordinates
    uint32_t height = 720;
    bool visible = true;
    bool resizable = true;
};

struct PixelSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const PixelSize&) const = default;
};

// Initialises the window system for the process (the first call decides; it stays
// initialised until the process ends). Fails with the window library's error text, for
// instance when there is no display.
std::expected<void, std::string> initialise_window_system();

class Window {
public:
    // Fails with the window library's error text (no display, for instance).
    static std::expected<Window, std::string> create(const WindowOptions& options);

    // The drawable area in physical pixels.
    PixelSize framebuffer_size() const;
    void set_size(uint32_t width, uint32_t height) const;
    bool should_close() const;
    // Handles the window system's pending events for every window.
    static void poll_events();

    // A Vulkan surface for the window on `instance`, which must have the
    // window-system surface extensions enabled.
    std::expected<VkSurfaceKHR, std::string> create_vulkan_surface(VkInstance instance) const;

    GLFWwindow* native() const { return window_.get(); }
    explicit operator bool() const { return window_ != nullptr; }

private:
    std::shared_ptr<GLFWwindow> window_;
};

}  // namespace kestrum::platform
