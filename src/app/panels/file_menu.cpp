/*
 * Draws the File drop-down and turns each choice into a request in the state. Every entry that can
 * be chosen passes through chosen, which closes the menu. Unfolding "Open Recent" is not such a
 * choice, so the menu stays open while the user looks through the list.
 */
#include "app/panels/file_menu.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <string_view>

#include "app/panels/menu_bar.hpp"
#include "app/panels/panels.hpp"
#include "app/project/json.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kProjectFile = "project.wtproj";

// Chosen entries close the menu in the frame they are chosen.
bool chosen(AppState& state, bool activated) {
    if (activated) state.file_menu_open = false;
    return activated;
}

void recent_projects_list(AppState& state) {
    if (state.recent_projects.empty()) {
        hint_text("No recent project files");
        return;
    }
    for (std::size_t i = 0; i < state.recent_projects.size(); ++i) {
        // Two projects can have the same label, for instance when their folders share a name; the
        // index keeps their ImGui IDs apart.
        ImGui::PushID(static_cast<int>(i));
        const std::filesystem::path path = state.recent_projects[i];
        if (chosen(state, menu_entry_ui(recent_project_label(path), true))) state.open_recent_request = path;
        ImGui::PopID();
    }
}

}  // namespace

FileMenuEnabled file_menu_enabled(const AppState& state) {
    // A scene source without a mesh does not count as a model. An opened recording alone enables
    // "New" but not saving.
    const bool model = state.scene_source && state.scene_source->mesh;
    return {model || state.opened_recording != nullptr, model};
}

std::string recent_project_label(const std::filesystem::path& path) {
    const std::filesystem::path file = path.filename();
    // A path that ends in a separator, such as "/data/car/", has no file name and is shown whole.
    if (file.empty()) return utf8_lossy(path.native());
    const std::filesystem::path folder = path.parent_path().filename();
    // "/work/car/project.wtproj" reads "car / project.wtproj", while "/project.wtproj" has no
    // named folder and keeps the plain file name.
    if (file.native() == kProjectFile && !folder.empty())
        return fmt::format("{} / {}", utf8_lossy(folder.native()), kProjectFile);
    return utf8_lossy(file.native());
}

std::string project_hint(const AppState& state) {
    return fmt::format("Project: {}", state.project_name ? *state.project_name : "not saved yet");
}

void file_menu(AppState& state) {
    const FileMenuEnabled enabled = file_menu_enabled(state);
    menu_column("##file menu", kFileMenuWidth, [&] {
        if (chosen(state, menu_entry_ui("New", enabled.new_scene))) state.new_request = true;
        if (chosen(state, menu_entry_ui("Import\u2026", true))) state.import_request = true;
        ImGui::Separator();
        if (chosen(state, menu_entry_ui("Open project\u2026", true))) state.open_project_window = true;
        // Applies to the next item only, so it must directly precede the tree node. With the Once
        // condition it sets the first state, and the user's later folding is kept.
        ImGui::SetNextItemOpen(state.open_target_given, ImGuiCond_Once);
        if (ImGui::TreeNodeEx("Open Recent", ImGuiTreeNodeFlags_SpanAvailWidth)) {
            recent_projects_list(state);
            ImGui::TreePop();
        }
        ImGui::Separator();
        if (chosen(state, menu_entry_ui("Save", enabled.save, true))) state.save_request = 0;
        if (chosen(state, menu_entry_ui("Save As\u2026", enabled.save))) state.save_request = 1;
        ImGui::Separator();
        if (chosen(state, menu_entry_ui("Open recording\u2026", true))) state.open_recording_request = true;
        ImGui::Separator();
        // Exit asks for the close check; the window closes only when it allows.
        if (chosen(state, menu_entry_ui("Exit", true))) state.close_request = true;
        ImGui::Separator();
        // A wrap position of 0 wraps at the right end of the window's content, so a long project
        // name or status runs onto further lines.
        ImGui::PushTextWrapPos(0.0f);
        hint_text(project_hint(state));
        if (!status_line(state).empty()) hint_text(status_line(state));
        ImGui::PopTextWrapPos();
    });
}

}  // namespace kestrum
