#include "app/panels/project_dialogs.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>

#include "app/panels/panel_style.hpp"
#include "app/panels/panels.hpp"
#include "app/project/json.hpp"

namespace kestrum {
namespace {

constexpr const char* kNameField = "##project name";
// Room for 100 characters of up to four bytes each.
constexpr std::size_t kNameBytes = kProjectNameLimit * 4 + 1;

// The byte length of the first `limit` code points of UTF-8 text: a code point begins at
// every byte that is no continuation byte.
std::size_t code_point_prefix_bytes(std::string_view text, std::size_t limit) {
    std::size_t starts = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
        if (!continuation && starts++ == limit) return i;
    }
    return text.size();
}

// After every edit: characters beyond the limit are the ones just typed or pasted, in front
// of the cursor; they are taken out again.
int keep_name_limit(ImGuiInputTextCallbackData* data) {
    const std::string_view text(data->Buf, static_cast<std::size_t>(data->BufTextLen));
    const std::size_t kept = code_point_prefix_bytes(text, kProjectNameLimit);
    if (kept >= text.size()) return 0;
    const std::size_t excess = text.size() - kept;
    const std::size_t cursor = static_cast<std::size_t>(data->CursorPos);
    const std::size_t from = cursor >= excess ? cursor - excess : 0;
    data->DeleteChars(static_cast<int>(from), static_cast<int>(std::min(excess, text.size() - from)));
    return 0;
}

// Typing always goes into the field; focus is asked only while it is not being edited, so the
// cursor and the selection stay where the user put them.
bool name_field(std::string& name) {
    if (ImGui::GetActiveID() != ImGui::GetID(kNameField)) ImGui::SetKeyboardFocusHere();
    std::array<char, kNameBytes> buffer{};
    const std::string shown = first_code_points(name, kProjectNameLimit);
    std::copy_n(shown.begin(), std::min(shown.size(), buffer.size() - 1), buffer.begin());
    const bool entered = ImGui::InputText(kNameField, buffer.data(), buffer.size(),
                                          ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackEdit,
                                          keep_name_limit);
    name = buffer.data();
    return entered;
}

bool wide_button(const char* label, float height) {
    return ImGui::Button(label, ImVec2(ImGui::GetContentRegionAvail().x, height));
}

}  // namespace

std::string first_code_points(std::string_view text, std::size_t limit) {
    return std::string(text.substr(0, code_point_prefix_bytes(text, limit)));
}

std::string location_hint(const std::optional<std::filesystem::path>& folder) {
    return fmt::format("Location: {}", folder ? utf8_lossy(folder->native()) : std::string("not set (asked on Save)"));
}

bool confirm_project_name(const std::string& name, std::optional<std::string>& confirmed, bool& keep) {
    if (name.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return false;
    confirmed = name;
    keep = false;
    return true;
}

void open_project_dialog(AppState& state) {
    ImGui::TextWrapped("A saved Kestrum project is a folder containing project.wtproj, its model, and optionally the "
                       "flow state.");
    ImGui::Dummy(ImVec2(0, 6));
    ImGui::PushStyleColor(ImGuiCol_Button, kAccentFill);
    const bool saved = wide_button("Open saved project\u2026", 28);
    ImGui::PopStyleColor();
    const bool older = wide_button("Open older .wtproj file\u2026", 28);
    align_button_right("Cancel");
    const bool cancel = ImGui::Button("Cancel", ImVec2(0, 26));
    if (saved) state.open_project_request = true;
    if (older) state.open_old_project_request = true;
    if (saved || older || cancel) state.open_project_window = false;
}

void project_name_dialog(std::string& name, bool& keep, AppState& state) {
    hint_text("Project name");
    const bool entered = name_field(name);
    hint_text(location_hint(state.project_location));
    ImGui::SameLine();
    if (ImGui::Button("Change\u2026")) state.choose_projects_folder_request = true;
    if (ImGui::Button("Cancel")) {
        keep = false;
        state.status_message = "Save cancelled.";
    }
    ImGui::SameLine();
    if (ImGui::Button("Save") || entered) (void)confirm_project_name(name, state.save_as_request, keep);
}

}  // namespace kestrum
