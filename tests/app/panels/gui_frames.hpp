#pragma once
// Dear ImGui frames without a window or a GPU: a context with the program's fonts, a
// 1600 × 950 screen and the pointer, its two buttons and Escape presses set by the test.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/panels/panels.hpp"
#include "app/shell/app_state.hpp"

namespace kestrum::test {

struct PointerInput {
    ImVec2 position{-FLT_MAX, -FLT_MAX};  // unknown
    bool primary_down = false;
    bool secondary_down = false;
};

struct KeyInput {
    std::string typed{};
    std::vector<ImGuiKey_> down{};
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

    // One frame with the pointer and keys: the typed text arrives as characters, the named
    // keys are held down during the frame (a key held in two frames in a row repeats).
    void frame(const std::function<void()>& body, PointerInput pointer, const KeyInput& keys) {
        ImGui::SetCurrentContext(context_.get());
        ImGuiIO& io = ImGui::GetIO();
        for (const ImGuiKey_ key : {ImGuiKey_Enter, ImGuiKey_LeftArrow, ImGuiKey_Backspace, ImGuiKey_Escape})
            io.KeyMap[key] = key;
        std::fill(std::begin(io.KeysDown), std::end(io.KeysDown), false);
        for (const ImGuiKey_ key : keys.down) io.KeysDown[key] = true;
        if (!keys.typed.empty()) io.AddInputCharactersUTF8(keys.typed.c_str());
        frame(body, pointer);
    }

    // A point on the item `label` (its identifier within the window, no ID pushed around it)
    // of the window `window_name`: the pointer goes over the window's last rectangle until the
    // item is hovered; none when it never is. Disabled items count as hovered too.
    std::optional<ImVec2> find_item(const std::function<void()>& body, const char* window_name, const char* label) {
        // A window that appears takes its size in its second frame.
        for (int i = 0; i < 3; ++i) frame(body);
        ImGuiWindow* window = ImGui::FindWindowByName(window_name);
        if (!window) return std::nullopt;
        const ImGuiID id = ImHashStr(label, 0, window->ID);
        const ImRect rect = window->Rect();
        for (float y = rect.Min.y + 1; y < rect.Max.y; y += 3) {
            for (float x = rect.Min.x + 1; x < rect.Max.x; x += 8) {
                frame(body, PointerInput{{x, y}, false});
                if (ImGui::GetCurrentContext()->HoveredId == id) return ImVec2(x + 2, y + 2);
            }
        }
        return std::nullopt;
    }

    // A click at `p`: the pointer over it, pressed, released, one frame each.
    void click(const std::function<void()>& body, ImVec2 p) {
        frame(body, PointerInput{p, false});
        frame(body, PointerInput{p, true});
        frame(body, PointerInput{p, false});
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
