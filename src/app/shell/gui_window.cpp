#include "app/shell/gui_window.hpp"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <type_traits>
#include <utility>

namespace kestrum {

bool gui_layer_at(float x, float y) {
    const ImGuiContext* context = ImGui::GetCurrentContext();
    if (!context) return false;
    const ImVec2 point(x, y);
    for (const ImGuiWindow* window : context->Windows) {
        if (!window->Active || window->Hidden || (window->Flags & ImGuiWindowFlags_NoMouseInputs)) continue;
        if (window->OuterRectClipped.Contains(point)) return true;
    }
    return false;
}

GuiWindow::GuiWindow(const platform::Window& window) : window_(window) {
    ImGui_ImplGlfw_InitForOther(window_.native(), false);
}

GuiWindow::~GuiWindow() { ImGui_ImplGlfw_Shutdown(); }

bool GuiWindow::on_event(const platform::WindowEvent& event) {
    GLFWwindow* native = window_.native();
    const ImGuiIO& io = ImGui::GetIO();
    return std::visit(
        [&](const auto& e) -> bool {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, platform::PointerMoved>) {
                // The backend reads the pointer position when the frame starts.
                return ImGui::IsAnyItemActive() && ImGui::IsAnyMouseDown();
            } else if constexpr (std::is_same_v<E, platform::PointerButton>) {
                ImGui_ImplGlfw_MouseButtonCallback(native, e.button, e.action, static_cast<int>(e.mods));
                return io.WantCaptureMouse;
            } else if constexpr (std::is_same_v<E, platform::Wheel>) {
                ImGui_ImplGlfw_ScrollCallback(native, e.dx, e.dy);
                return io.WantCaptureMouse;
            } else if constexpr (std::is_same_v<E, platform::KeyInput>) {
                if (e.key == GLFW_KEY_ESCAPE && e.action != GLFW_RELEASE) ++escape_presses_;
                ImGui_ImplGlfw_KeyCallback(native, e.key, e.scancode, e.action, static_cast<int>(e.mods));
                return io.WantTextInput || e.key == GLFW_KEY_TAB;
            } else if constexpr (std::is_same_v<E, platform::TextInput>) {
                ImGui_ImplGlfw_CharCallback(native, e.codepoint);
                return io.WantTextInput;
            } else if constexpr (std::is_same_v<E, platform::Focused>) {
                ImGui_ImplGlfw_WindowFocusCallback(native, e.focused ? GLFW_TRUE : GLFW_FALSE);
                return false;
            } else if constexpr (std::is_same_v<E, platform::PointerEntered>) {
                ImGui_ImplGlfw_CursorEnterCallback(native, e.entered ? GLFW_TRUE : GLFW_FALSE);
                return false;
            } else {
                return false;
            }
        },
        event);
}

bool GuiWindow::wants_text_input() const { return ImGui::GetIO().WantTextInput; }

void GuiWindow::new_frame() { ImGui_ImplGlfw_NewFrame(); }

int GuiWindow::take_escape_presses() { return std::exchange(escape_presses_, 0); }

}  // namespace kestrum
