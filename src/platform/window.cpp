#include "platform/window.hpp"

#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>
#include <fmt/format.h>

#include <mutex>

namespace kestrum::platform {

namespace {

std::string last_glfw_error(const char* fallback) {
    const char* description = nullptr;
    glfwGetError(&description);
    return description ? std::string(description) : std::string(fallback);
}

}  // namespace

// GLFW is initialised once for the process and stays so until it ends.
std::expected<void, std::string> initialise_window_system() {
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        if (glfwInit() != GLFW_TRUE) failure = last_glfw_error("the window system could not be initialised");
    });
    if (!failure.empty()) return std::unexpected(failure);
    return {};
}

std::expected<Window, std::string> Window::create(const WindowOptions& options) {
    if (auto ready = initialise_window_system(); !ready) return std::unexpected(ready.error());
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    glfwWindowHint(GLFW_VISIBLE, options.visible ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, options.resizable ? GLFW_TRUE : GLFW_FALSE);
    GLFWwindow* raw = glfwCreateWindow(static_cast<int>(options.width), static_cast<int>(options.height),
                                       options.title.c_str(), nullptr, nullptr);
    if (!raw) return std::unexpected(last_glfw_error("the window could not be created"));
    Window out;
    out.window_ = std::shared_ptr<GLFWwindow>(raw, [](GLFWwindow* w) { glfwDestroyWindow(w); });
    return out;
}

PixelSize Window::framebuffer_size() const {
    int w = 0, h = 0;
    glfwGetFramebufferSize(window_.get(), &w, &h);
    return {static_cast<uint32_t>(std::max(w, 0)), static_cast<uint32_t>(std::max(h, 0))};
}

void Window::set_size(uint32_t width, uint32_t height) const {
    glfwSetWindowSize(window_.get(), static_cast<int>(width), static_cast<int>(height));
}

bool Window::should_close() const { return glfwWindowShouldClose(window_.get()) == GLFW_TRUE; }

void Window::poll_events() { glfwPollEvents(); }

std::expected<VkSurfaceKHR, std::string> Window::create_vulkan_surface(VkInstance instance) const {
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    const VkResult r = glfwCreateWindowSurface(instance, window_.get(), nullptr, &surface);
    if (r != VK_SUCCESS)
        return std::unexpected(fmt::format("no Vulkan surface for the window ({})",
                                           last_glfw_error(fmt::format("VkResult {}", static_cast<int>(r)).c_str())));
    return surface;
}

}  // namespace kestrum::platform
