/*
 * Draws the collapsible section for the solver, wind speed, cell refinement, stop rule, axes and
 * domain. model_tunnel_panel draws the header and a scrolling child, and section_body fills it row
 * by row, editing the settings in place. The wind speed is stored in the selected unit, while its
 * limits and the live slider work in km/h, so one factor is passed to the rows that convert. Two
 * values survive between frames in Dear ImGui's window storage: the measured body height and
 * whether a popup was open.
 */
#include "app/panels/model_tunnel_panel.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "app/panels/domain_group.hpp"
#include "app/panels/number_fields.hpp"
#include "app/panels/panels.hpp"
#include "app/panels/section_header.hpp"
#include "app/shell/app_state.hpp"
#include "app/sim/run_setup.hpp"
#include "core/decimal_text.hpp"

namespace kestrum {
namespace {

// These limits are in km/h. The wind speed row divides them by the unit's factor, and the live
// slider falls back on them when it has no range of its own.
constexpr double kSlowestKmh = 30.0;
constexpr double kFastestKmh = 330.0;
constexpr ImU32 kNoteColour = IM_COL32(255, 181, 71, 255);
constexpr ImU32 kSameAxisColour = IM_COL32(255, 122, 122, 255);
constexpr ImU32 kLiveDotColour = IM_COL32(62, 198, 255, 255);
constexpr int kNoteSize = 12;
constexpr int kRangeEndSize = 11;
constexpr int kDotSize = 9;

// A whole text as a signed 32-bit decimal, with at most one leading "+".
std::optional<std::int32_t> signed_level(std::string_view text) {
    // std::from_chars accepts a leading minus but no plus, so the plus is removed first. A second
    // sign is refused, or "+-1" would read as -1.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
    }
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Refuses an empty text, a number outside 32 bits and trailing characters: "2x" stops before
    // its end.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string_view speed_unit_label(std::string_view unit) {
    if (unit == "ms") return "m/s";
    if (unit == "mph") return "mph";
    return "km/h";
}

void note_text(ImU32 colour, int size, std::string_view text) {
    // The copy supplies the terminating zero that "%s" needs and a string_view does not promise.
    // Passing the text as an argument also keeps a percent sign in it from acting as a format.
    const std::string line(text);
    ImGui::PushFont(panel_font(size));
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextWrapped("%s", line.c_str());
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

// A text at the right end of a row `width` wide that starts at `left` (window coordinates).
void right_aligned_text(const std::string& text, float left, float width) {
    ImGui::SetCursorPosX(left + width - ImGui::CalcTextSize(text.c_str()).x);
    ImGui::TextUnformatted(text.c_str());
}

// The "Wind speed" row and the unit beside it; a new unit converts the speed at once.
void speed_grid(Settings& settings, double factor) {
    if (!begin_panel_grid("speedGrid")) return;
    ImGui::TableNextColumn();
    // The step of 1 / factor is one km/h in any unit. For m/s, with a factor of 3.6, the range is
    // about 8.33 to 91.67 and the step about 0.28.
    settings_row("Wind speed", settings.speed, kSlowestKmh / factor, kFastestKmh / factor, 1.0 / factor);
    ImGui::TableNextColumn();
    // The row edits a copy, so the settings still hold the old unit when change_speed_unit is
    // called to convert the speed.
    std::string unit(settings.speed_unit.value());
    if (combo_row("speedUnit", "Speed unit", unit, kSpeedUnitOptions, false, [](std::string_view) { return true; }))
        change_speed_unit(settings, unit);
    end_panel_grid();
}

// The slider that changes the wind of a running run without a restart. A drag that comes
// with a popup closing (a click beside an open list lands on the slider) is not a change.
void live_speed_box(AppState& state, double factor) {
    Settings& settings = state.settings;
    ImGuiStorage* storage = ImGui::GetStateStorage();
    // Key under which the window storage keeps the previous frame's popup state.
    const ImGuiID popup_key = ImGui::GetID("live speed popup");
    outlined_box([&](float width) {
        ImGui::PushFont(panel_font(kNoteSize, true));
        ImGui::TextUnformatted("Live wind speed");
        ImGui::PopFont();
        ImGui::SameLine();
        ImGui::PushFont(panel_font(kDotSize));
        ImGui::PushStyleColor(ImGuiCol_Text, state.live_speed_range ? kLiveDotColour : kHintColour);
        ImGui::TextUnformatted("\u25cf");
        ImGui::PopStyleColor();
        ImGui::PopFont();

        const auto [low, high] = live_slider_range(state.live_speed_range);
        // The slider runs in km/h whatever unit is selected; a move is divided by the same factor
        // on its way back.
        double kmh = settings.speed * factor;
        ImGui::SetNextItemWidth(width);
        const bool moved = number_slider("##live speed", kmh, low, high, ShownNumber{.digits = 0, .unit = "km/h"}, false);
        const bool popup_now = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
        // Must be read before the line below overwrites it, or the test would compare this frame
        // with itself and miss a popup that has just closed.
        const bool popup_before = storage->GetBool(popup_key, false);
        storage->SetBool(popup_key, popup_now);
        if (moved && !popup_now && !popup_before) settings.speed = kmh / factor;

        const std::string_view unit = settings.speed_unit.value();
        // Taken before the first label, because the right-hand label is placed from the start of
        // the row, not from where the first one ends.
        const float left = ImGui::GetCursorPosX();
        ImGui::PushFont(panel_font(kRangeEndSize));
        ImGui::PushStyleColor(ImGuiCol_Text, kHintColour);
        ImGui::TextUnformatted(live_range_end_text(low, unit).c_str());
        ImGui::SameLine();
        right_aligned_text(live_range_end_text(high, unit), left, width);
        ImGui::PopStyleColor();
        ImGui::PopFont();
    });
}

void refinement_grid(Settings& settings) {
    if (!begin_panel_grid("cellGrid")) return;
    ImGui::TableNextColumn();
    // A copy for the row to edit; the setting is written only when a choice was made.
    std::string levels(settings.cell_levels.value());
    // The setting is in metres and the smallest cell in millimetres, so the length is converted
    // for the comparison.
    const double length_mm = settings.length * 1000.0;
    const double smallest = settings.cell_min;
    const auto allowed = [length_mm, smallest](std::string_view level) {
        return refinement_level_allowed(length_mm, smallest, level);
    };
    // The chosen level stays even when its option is refused: only a choice changes it.
    if (combo_row("cellLevels", "Refinement levels", levels, kCellLevelsOptions, false, allowed))
        settings.cell_levels.set(levels);
    ImGui::TableNextColumn();
    settings_row("Smallest cell (mm)", settings.cell_min, 0.5, 1000.0, 0.1);
    end_panel_grid();
}

// How the number beside a stop rule is edited: its limits, drag speed, decimals and the unit shown
// after it.
struct StopField {
    double min;
    double max;
    float speed;
    int decimals;
    const char* unit;
};

// A rule without an entry here gets no number field at all.
std::optional<StopField> stop_field(std::string_view rule) {
    if (rule == "steps") return StopField{1.0, 1e9, 1.0f, 0, "steps"};
    if (rule == "time") return StopField{0.1, 1e9, 0.1f, 1, "min"};
    if (rule == "pass") return StopField{0.1, 1e9, 0.1f, 1, "flow-throughs"};
    return std::nullopt;
}

void stop_rule_grid(Settings& settings) {
    if (!begin_panel_grid("stopGrid")) return;
    ImGui::TableNextColumn();
    combo_row("stopWhen", "Stop simulation", settings.stop_when);
    // Looked up after the row above has run, and the rules share the single stop_n, so its value
    // carries over from one rule to another.
    const std::optional<StopField> field = stop_field(settings.stop_when.value());
    if (field) {
        // A fraction left by another rule has to go before it counts as steps: 2.5 minutes becomes
        // 2 steps.
        if (settings.stop_when == "steps") settings.stop_n = whole_stop_steps(settings.stop_n);
        ImGui::TableNextColumn();
        // Level with the combo box, past its label line.
        ImGui::Dummy(ImVec2(0.0f, ImGui::GetTextLineHeight()));
        ImGui::PushFont(panel_font(kNoteSize));
        const float unit_width = ImGui::CalcTextSize(field->unit).x;
        ImGui::PopFont();
        // Leaves room for the unit and the one gap before it, so that both stay on the field's
        // line.
        const float free = ImGui::GetContentRegionAvail().x - unit_width - ImGui::GetStyle().ItemSpacing.x;
        // At least 30 wide, since the subtraction can go below zero in a narrow column.
        ImGui::SetNextItemWidth(std::max(free, 30.0f));
        number_drag("##stopN", settings.stop_n, field->speed, &field->min, &field->max,
                    ShownNumber{.digits = field->decimals}, true);
        ImGui::SameLine();
        ImGui::AlignTextToFramePadding();
        hint_text(field->unit);
    }
    end_panel_grid();
}

void axis_rows(Settings& settings) {
    if (begin_panel_grid("upGrid")) {
        ImGui::TableNextColumn();
        combo_row("up", "Up axis", settings.up, true);
        end_panel_grid();
    }
    combo_row("front", "Front faces", settings.front);
    // Only a warning: neither axis is changed, and the conflicting pair stays in the settings.
    if (same_axis(settings.up.value(), settings.front.value())) note_text(kSameAxisColour, panel_text_size(), kSameAxisWarning);
}

void section_body(AppState& state) {
    Settings& settings = state.settings;
    // Every row below works with the unit as the frame began.
    const double factor = speed_kmh_of(1.0, settings.speed_unit.value());
    combo_row("solverMode", "Solver", settings.solver_mode);
    // Compares the solver of the running simulation with the one now chosen, so the note goes away
    // once the two agree again.
    if (const auto note = running_mode_note(state.running_solver_mode, settings.solver_mode.value()))
        note_text(kNoteColour, kNoteSize, *note);
    speed_grid(settings, factor);
    live_speed_box(state, factor);
    refinement_grid(settings);
    stop_rule_grid(settings);
    estimates_box(state);
    settings_row("Refined region around (\u00d7)", settings.ref_margin, 1.0, 4.0, 0.05);
    settings_row("Refined region downstream (\u00d7)", settings.ref_len, 1.0, 4.0, 0.05);
    axis_rows(settings);
    if (ImGui::CollapsingHeader("Domain \u00b7 distance from the model", ImGuiTreeNodeFlags_DefaultOpen))
        domain_group(state);
    setup_summary_block(state);
}

}  // namespace

// Allows a level when the model is 6 to 256 coarse cells long, a coarse cell being the smallest
// one times 2^n. For 4500 mm and 10 mm, level 2 gives 112.5, rounded up to 113, and is allowed;
// level 0 gives 450 and level 7 gives 4, and both are refused.
bool refinement_level_allowed(double length_mm, double smallest_cell_mm, std::string_view level) {
    // Without a positive length and cell size nothing can be judged, so every level stays open;
    // the negated form covers NaN too.
    if (!(length_mm > 0.0) || !(smallest_cell_mm > 0.0)) return true;
    const std::optional<std::int32_t> n = signed_level(level);
    // ldexp also takes negative levels (-1 gives 0.5) and becomes infinite for very large ones,
    // which leads to zero cells and a refusal. A text that is no number counts as level 0.
    const double divisor = n ? std::ldexp(1.0, *n) : 1.0;
    const double coarse_cells = std::ceil(length_mm / (divisor * smallest_cell_mm));
    return coarse_cells >= 6.0 && coarse_cells <= 256.0;
}

std::string_view solver_mode_label(std::string_view mode) {
    for (const SettingOption& option : kSolverModeOptions) {
        if (option.value == mode) return option.label;
    }
    // An unknown mode is its own label. The view then points into the caller's text, which has to
    // outlive it.
    return mode;
}

std::optional<std::string> running_mode_note(const std::optional<std::string>& running, std::string_view chosen) {
    if (!running || *running == chosen) return std::nullopt;
    return fmt::format("{} is still running \u00b7 click Apply to switch", solver_mode_label(*running));
}

// Drops the sign and compares the rest, so "+z" and "-z" count as the same axis. Texts of one
// character or none have an empty axis and match each other.
bool same_axis(std::string_view up, std::string_view front) {
    const auto axis = [](std::string_view value) { return value.size() > 1 ? value.substr(1) : std::string_view(); };
    return axis(up) == axis(front);
}

std::pair<double, double> live_slider_range(const std::optional<std::pair<double, double>>& live_range) {
    return live_range.value_or(std::pair(kSlowestKmh, kFastestKmh));
}

std::string live_range_end_text(double kmh, std::string_view speed_unit) {
    const double factor = speed_kmh_of(1.0, speed_unit);
    // One decimal only where a unit is worth more than 2 km/h: 30 km/h reads as 8.3 m/s but 19
    // mph.
    return fmt::format("{} {}", fixed_decimals(kmh / factor, factor > 2.0 ? 1 : 0), speed_unit_label(speed_unit));
}

// Rounds down with a floor of 1: 2.9 gives 2 and 0.4 gives 1. NaN fails the comparison and gives 1
// as well.
double whole_stop_steps(double stop_n) {
    const double whole = std::floor(stop_n);
    return whole >= 1.0 ? whole : 1.0;
}

// A window 1000 high leaves 765 for the body; at 300 the difference of 65 is raised to 120.
float panel_scroll_height(float window_height) { return std::max(window_height - 235.0f, 120.0f); }

void model_tunnel_panel(AppState& state) {
    section_header_contents("Model & tunnel", state.left_open);
    if (!state.left_open) return;
    // The body scrolls once it is taller than the limit; until then it is as tall as it is.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID height_key = ImGui::GetID("body height");
    const float limit = panel_scroll_height(ImGui::GetIO().DisplaySize.y);
    // Uses the height measured in the previous frame, or the limit in the first one. It stays at 1
    // or more because Dear ImGui takes a child height of 0 as all the remaining space.
    const float height = std::max(std::min(storage->GetFloat(height_key, limit), limit), 1.0f);
    if (ImGui::BeginChild("##model tunnel body", ImVec2(0.0f, height))) {
        section_body(state);
        // The cursor stands one item gap below the last row, so taking the gap off gives the
        // content height for the next frame. A child that is not drawn keeps its last measured
        // height.
        storage->SetFloat(height_key, ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y);
    }
    // Needed whatever BeginChild returned, unlike the end calls of popups and tables.
    ImGui::EndChild();
}

}  // namespace kestrum
