/*
 * Draws the option rows of the particle, streamline and vortex views and edits the shared Settings
 * directly. Small functions without drawing turn stored values into labels, steps and enabled
 * states, and the drawing functions call them each frame. Apart from the settings, the one output
 * is the recompute flag in ModeOptionsFrame, which the update button raises. Playback speed and
 * the play flag are shared between the particle and vortex views.
 */
#include "app/panels/mode_options.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "app/panels/number_fields.hpp"
#include "app/panels/number_text.hpp"
#include "app/panels/panel_style.hpp"
#include "app/panels/panels.hpp"
#include "app/panels/visualization_panel.hpp"
#include "app/view/vortex_particles.hpp"

namespace kestrum {
namespace {

constexpr double kLongestTrail = 256.0;
constexpr float kNarrowestThresholdSlider = 60.0f;

// One slider cell of a grid.
void slider_cell(int index, const std::string& label, double& value, double min, double max) {
    grid_cell(index, [&] { drag_value_row(label, value, min, max); });
}

void trail_length_cell(int index, double& value) {
    grid_cell(index, [&] {
        // Stepped before the row so that an off-step stored value is shown on a step, and again
        // after it so that a drag leaves one: a stored 7 becomes 8, and a drag to 9.1 ends at 10.
        value = trail_length_step(value);
        drag_value_row("Trail length", value, 0.0, kLongestTrail);
        value = trail_length_step(value);
    });
}

// Both playing flows edit the same early_speed, so the speed carries over when switching between
// them; "flow1" passes no play flag.
void particle_playback_control(Settings& settings) {
    switch (particle_playback(settings.particle_flow.value())) {
    case PlaybackControl::None: break;
    case PlaybackControl::SpeedOnly: play_stop_button(nullptr, settings.early_speed); break;
    case PlaybackControl::PlayAndSpeed: play_stop_button(&settings.early_play, settings.early_speed); break;
    }
}

}  // namespace

double trail_length_step(double value) {
    // For example 5 gives 2.5, which rounds to 3 and returns 6; 300 is first pulled to 256.
    const double stepped = 2.0 * std::round(pulled_into_range(value, 0.0, kLongestTrail) / 2.0);
    return std::clamp(stepped, 0.0, kLongestTrail);
}

PlaybackControl particle_playback(std::string_view particle_flow) {
    if (particle_flow == "flow1") return PlaybackControl::SpeedOnly;
    if (particle_flow == "early") return PlaybackControl::PlayAndSpeed;
    return PlaybackControl::None;
}

// The mean's readiness counts only for "avg"; other flows need just a started simulation.
bool update_enabled(bool simulation_started, std::string_view lines_flow, bool mean_flow_ready) {
    return simulation_started && (lines_flow != "avg" || mean_flow_ready);
}

// The setting is an exponent, so equal slider moves multiply the threshold: 0.5 shows 3.2, 1 shows
// 10 and 2 shows 100.
std::string threshold_label(double vortex_q) {
    const double threshold = std::pow(10.0, vortex_q);
    return fmt::format("Threshold \u00b7 {}", fixed_decimals(threshold, threshold < 10.0 ? 1 : 0));
}

std::string particles_label(double vortex_count) {
    const auto n = static_cast<double>(vortex_particle_count(vortex_count));
    // The limit is where rounding to whole thousands would reach 1000k: 999,499 shows as 999k and
    // 999,500 as 1.0M.
    if (n < 999500.0) return fmt::format("Particles \u00b7 {}k", fixed_decimals(n / 1e3, 0));
    return fmt::format("Particles \u00b7 {}M", fixed_decimals(n / 1e6, 1));
}

std::string lifetime_label(double vortex_life) {
    // Negated so that NaN also reads as off.
    if (!(vortex_life > 0.0)) return "Lifetime \u00b7 Off";
    return fmt::format("Lifetime \u00b7 {} D/U", fixed_decimals(vortex_life, 2));
}

std::string point_size_label(double vortex_size) {
    return fmt::format("Point size \u00b7 {} px", fixed_decimals(vortex_size, 1));
}

// The default-open flag counts only until Dear ImGui has stored a state for this header; after
// that the user's choice holds.
bool nozzle_header() { return ImGui::CollapsingHeader(kNozzleTitle, ImGuiTreeNodeFlags_DefaultOpen); }

void particle_options(AppState& state) {
    Settings& s = state.settings;
    if (begin_panel_grid("particle flow")) {
        grid_cell(0, [&] { combo_row("particleFlow", "Particle flow", s.particle_flow); });
        end_panel_grid();
    }
    // Drawn after the flow row and outside the nozzle header, so collapsing the nozzle hides the
    // sliders but not the playback.
    particle_playback_control(s);
    if (!nozzle_header()) return;
    if (!begin_panel_grid("particles")) return;
    slider_cell(0, "Density", s.smoke_count, 0.0, 1.0);
    slider_cell(1, "Particle size", s.particle_size, 0.0, 16.0);
    slider_cell(2, "Trail thickness", s.particle_thickness, 0.0, 1.0);
    trail_length_cell(3, s.ptrail_len);
    end_panel_grid();
}

void update_streamlines_row(Settings& settings, ModeOptionsFrame& frame) {
    if (settings.lines_refresh == "interval") {
        ImGui::AlignTextToFramePadding();
        hint_text("N (D/U)");
        ImGui::SameLine();
        // Corrects a stored interval outside 0.1..1000 even when the user never touches the field.
        settings.lines_every_du = pulled_into_range(settings.lines_every_du, 0.1, 1000.0);
        double min = 0.1, max = 1000.0;
        ImGui::SetNextItemWidth(70.0f);
        number_drag("##every", settings.lines_every_du, 0.1f, &min, &max, ShownNumber{.digits = 1}, true);
        ImGui::SameLine();
    }
    ImGui::BeginDisabled(!update_enabled(frame.simulation_started, settings.lines_flow.value(), frame.mean_flow_ready));
    // Only raised here, never cleared; resetting it between frames is up to the caller.
    if (ImGui::Button("Update")) frame.recompute = true;
    ImGui::EndDisabled();
    // Disabled items normally report no hover; the flag lets the greyed button show its tooltip
    // too.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", kUpdateHover);
}

void streamline_options(AppState& state, ModeOptionsFrame& frame) {
    Settings& s = state.settings;
    if (!nozzle_header()) return;
    if (begin_panel_grid("lines mode")) {
        grid_cell(0, [&] { combo_row("linesMode", "Streamlines", s.lines_flow); });
        grid_cell(1, [&] { combo_row("linesRefresh", "Refresh", s.lines_refresh); });
        end_panel_grid();
    }
    update_streamlines_row(s, frame);
    if (s.lines_flow == "avg" && !frame.mean_flow_status.empty()) hint_text(frame.mean_flow_status);
    if (!begin_panel_grid("lines")) return;
    slider_cell(0, "Lines X", s.lines_count, 1.0, 20.0);
    slider_cell(1, "Lines Y", s.lines_count_y, 1.0, 20.0);
    slider_cell(2, "Line width", s.lines_width, 1.0, 4.0);
    end_panel_grid();
}

void vortex_threshold_slider(double& vortex_q) {
    // Puts the short "##q" id in a scope of its own so that it cannot clash with another in the
    // same window.
    ImGui::PushID("threshold");
    vortex_q = pulled_into_range(vortex_q, 0.0, 3.0);
    double min = 0.0, max = 3.0;
    // The lower bound keeps the slider usable when a narrow panel leaves almost no free width.
    ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x, kNarrowestThresholdSlider));
    number_slider("##q", vortex_q, min, max, ShownNumber{.digits = 2}, true);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", kThresholdHover);
    ImGui::PopID();
}

void vortex_options(AppState& state) {
    Settings& s = state.settings;
    hint_text(threshold_label(s.vortex_q));
    vortex_threshold_slider(s.vortex_q);
    // The labels show the values as the rows begin.
    const std::string particles = particles_label(s.vortex_count);
    const std::string lifetime = lifetime_label(s.vortex_life);
    if (begin_panel_grid("vortex")) {
        slider_cell(0, particles, s.vortex_count, 0.0, 1.0);
        slider_cell(1, lifetime, s.vortex_life, 0.0, 10.0);
        // The label is built as an argument, before the slider edits the value, so it follows the
        // same rule as the two above.
        slider_cell(2, point_size_label(s.vortex_size), s.vortex_size, 1.0, 6.0);
        // A blank cell after the point size, so that the two choices take cells 4 and 5, which
        // share a row in a two-column grid.
        grid_cell(3, [] {});
        grid_cell(4, [&] { combo_row("vortexRegion", "Region", s.vortex_region); });
        grid_cell(5, [&] { combo_row("vortexFlow", "Vortex flow", s.vortex_flow); });
        end_panel_grid();
    }
    // Uses the same play flag and speed as the "early" particle flow, so stopping one also stops
    // the other.
    if (s.vortex_flow == "avg") play_stop_button(&s.early_play, s.early_speed);
    // Position 0 wraps at the right edge of the content region; without it the long hint would run
    // past the panel.
    ImGui::PushTextWrapPos(0.0f);
    hint_text(kVortexHint);
    ImGui::PopTextWrapPos();
}

}  // namespace kestrum
