#pragma once
// Dear ImGui frames without a window or a GPU: a context with the program's fonts, a
// 1600 × 950 screen and the pointer, its two buttons and Escape presses set by the test.
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>

#include "app/panels/panels.hpp"
#include "app/shell/app_state.hpp"

namespace kestrum::test {

struct PointerInput {
    ImVec2 position{-FLT_MAX, -FLT_MAX};  // unknown
    bool primary_down = false;
    bool secondary_down = false;
};

class GuiFrames {
public:
    GuiFrames() : context_(create_gui_context()) {
        setup_fonts(context_.get());
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(1600, 950);
        io.DeltaTime = 1.0f / 60.0f;
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    }

    // One frame with the given input around `body`.
    void frame(const std::function<void()>& body, PointerInput pointer = {}) {
        ImGui::SetCurrentContext(context_.get());
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = pointer.position;
        io.MouseDown[ImGuiMouseButton_Left] = pointer.primary_down;
        io.MouseDown[ImGuiMouseButton_Right] = pointer.secondary_down;
        ImGui::NewFrame();
        body();
        ImGui::EndFrame();
    }

    // A window drawn in the last frame, by its name.
    static bool shown(const char* name) {
        const ImGuiWindow* window = ImGui::FindWindowByName(name);
        return window && window->Active;
    }
    static ImRect rect_of(const char* name) {
        const ImGuiWindow* window = ImGui::FindWindowByName(name);
        return window ? window->Rect() : ImRect();
    }

private:
    GuiContext context_;
};

}  // namespace kestrum::test
