/*
 * Asks for a path in a modal window centred on the display for as long as the dialog holds a
 * question. Each frame path_dialog_ui drops an untaken answer, opens the popup if it is closed,
 * draws title, hint and field, and passes OK or Cancel to platform::answer_path_dialog. The typed
 * text lives in the dialog between frames, because the field's buffer is built anew on each call.
 */
#include "app/panels/path_dialog.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>

namespace kestrum {
namespace {

constexpr const char* kModalId = "Path###path dialog";
constexpr const char* kPathField = "##path";

// The field with the typed path; keyboard focus goes to it while it is not being edited.
bool path_field(std::string& typed) {
    if (ImGui::GetActiveID() != ImGui::GetID(kPathField)) ImGui::SetKeyboardFocusHere();
    std::array<char, 4096> buffer{};
    // At most 4095 bytes are copied, so the zeroed buffer keeps its terminator; a longer path is
    // cut, and the cut text goes back into `typed`.
    std::copy_n(typed.begin(), std::min(typed.size(), buffer.size() - 1), buffer.begin());
    ImGui::SetNextItemWidth(520.0f);
    const bool entered = ImGui::InputText(kPathField, buffer.data(), buffer.size(), ImGuiInputTextFlags_EnterReturnsTrue);
    typed = buffer.data();
    return entered;
}

}  // namespace

std::string path_dialog_hint(const platform::PathQuestion& question) {
    switch (question.kind) {
        case platform::PathDialogKind::PickFolder: return "Type or paste the path of a folder.";
        case platform::PathDialogKind::PickFile: return fmt::format("Type or paste the path of a file: {}.", question.filter);
        case platform::PathDialogKind::SaveFile: return fmt::format("Type or paste the path to save to: {}.", question.filter);
    }
    return {};
}

void path_dialog_ui(platform::PathDialog& dialog, int escape_presses) {
    platform::drop_untaken_answer(dialog);
    if (!dialog.question) return;
    if (!ImGui::IsPopupOpen(kModalId)) ImGui::OpenPopup(kModalId);
    const ImVec2 screen = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(screen.x * 0.5f, screen.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    if (!ImGui::BeginPopupModal(kModalId, nullptr,
                                ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize |
                                    ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove))
        return;
    ImGui::TextUnformatted(dialog.question->title.c_str());
    ImGui::TextUnformatted(path_dialog_hint(*dialog.question).c_str());
    const bool entered = path_field(dialog.typed);
    // The button stands before `||` so that it is drawn even on the frame where Enter was pressed.
    const bool ok = ImGui::Button("OK") || entered;
    ImGui::SameLine();
    const bool cancel = ImGui::Button("Cancel") || escape_presses > 0;
    // `ok` alone is handed on, so OK wins when it falls in the same frame as Escape.
    if (ok || cancel) {
        platform::answer_path_dialog(dialog, ok);
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

}  // namespace kestrum
