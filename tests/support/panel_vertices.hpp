#pragma once
// Finds what a panel drew in the last GUI frame by the colours of its vertices: whether a
// colour was drawn at all, the box of one colour's vertices within a band, and the panel's
// one slider with the frame around it; and the characters it drew, by their glyphs' places in
// the font atlas. Works on the current Dear ImGui context.
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrum::test {

// The window of that name and the windows inside it (child windows), as drawn last frame.
inline std::vector<const ImGuiWindow*> windows_rooted_at(const char* name) {
    std::vector<const ImGuiWindow*> windows;
    const ImGuiWindow* root = ImGui::FindWindowByName(name);
    if (!root) return windows;
    for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (window->Active && window->RootWindow == root) windows.push_back(window);
    }
    return windows;
}

// Limits of the vertices looked at.
struct VertexBand {
    float y_min = -FLT_MAX;
    float y_max = FLT_MAX;
    float x_min = -FLT_MAX;
};

inline std::optional<ImRect> colour_box(const char* name, ImU32 colour, VertexBand band = {}) {
    std::optional<ImRect> box;
    for (const ImGuiWindow* window : windows_rooted_at(name)) {
        for (const ImDrawVert& v : window->DrawList->VtxBuffer) {
            if (v.col != colour || v.pos.y < band.y_min || v.pos.y > band.y_max || v.pos.x < band.x_min) continue;
            if (!box) box = ImRect(v.pos, v.pos);
            box->Add(v.pos);
        }
    }
    return box;
}

inline bool colour_drawn(const char* name, ImU32 colour) { return colour_box(name, colour).has_value(); }

// The box of the frame fills (any state) within a band.
inline std::optional<ImRect> frame_fill_box(const char* name, VertexBand band) {
    std::optional<ImRect> frame;
    for (const ImGuiCol fill : {ImGuiCol_FrameBg, ImGuiCol_FrameBgHovered, ImGuiCol_FrameBgActive}) {
        if (auto box = colour_box(name, ImGui::GetColorU32(fill), band)) {
            if (!frame) frame = box;
            frame->Add(*box);
        }
    }
    return frame;
}

// The one slider of a panel, found by its grab: its frame and the grab's middle row.
struct SliderPlace {
    ImRect frame;
    ImRect grab;
    float y = 0.0f;
};

inline std::optional<SliderPlace> only_slider(const char* name) {
    std::optional<ImRect> grab = colour_box(name, ImGui::GetColorU32(ImGuiCol_SliderGrab));
    if (!grab) grab = colour_box(name, ImGui::GetColorU32(ImGuiCol_SliderGrabActive));
    if (!grab) return std::nullopt;
    const auto frame = frame_fill_box(name, {grab->Min.y - 1.0f, grab->Max.y + 1.0f});
    if (!frame) return std::nullopt;
    return SliderPlace{*frame, *grab, grab->GetCenter().y};
}

// The characters the window of that name and its child windows drew in the last frame, in
// drawing order, each glyph quad read back by the atlas corner it was cut from. Blanks draw no
// quad and so are missing: "55 km/h" reads "55km/h".
inline std::string drawn_glyphs(const char* name) {
    std::map<std::pair<float, float>, std::pair<std::pair<float, float>, unsigned>> glyphs;
    for (const ImFont* font : ImGui::GetIO().Fonts->Fonts) {
        for (const ImFontGlyph& glyph : font->Glyphs) {
            if (glyph.Visible) glyphs[{glyph.U0, glyph.V0}] = {{glyph.U1, glyph.V1}, glyph.Codepoint};
        }
    }
    std::string text;
    for (const ImGuiWindow* window : windows_rooted_at(name)) {
        const ImVector<ImDrawVert>& vertices = window->DrawList->VtxBuffer;
        for (int i = 0; i + 3 < vertices.Size; ++i) {
            const auto found = glyphs.find({vertices[i].uv.x, vertices[i].uv.y});
            if (found == glyphs.end()) continue;
            if (found->second.first != std::pair(vertices[i + 2].uv.x, vertices[i + 2].uv.y)) continue;
            char utf8[5] = {};
            ImTextCharToUtf8(utf8, found->second.second);
            text += utf8;
            i += 3;
        }
    }
    return text;
}

}  // namespace kestrum::test
