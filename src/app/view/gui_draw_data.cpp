/*
 * Copies a frame's ImGui draw data without the draw lists of modal windows: the current context
 * tells which lists those are, and the others are collected and counted again for the copy.
 */
#include "app/view/gui_draw_data.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <set>

namespace kestrum {
namespace {

std::set<const ImDrawList*> modal_draw_lists() {
    std::set<const ImDrawList*> lists;
    const ImGuiContext* context = ImGui::GetCurrentContext();
    if (!context) return lists;
    for (const ImGuiWindow* window : context->Windows) {
        // A child window has a draw list of its own but not the modal flag, so its root window
        // decides.
        const ImGuiWindow* root = window->RootWindow ? window->RootWindow : window;
        if (root->Flags & ImGuiWindowFlags_Modal) lists.insert(window->DrawList);
    }
    return lists;
}

}  // namespace

ImDrawData draw_data_without_modals(const ImDrawData& full, std::vector<ImDrawList*>& kept) {
    const std::set<const ImDrawList*> modal = modal_draw_lists();
    kept.clear();
    ImDrawData data = full;
    data.TotalVtxCount = 0;
    data.TotalIdxCount = 0;
    for (int i = 0; i < full.CmdListsCount; ++i) {
        ImDrawList* list = full.CmdLists[i];
        if (modal.contains(list)) continue;
        kept.push_back(list);
        data.TotalVtxCount += list->VtxBuffer.Size;
        data.TotalIdxCount += list->IdxBuffer.Size;
    }
    // Taken only after the loop, since push_back may move the storage of kept.
    data.CmdLists = kept.data();
    data.CmdListsCount = static_cast<int>(kept.size());
    return data;
}

}  // namespace kestrum
