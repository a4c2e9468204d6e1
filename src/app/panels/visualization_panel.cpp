/*
 * Draws the right-hand column anew in each frame: the rows take their state from the settings and
 * write the user's choice straight back into them. visualization_section turns the display's
 * height into limits, draws the options in a scroll area, and from the height they took works out
 * the limit of the forces area. The heights, labels and ranges come from small functions without
 * drawing calls, which the drawing functions use. A camera reset or a new streamline trace is not
 * carried out here; it is left in AppState as a request after the rows are drawn.
 */
#include "app/panels/visualization_panel.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "app/panels/chart.hpp"
#include "app/panels/mode_options.hpp"
#include "app/panels/number_text.hpp"
#include "app/panels/panels.hpp"
#include "app/panels/section_header.hpp"

namespace kestrum {
namespace {

constexpr std::pair<double, double> kDefaultSliceRange{0.1, 5.9};

// A scroll area whose height follows its contents up to `most`; it scrolls beyond. The
// contents' height is taken from the frame before (the toolkit's areas have a fixed height),
// and a change asks for one more frame. Returns the height the area took.
float bounded_scroll_area(const char* id, float most, const std::function<void()>& body) {
    // The storage is that of the surrounding window, fetched before the child begins, so the
    // height outlives the frame. On the first frame nothing is stored under the key and `most`
    // stands in.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID key = ImGui::GetID(id);
    const float content = storage->GetFloat(key, most);
    // ImGui takes a child height of 0 as "the rest of the window", so an empty body must still ask
    // for one point.
    const float height = std::max(std::min(content, most), 1.0f);
    ImGui::BeginChild(id, ImVec2(0.0f, height));
    // The group turns whatever the body draws into one item, whose rectangle gives the full height
    // of the contents even where part of it is scrolled out of sight.
    ImGui::BeginGroup();
    body();
    ImGui::EndGroup();
    const float used = ImGui::GetItemRectSize().y;
    ImGui::EndChild();
    // With `most` 300 and contents of 120 points, the first frame takes 300, stores 120 and asks
    // for another frame; that one takes 120 and, the contents being unchanged, asks for no more.
    if (used != content) {
        storage->SetFloat(key, used);
        request_panel_frame();
    }
    return height;
}

// Row 1 "Display" (with "Color" beside it in the slice view); in the slice view row 2
// "Slice orientation" | "Position".
void display_grid(AppState& state) {
    Settings& s = state.settings;
    if (!begin_panel_grid("display")) return;
    grid_cell(0, [&] { combo_row("viewMode", "Display", s.view_mode); });
    if (s.view_mode == "slice") {
        grid_cell(1, [&] { combo_row("color", "Color", s.color); });
        grid_cell(2, [&] { combo_row("plane", "Slice orientation", s.plane); });
        const auto [min, max] = slice_slider_range(state);
        grid_cell(3, [&] { drag_value_row(position_label(s.position), s.position, min, max); });
    }
    end_panel_grid();
}

// The two maps are separate settings, so changing to pressure colours and back keeps the choice
// made for each.
void color_map_row(Settings& s) {
    if (pressure_colouring(s)) {
        combo_row("pressureMap", "Color map", s.pressure_scale);
    } else {
        combo_row("colorMap", "Color map", s.color_map);
    }
}

// Returns whether "Reset view" was clicked.
bool camera_row(Settings& s) {
    bool reset = false;
    if (!begin_panel_grid("camera")) return false;
    grid_cell(0, [&] {
        // The full label takes a slightly narrower font at the panel's own width; only a
        // panel the user narrowed shows the short one, with the full one as its hover text.
        const std::string full(camera_button_label(s.orthographic));
        // The text is measured before the font scale changes, because camera_button_text expects
        // the width at full size. The padding of both sides comes off the cell, since the button
        // adds it around its text.
        const float padding = 2.0f * ImGui::GetStyle().FramePadding.x;
        const CameraButtonText text = camera_button_text(s.orthographic, ImGui::CalcTextSize(full.c_str()).x,
                                                         ImGui::GetContentRegionAvail().x - padding);
        const bool shortened = text.label != full;
        // ImGui makes the id from the part that starts at ###, so the button stays the same item
        // while its text changes.
        const std::string label = std::string(text.label) + "###camera";
        ImGui::SetWindowFontScale(text.font_scale);
        if (ImGui::Button(label.c_str())) s.orthographic = !s.orthographic;
        // The scale belongs to the window, not to the button, and would shrink the next cell too
        // if it were not put back.
        ImGui::SetWindowFontScale(1.0f);
        if (shortened && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", full.c_str());
    });
    grid_cell(1, [&] { reset = ImGui::Button("Reset view"); });
    end_panel_grid();
    return reset;
}

}  // namespace

VisualizationHeights visualization_heights(float drawing_height) {
    VisualizationHeights heights;
    // A height of 800 gives a column of 565 and options of 320. At 300 both lower limits apply: 65
    // becomes 120, and 120 - 245 becomes 35.
    heights.column = std::max(drawing_height - 235.0f, 120.0f);
    heights.options = std::max(heights.column - 245.0f, 35.0f);
    return heights;
}

float forces_area_height(float column, float options_used) { return std::max(column - options_used - 8.0f, 60.0f); }

float rounded_drawing_height(float top, float bottom) { return round_to_32nd(bottom) - round_to_32nd(top); }

bool pressure_colouring(const Settings& settings) {
    // The colour choice counts in the slice view alone; a "1" left over from there does not bring
    // pressure colours to another mode.
    return settings.view_mode == "pressure" || (settings.view_mode == "slice" && settings.color == "1");
}

std::string position_label(double position) { return fmt::format("Position \u00b7 {} D", fixed_decimals(position, 1)); }

std::pair<double, double> slice_slider_range(const AppState& state) { return state.slice_range.value_or(kDefaultSliceRange); }

std::string_view camera_button_label(bool orthographic) {
    return orthographic ? "Camera: orthographic" : "Camera: perspective 50 mm";
}

std::string_view camera_button_short_label(bool orthographic) { return orthographic ? "Orthographic" : "Perspective 50 mm"; }

CameraButtonText camera_button_text(bool orthographic, float full_width, float available) {
    if (full_width <= available) return {camera_button_label(orthographic), 1.0f};
    // For a text 200 points wide, 150 available points give 0.75 and keep the full label, while
    // 130 give 0.65, below the limit, and so the short label at full size. A negative `available`
    // ends at the short label as well.
    const float scale = full_width > 0.0f ? available / full_width : 0.0f;
    if (scale >= kNarrowestCameraFont) return {camera_button_label(orthographic), scale};
    return {camera_button_short_label(orthographic), 1.0f};
}

void visualization_panel(AppState& state) {
    ModeOptionsFrame frame;
    // A run that exists but has made no step yet counts as not started.
    frame.simulation_started = state.run_info && state.run_info->steps != 0;
    frame.mean_flow_ready = state.mean_flow_ready;
    frame.mean_flow_status = state.mean_flow_status;
    display_grid(state);
    color_map_row(state.settings);
    const bool reset = camera_row(state.settings);
    // Read after the display grid, so that a mode chosen there in this frame already brings its
    // own options.
    const auto mode = state.settings.view_mode.value();
    if (mode == "smoke") {
        particle_options(state);
    } else if (mode == "lines") {
        streamline_options(state, frame);
    } else if (mode == "vortex") {
        vortex_options(state);
    }
    if (reset) state.default_camera_request = true;
    // `frame` is handed to streamline_options alone, so in the other modes `recompute` keeps its
    // initial value.
    if (frame.recompute) state.streamline_request += 1;
}

void visualization_section(AppState& state) {
    section_header_contents("Visualization", state.right_open);
    if (!state.right_open) return;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const VisualizationHeights heights = visualization_heights(rounded_drawing_height(0.0f, display.y));
    // The options must be drawn first: the height they took decides how much the forces area may
    // take.
    const float used = bounded_scroll_area("##visualization options", heights.options, [&] { visualization_panel(state); });
    ImGui::Separator();
    bounded_scroll_area("##forces area", forces_area_height(heights.column, used), [&] { forces_chart_panel(state); });
}

}  // namespace kestrum
