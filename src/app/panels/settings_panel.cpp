/*
 * Runs the Settings panel, whose controls write straight into the live state, and ends it by
 * undoing or saving those edits. Each frame first keeps the opening values if none are kept, then
 * draws, and last carries out an outcome if there is one; that order lets Cancel also undo edits
 * made in the same frame. Sections and the scroll area size themselves from the height measured in
 * an earlier frame, which is stored in ImGui under an id.
 */
#include "app/panels/settings_panel.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

#include "app/panels/panels.hpp"
#include "app/panels/settings_tabs.hpp"
#include "app/panels/top_bar.hpp"
#include "app/project/settings_file.hpp"
#include "app/record/freeze_loop.hpp"
#include "app/sim/solver_rates.hpp"

namespace kestrum {
namespace {

// The fields the panel's tabs edit; the others belong to the side panels.
void restore_panel_fields(Settings& to, const Settings& from) {
    to.nav_preset = from.nav_preset;
    to.clip_res = from.clip_res;
    // Fields are copied through member pointers. A field newly edited by the panel must be added
    // to these lists, or Cancel leaves its edit in place.
    for (double Settings::*number : {&Settings::gpu_mem, &Settings::ram_mem, &Settings::perf_prio, &Settings::clip_ram,
                                     &Settings::clip_every, &Settings::clip_full_mb, &Settings::rec_every,
                                     &Settings::rec_max, &Settings::rec_du_per_s})
        to.*number = from.*number;
    for (bool Settings::*flag : {&Settings::rec_video, &Settings::cisco_h264, &Settings::rec_panels, &Settings::rec_data,
                                 &Settings::rec_sim_time, &Settings::proj_flow, &Settings::freeze_save})
        to.*flag = from.*flag;
}

void cancel_settings(AppState& state) {
    // Taking the snapshot also clears it, so the next opening keeps fresh values and a second
    // cancel restores nothing.
    if (auto snapshot = std::exchange(state.settings_snapshot, std::nullopt)) restore_panel_fields(state.settings, *snapshot);
    // The kept port has no marker of its own; it counts only while the kept switch holds a value.
    if (auto listen = std::exchange(state.kept_link_listen, std::nullopt)) {
        state.link_listen = *listen;
        state.link_port = state.kept_link_port;
    }
    state.settings_window_open = false;
}

void apply_settings(AppState& state) {
    state.settings_window_open = false;
    state.settings_snapshot.reset();
    // The link is compared with its opening values, not tracked edit by edit: turning the switch
    // on and off again asks for no restart, while a port changed from 8000 to 8001 does.
    const std::optional<bool> listen = std::exchange(state.kept_link_listen, std::nullopt);
    if (listen && (*listen != state.link_listen || state.kept_link_port != state.link_port))
        state.link_restart_requested = true;
    save_settings(state.folder_writes, state.settings, state.link_listen, state.link_port);
}

}  // namespace

void keep_settings_snapshot(AppState& state) {
    // This runs in every frame of the open panel. Without the early return the second frame would
    // replace the opening values with edited ones, and Cancel would have nothing to go back to.
    if (state.settings_snapshot) return;
    state.settings_snapshot = state.settings;
    state.kept_link_listen = state.link_listen;
    state.kept_link_port = state.link_port;
}

void finish_settings_panel(AppState& state, std::optional<SettingsPanelResult> result) {
    if (!result) return;
    if (*result == SettingsPanelResult::Cancel) {
        cancel_settings(state);
    } else {
        apply_settings(state);
    }
}

// ---- the panel ----

namespace {

float button_width(const char* label) {
    // The `true` leaves out whatever follows "##" in a label, as the drawn button does. The width
    // is right only if the button is drawn in the font that is current here.
    return ImGui::CalcTextSize(label, nullptr, true).x + 2.0f * ImGui::GetStyle().FramePadding.x;
}

// A child area as tall as its contents were in the last frame, at most `max_height`. A new
// height asks for another frame, so that it shows at once. `body` answers whether children of
// its own are still finding their heights; until they have, the area does not shrink, so that
// none of them is pushed out of sight by a height measured before they grew. True when the
// height changed.
bool fitted_child(const char* id, float max_height, float first_height, bool border, ImGuiWindowFlags flags,
                  const std::function<bool()>& body) {
    ImGui::PushID(id);
    // Key and storage are taken before BeginChild, while the parent window is current; inside the
    // child they would belong to the child instead.
    const ImGuiID key = ImGui::GetID("fitted height");
    ImGui::PopID();
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const float last = storage->GetFloat(key, first_height);
    // A child scrolled out of sight draws nothing and keeps the height it had.
    const bool shown = ImGui::BeginChild(id, ImVec2(0.0f, std::min(last, max_height)), border, flags);
    // The body runs only when the child is shown, but EndChild below is needed in either case.
    const bool settling = shown && body();
    // The cursor stands one item spacing below the last item, so that spacing comes off and the
    // bottom padding is added: cursor 106, spacing 4 and padding 6 give 108.
    const float wanted =
        ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + ImGui::GetCurrentWindow()->WindowPadding.y;
    ImGui::EndChild();
    // With a last height of 300, a wanted 180 is ignored while children are settling, but 340 is
    // taken at once. The height is stored without the limit, which is applied when the child is
    // opened.
    if (!shown || wanted == last || (settling && wanted < last)) return false;
    storage->SetFloat(key, wanted);
    request_panel_frame();
    return true;
}

}  // namespace

void settings_apply_cancel(std::optional<SettingsPanelResult>& result) {
    const float right = ImGui::GetWindowContentRegionMax().x;
    // Positions are worked out from the right edge inwards. With the edge at 286, widths of 50 and
    // 100 and a spacing of 8, Cancel starts at 236 and Apply at 128.
    const float cancel_x = right - button_width("Cancel");
    const float apply_x = cancel_x - ImGui::GetStyle().ItemSpacing.x - button_width("Apply settings");
    ImGui::SameLine(cancel_x);
    if (ImGui::Button("Cancel")) result = SettingsPanelResult::Cancel;
    ImGui::SameLine(apply_x);
    ImGui::PushStyleColor(ImGuiCol_Button, kAccentFill);
    if (ImGui::Button("Apply settings")) result = SettingsPanelResult::Apply;
    ImGui::PopStyleColor();
}

void settings_header_row(std::optional<SettingsPanelResult>& result) {
    ImGui::PushFont(panel_font(14, true));
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Settings");
    ImGui::PopFont();
    settings_apply_cancel(result);
}

float settings_scroll_height(float screen_height) {
    // A height of 1080 gives 845; a height of 400 would give 165 and is raised to 200.
    const float h = std::round(screen_height * 32.0f) / 32.0f;
    return std::max(h - 235.0f, 200.0f);
}

bool settings_section(const char* title, const std::function<void()>& body) {
    // BeginChild reads these styles, so they are pushed before it. They also hold while the body
    // draws, and the pops below must match: two colours and three variables.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(6.0f, 6.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 6.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1.0f);
    ImGui::PushStyleColor(ImGuiCol_Border, kFrameOutline);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
    // There is no height limit here, since the surrounding area scrolls. The first frame has room
    // for about the header row only, and the measured height then takes over.
    const bool changed = fitted_child(title, FLT_MAX, ImGui::GetFrameHeightWithSpacing(), true,
                 ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse, [&] {
                     // Long hints wrap at the frame's inner edge.
                     ImGui::PushTextWrapPos(0.0f);
                     ImGui::PushFont(panel_font(panel_text_size(), true));
                     const bool open = ImGui::CollapsingHeader(title, ImGuiTreeNodeFlags_DefaultOpen);
                     ImGui::PopFont();
                     if (open) body();
                     ImGui::PopTextWrapPos();
                     // The section never reports itself as settling, so it may shrink at once, for
                     // instance when its header is collapsed.
                     return false;
                 });
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(3);
    return changed;
}

std::optional<std::string> flow_data_estimate_text(const AppState& state) {
    // Two layers have to hold a value: the summary must exist, and it must itself contain a plan.
    if (!state.setup_summary || !state.setup_summary->has_value()) return std::nullopt;
    const SetupSummary& plan = **state.setup_summary;
    const Settings& settings = state.settings;
    const double frame_bytes = freeze_clip_factor(settings, plan.total_cells, plan.gpu_bytes).frame_bytes;
    // Stays empty without run information, so the estimate is then made without a measured speed.
    std::optional<double> measured;
    if (state.run_info) measured = state.run_info->steps_per_second;
    return flow_data_estimate_line(flow_data_estimate(settings, plan, measured, solver_rates(), frame_bytes));
}

bool settings_window(AppState& state) {
    Settings& s = state.settings;
    bool listen = state.link_listen;
    double port = state.link_port;
    const std::string status = state.link_status;
    bool changed = settings_section("Camera & controls", [&] { settings_tab_camera(s.nav_preset); });
    // The results are joined with |= because || would skip drawing the remaining sections as soon
    // as one had changed.
    changed |= settings_section("Performance", [&] { settings_tab_performance(s.gpu_mem, s.ram_mem, s.perf_prio); });
    changed |= settings_section("Blender link", [&] { settings_tab_blender_link(listen, port, status); });
    changed |= settings_section("Freeze & playback",
                                [&] { settings_tab_freeze(s.clip_ram, s.clip_every, s.clip_res, s.clip_full_mb); });
    changed |= settings_section("Recording", [&] {
        const RecordingFields fields{s.rec_video,    s.rec_panels, s.rec_data, s.rec_sim_time,
                                     s.rec_du_per_s, s.rec_every,  s.rec_max};
        // The estimate is passed as a callable, so it is computed only if the tab calls it.
        settings_tab_recording(fields, [&state] { return flow_data_estimate_text(state); });
    });
    changed |= settings_section("Storage", [&] {
        settings_tab_storage(state.project_location, state.choose_projects_folder_request, s.freeze_save,
                             state.freeze_playable);
    });
    state.link_listen = listen;
    state.link_port = port;
    return changed;
}

void settings_panel(std::optional<SettingsPanelResult>& result, AppState& state) {
    settings_header_row(result);
    const float limit = settings_scroll_height(ImGui::GetIO().DisplaySize.y);
    // The result of the sections tells the scroll area whether they are still changing height,
    // which holds back its shrinking. It starts at the full limit and comes down to the contents
    // if they are shorter.
    fitted_child("##settings scroll", limit, limit, false, ImGuiWindowFlags_None,
                 [&state] { return settings_window(state); });
}

void settings_panel_frame(AppState& state, const std::function<void(std::optional<SettingsPanelResult>&)>& draw) {
    keep_settings_snapshot(state);
    std::optional<SettingsPanelResult> result;
    // The request is cleared as it is read, so one Escape cancels once and cannot close the panel
    // again at its next opening.
    if (std::exchange(state.settings_cancel_requested, false)) result = SettingsPanelResult::Cancel;
    draw(result);
    finish_settings_panel(state, result);
}

}  // namespace kestrum
