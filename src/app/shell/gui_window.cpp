/*
 * Connects one platform window to Dear ImGui through the GLFW backend and the input queue.
 * on_event queues input as it arrives and answers whether the GUI claims it; new_frame later feeds
 * one frame's share and returns its key presses, which keys_for_view filters for the view. The
 * ImGui context must exist before a GuiWindow is constructed.
 */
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
        // Windows that are not shown or let the mouse through do not cover the point.
        if (!window->Active || window->Hidden || (window->Flags & ImGuiWindowFlags_NoMouseInputs)) continue;
        if (window->OuterRectClipped.Contains(point)) return true;
    }
    return false;
}

GuiWindow::GuiWindow(const platform::Window& window) : window_(window) {
    // The false keeps the backend from installing its own GLFW callbacks, which would bypass the
    // queue.
    ImGui_ImplGlfw_InitForOther(window_.native(), false);
}

GuiWindow::~GuiWindow() { ImGui_ImplGlfw_Shutdown(); }

bool gui_text_field_active() {
    const ImGuiContext* context = ImGui::GetCurrentContext();
    // The text state keeps the ID of the last edited field, so it must also be the active item;
    // the zero check rules out a match when neither is set.
    return context && context->ActiveId != 0 && context->ActiveId == context->InputTextState.ID;
}

std::vector<platform::KeyInput> keys_for_view(const GuiFrameKeys& frame, bool text_field_after) {
    std::vector<platform::KeyInput> keys;
    // Checking both ends of the frame withholds the key that closes a field as well as one that
    // opens it.
    if (frame.text_field_before || text_field_after) return keys;
    for (const platform::KeyInput& key : frame.presses)
        if (key.key != GLFW_KEY_TAB) keys.push_back(key);
    return keys;
}

bool GuiWindow::on_event(const platform::WindowEvent& event) {
    const ImGuiIO& io = ImGui::GetIO();
    if (const auto* focused = std::get_if<platform::Focused>(&event)) {
        // Focus changes skip the queue and go straight to the backend, whose callback is not
        // installed.
        ImGui_ImplGlfw_WindowFocusCallback(window_.native(), focused->focused ? GLFW_TRUE : GLFW_FALSE);
        return false;
    }
    if (!queue_gui_input(queue_, event)) return false;
    return std::visit(
        [&](const auto& e) -> bool {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, platform::PointerMoved>) {
                // Claims moves only during a drag on an item; plain hovering is still left to the
                // caller.
                return ImGui::IsAnyItemActive() && ImGui::IsAnyMouseDown();
            } else if constexpr (std::is_same_v<E, platform::PointerButton> || std::is_same_v<E, platform::Wheel>) {
                return io.WantCaptureMouse;
            } else if constexpr (std::is_same_v<E, platform::KeyInput>) {
                // Always claimed here, since presses come back through new_frame.
                return true;
            } else if constexpr (std::is_same_v<E, platform::TextInput>) {
                return io.WantTextInput;
            } else {
                return false;
            }
        },
        event);
}

bool GuiWindow::wants_text_input() const { return ImGui::GetIO().WantTextInput; }

GuiFrameKeys GuiWindow::new_frame() {
    GuiFrameKeys frame;
    frame.text_field_before = gui_text_field_active();
    // The backend sets the display size, the time step and the pointer's shape; the
    // pointer and the keys come from the queue.
    ImGui_ImplGlfw_NewFrame();
    frame.presses = feed_frame_input(queue_, ImGui::GetIO());
    // Repeats count too, and the sum grows over frames until take_escape_presses resets it.
    for (const platform::KeyInput& key : frame.presses)
        if (key.key == GLFW_KEY_ESCAPE) ++escape_presses_;
    return frame;
}

int GuiWindow::take_escape_presses() { return std::exchange(escape_presses_, 0); }

}  // namespace kestrum
