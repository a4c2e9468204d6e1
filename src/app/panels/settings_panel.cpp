#include "app/panels/settings_panel.hpp"

#include <imgui.h>

#include <utility>

#include "app/project/settings_file.hpp"

namespace kestrum {
namespace {

// The fields the panel's tabs edit; the others belong to the side panels.
void restore_panel_fields(Settings& to, const Settings& from) {
    to.nav_preset = from.nav_preset;
    to.clip_res = from.clip_res;
    for (double Settings::*number : {&Settings::gpu_mem, &Settings::ram_mem, &Settings::perf_prio, &Settings::clip_ram,
                                     &Settings::clip_every, &Settings::clip_full_mb, &Settings::rec_every,
                                     &Settings::rec_max, &Settings::rec_du_per_s})
        to.*number = from.*number;
    for (bool Settings::*flag : {&Settings::rec_video, &Settings::cisco_h264, &Settings::rec_panels, &Settings::rec_data,
                                 &Settings::rec_sim_time, &Settings::proj_flow, &Settings::freeze_save})
        to.*flag = from.*flag;
}

void cancel_settings(AppState& state) {
    if (auto snapshot = std::exchange(state.settings_snapshot, std::nullopt)) restore_panel_fields(state.settings, *snapshot);
    if (auto listen = std::exchange(state.kept_link_listen, std::nullopt)) {
        state.link_listen = *listen;
        state.link_port = state.kept_link_port;
    }
    state.settings_window_open = false;
}

void apply_settings(AppState& state) {
    state.settings_window_open = false;
    state.settings_snapshot.reset();
    const std::optional<bool> listen = std::exchange(state.kept_link_listen, std::nullopt);
    if (listen && (*listen != state.link_listen || state.kept_link_port != state.link_port))
        state.link_restart_requested = true;
    save_settings(state.settings, state.link_listen, state.link_port);
}

}  // namespace

void keep_settings_snapshot(AppState& state) {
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

void settings_buttons(std::optional<SettingsPanelResult>& result) {
    if (ImGui::Button("Cancel")) result = SettingsPanelResult::Cancel;
    ImGui::SameLine();
    if (ImGui::Button("Apply settings")) result = SettingsPanelResult::Apply;
}

void settings_panel_frame(AppState& state, const std::function<void(std::optional<SettingsPanelResult>&)>& draw) {
    keep_settings_snapshot(state);
    std::optional<SettingsPanelResult> result;
    if (std::exchange(state.settings_cancel_requested, false)) result = SettingsPanelResult::Cancel;
    draw(result);
    finish_settings_panel(state, result);
}

}  // namespace kestrum
