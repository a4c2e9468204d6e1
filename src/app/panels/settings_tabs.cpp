/*
 * Builds the texts of the Settings panel and draws its tab bodies with Dear ImGui. The bodies edit
 * the caller's values in place through references and keep no state here; ImGui itself remembers
 * which explanations are open. The text functions draw nothing and return strings, so a body calls
 * them and passes the result to a hint or a label. On the performance tab the two memory limits go
 * through current_memory_readings into memory_detection_line. flow_data_estimate turns settings, a
 * run plan and solver rates into the figures that flow_data_estimate_line prints. Where a hint
 * depends on a row, the row comes first, so the hint reads the value after this frame's edit.
 */
#include "app/panels/settings_tabs.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "app/panels/number_fields.hpp"
#include "app/panels/panels.hpp"
#include "app/record/freeze_loop.hpp"
#include "app/shell/frame_utilities.hpp"
#include "app/shell/window_events.hpp"
#include "app/sim/run_setup.hpp"
#include "app/sim/solver_rates.hpp"
#include "core/decimal_text.hpp"

namespace kestrum {

// ---- the texts ----

std::string_view navigation_hint(std::string_view nav_preset) {
    // The keys must equal the preset option's values exactly. "default" has no entry, because the
    // return after the loop serves it together with unknown values.
    static constexpr std::pair<std::string_view, std::string_view> kHints[] = {
        {"maya", "Alt+left = tumble \u00b7 Alt+middle = track \u00b7 Alt+right or wheel = dolly"},
        {"rhino", "Right-drag = rotate \u00b7 Shift+right-drag = pan \u00b7 Ctrl+right-drag or wheel = zoom"},
        {"fusion", "Shift+middle-drag = orbit \u00b7 middle-drag = pan \u00b7 wheel = zoom"},
        {"blender", "Middle-drag = orbit \u00b7 Shift+middle = pan \u00b7 Ctrl+middle or wheel = zoom"},
        {"solidworks", "Middle-drag = rotate \u00b7 Ctrl+middle = pan \u00b7 Shift+middle or wheel = zoom"},
    };
    for (const auto& [preset, hint] : kHints) {
        if (preset == nav_preset) return hint;
    }
    return "Left-drag = orbit \u00b7 right/middle-drag or Shift+left-drag = pan \u00b7 wheel = zoom";
}

std::string priority_label(double perf_prio) {
    // A value outside 0 to 1 is pulled in before both uses below, so the frame rate and the view's
    // share always belong to the same priority.
    const double p = std::clamp(perf_prio, 0.0, 1.0);
    // The label tells what the pacing does with the value, so it asks the pacing.
    const double share = compute_frame_pacing(p, false, false, false, false).solver_share;
    return fmt::format(
        "Priority: smooth view \u2194 solver speed \u00b7 max {} frames/s \u00b7 view may cost {} %",
        frame_rate_for_priority(p), fixed_decimals(100.0 * share, 0));
}

// Nothing is cached in this function: each call asks for the GPU and system figures again, and the
// performance tab calls it for every frame it draws.
MemoryReadings current_memory_readings(double gpu_mem, double ram_mem) {
    MemoryReadings readings;
    readings.detected_gpu_gb = detected_gpu_memory_gb();
    readings.live_gpu = query_gpu_memory();
    readings.system = platform::system_memory();
    readings.gpu_budget_gb = gpu_memory_budget(gpu_mem);
    std::optional<std::pair<std::uint64_t, std::uint64_t>> total_and_available;
    // The order matters, since both halves have the same type: total first, available second.
    // Without a system reading the pair stays empty and ram_budget_for has to settle the budget
    // from the user's limit alone.
    if (readings.system) total_and_available = std::pair{readings.system->total, readings.system->available};
    readings.ram_budget_gb = ram_budget_for(total_and_available, ram_mem);
    return readings;
}

namespace {

// Decimal gigabytes, not 2^30 bytes: 8589934592 bytes come out as about 8.6.
double gigabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e9; }

std::string gpu_memory_part(const MemoryReadings& readings) {
    // The detected size decides first. Without it the live budget and usage are left out too, even
    // when the driver reports them.
    if (!readings.detected_gpu_gb) return "GPU memory unknown";
    if (readings.live_gpu)
        return fmt::format("{} GB GPU (the driver allows {} GB now, {} GB in use)",
                           fixed_decimals(*readings.detected_gpu_gb, 1),
                           fixed_decimals(gigabytes(readings.live_gpu->budget), 1),
                           fixed_decimals(gigabytes(readings.live_gpu->usage), 1));
    return fmt::format("{} GB GPU", fixed_decimals(*readings.detected_gpu_gb, 1));
}

std::string ram_part(const MemoryReadings& readings) {
    if (!readings.system) return "RAM unknown";
    return fmt::format("{} GB RAM ({} GB free)", fixed_decimals(gigabytes(readings.system->total), 0),
                       fixed_decimals(gigabytes(readings.system->available), 1));
}

// Cell updates per second of each solver before one was measured on this GPU.
constexpr std::array<double, 3> kDefaultSolverRates = {1.5e9, 1.0e9, 6e8};

// Steps between two recorded frames as the user set them (a whole number, at least 1).
double whole_steps(double steps) { return std::max(std::round(steps), 1.0); }

}  // namespace

std::string memory_detection_line(const MemoryReadings& readings) {
    return fmt::format("Detected: {} \u00b7 {}. Using up to {} GB GPU and {} GB RAM.", gpu_memory_part(readings),
                       ram_part(readings), fixed_decimals(readings.gpu_budget_gb, 1),
                       fixed_decimals(readings.ram_budget_gb, 1));
}

// Takes the step rate and the frame interval from the best source at hand, each through its own
// chain of fallbacks. It measures nothing itself and leaves the settings and the plan unchanged.
FlowDataEstimate flow_data_estimate(const Settings& settings, const SetupSummary& plan,
                                    std::optional<double> measured_steps_per_second,
                                    const std::array<double, 3>& rates, double frame_bytes) {
    FlowDataEstimate estimate;
    estimate.frame_bytes = frame_bytes;
    estimate.limit_gb = settings.rec_max;
    // One index serves both the measured table and the defaults, so the two must keep the same
    // solver order.
    const std::size_t solver = solver_rate_index(settings.solver_mode.value());
    // A measured rate of zero, as from a run that has not advanced, counts as no measurement and
    // falls through to the solver table.
    if (measured_steps_per_second && *measured_steps_per_second > 0.0) {
        estimate.steps_per_second = *measured_steps_per_second;
    } else {
        const double updates = rates[solver] > 0.0 ? rates[solver] : kDefaultSolverRates[solver];
        // Cell updates per second over updates per step gives steps per second: 1.5e9 / 3e7 = 50.
        // The floor of 1 keeps a plan with no updates from dividing by zero.
        estimate.steps_per_second = updates / std::max(plan.updates_per_step, 1.0);
    }
    // Zero means "not set" for both intervals, so a disk interval of 0 takes the Freeze interval,
    // and two zeros lead to the automatic choice below.
    if (settings.rec_every > 0.0) {
        estimate.steps_per_frame = whole_steps(settings.rec_every);
    } else if (settings.clip_every > 0.0) {
        estimate.steps_per_frame = whole_steps(settings.clip_every);
    } else {
        // About two flow-throughs of a finest cell at the solver's lattice inflow speed.
        const double inflow = lattice_inflow_speed_of(settings.solver_mode.value());
        // Each refinement level halves the cell, so this is 2 to the power of the level count: 3
        // levels give 8. The cap at 64 is applied before the cast, so a huge count cannot overflow
        // the int.
        const double finest = std::ldexp(1.0, static_cast<int>(std::min<std::uint64_t>(plan.refinement_levels, 64)));
        // With 8 from three levels and an inflow speed of 0.05, 2 / (8 × 0.05) gives 5 steps. At
        // five levels 2 / (32 × 0.05) is 1.25, which rounds to 1.
        estimate.steps_per_frame = whole_steps(2.0 / (finest * inflow));
    }
    return estimate;
}

double gb_per_minute(const FlowDataEstimate& estimate) {
    // Frames per second are steps per second over steps per frame. At 50 steps per second, one
    // frame of 1e8 bytes every 5 steps makes 10 frames or 1e9 bytes per second, thus 60 GB per
    // minute. The divisor must not be 0; flow_data_estimate fills in at least 1.
    return estimate.steps_per_second * estimate.frame_bytes * 60.0 / estimate.steps_per_frame / 1e9;
}

std::string flow_data_estimate_line(const FlowDataEstimate& estimate) {
    return fmt::format(
        "Flow data \u2248 {} MB per frame \u00b7 up to \u2248 {} GB per minute at the current speed, less if the "
        "disk cannot keep up (limit {} GB, then the oldest frames go).",
        fixed_decimals(estimate.frame_bytes / 1e6, 1), fixed_decimals(gb_per_minute(estimate), 1),
        fixed_decimals(estimate.limit_gb, 0));
}

std::string include_freeze_label(const std::optional<std::pair<std::uint64_t, std::uint64_t>>& loop) {
    std::string label = "Include Freeze loop (saved as a recording in the project)";
    // The pair is (frames, bytes). Its changing figures become part of the label, which is why
    // settings_tab_storage appends a fixed id before drawing it.
    if (loop) label += fmt::format(" \u00b7 {} frames, {}", loop->first, gpu_memory_text(loop->second));
    return label;
}

// ---- the bodies ----

namespace {

// A hint line above a drag field with one decimal; typed values go through the toolkit's own
// number reading and are kept within the range.
void plain_drag_row(const char* label, const char* id, double& value, double max, float speed) {
    hint_text(label);
    // number_drag takes its bounds by address, so the lower one needs a variable. Zero has to stay
    // reachable because the memory rows use it for "auto".
    const double min = 0.0;
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
    number_drag(id, value, speed, &min, &max, ShownNumber{.digits = 1}, true);
}

// A checkbox whose label wraps at the region's right edge instead of running past it; a
// click on the label toggles it too. The label's id part ("###…") stays its identity.
bool wrapped_checkbox(std::string_view label, bool& value) {
    // A string_view need not end in a null character, but the ImGui calls below read C strings, so
    // the label is copied first.
    const std::string text(label);
    // ImGui restarts its id hash at "###", so the text before that mark may change from frame to
    // frame without changing the box's id. A label without the mark is hashed whole and has to
    // stay constant.
    ImGui::PushID(text.c_str());
    bool changed = ImGui::Checkbox("##box", &value);
    ImGui::PopID();
    ImGui::SameLine(0.0f, ImGui::GetStyle().ItemInnerSpacing.x);
    // A wrap position of 0 means the right end of the content region.
    ImGui::PushTextWrapPos(0.0f);
    // The drawn text ends where "##" begins, which keeps the id part off the screen.
    ImGui::TextUnformatted(text.c_str(), ImGui::FindRenderedTextEnd(text.c_str()));
    ImGui::PopTextWrapPos();
    // This asks about the last submitted item, so it has to follow the text directly. The box and
    // the text are separate items, so one click cannot toggle the value twice.
    if (ImGui::IsItemClicked()) {
        value = !value;
        changed = true;
    }
    return changed;
}

// A collapsing explanation, closed at first.
void explanation(const char* title, std::string_view text) {
    // The text is submitted only while the header is open, so a closed explanation takes up just
    // its title row.
    if (ImGui::CollapsingHeader(title)) hint_text(text);
}

}  // namespace

void settings_tab_camera(OptionSetting& nav_preset) {
    combo_row("navPreset", "Camera navigation", nav_preset);
    // The preset is read again after the combo row, so a choice stored by that row already decides
    // this frame's hint.
    hint_text(navigation_hint(nav_preset.value()));
}

void settings_tab_performance(double& gpu_mem, double& ram_mem, double& perf_prio) {
    plain_drag_row("Max GPU memory (GB, 0 = auto)", "##gpuMem", gpu_mem, 96.0, 0.5f);
    plain_drag_row("Max system memory (GB, 0 = auto)", "##ramMem", ram_mem, 1024.0, 1.0f);
    // It comes after both memory rows so that the budgets are worked out from the limits as just
    // edited.
    hint_text(memory_detection_line(current_memory_readings(gpu_mem, ram_mem)));
    // The label is built before the slider runs, so it describes the priority as it was when this
    // row began.
    slider_row(priority_label(perf_prio), perf_prio, 0.0, 1.0);
}

void settings_tab_blender_link(bool& listen, double& port, std::string_view status) {
    ImGui::Checkbox("Listen for Blender", &listen);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Blender (kestrumcfd plugin) can send models to kestrum on this port");
    settings_row("Port", port, 1024.0, 65535.0, 1.0);
    // Both ends of the range are whole numbers, so rounding cannot push a port out of it: 5000.6
    // becomes 5001 and 65534.7 becomes 65535.
    port = std::round(port);
    hint_text(status);
    hint_text("Use the same port in the Blender plugin.");
}

void settings_tab_freeze(double& clip_ram, double& clip_every, OptionSetting& clip_res, double& clip_full_mb) {
    explanation("How Freeze storage works",
                "Used only by Record Freeze / Play Freeze. These frames stay in RAM / GPU memory and are not written to "
                "disk by themselves. The recording budget is an upper limit; other model and browser memory is "
                "additional. Changing recording resolution requires Apply and a new recording.");
    settings_row("Freeze playback memory (RAM, GB)", clip_ram, 0.1, 64.0, 0.1);
    // This interval has a second use: flow_data_estimate falls back to it when the disk interval
    // is 0.
    settings_row("Freeze record every (steps)", clip_every, 0.0, 10000.0, 1.0);
    combo_row("clipRes", "Freeze playback resolution", clip_res);
    settings_row("Freeze full-resolution limit (MB per frame)", clip_full_mb, 10.0, 100000.0, 1.0);
}

// The struct is const but its members are references, so the widgets below still write straight
// into the caller's values.
void settings_tab_recording(const RecordingFields& fields, const std::function<std::optional<std::string>()>& estimate) {
    explanation("How disk recording works",
                "Used by \u25cf Rec. This writes video and/or flow-data files to the project folder. Without a project "
                "they go to a temporary folder first; when you stop (or close kestrum) you choose to save or discard "
                "them. Rec before Start arms it: recording begins with the simulation.");
    ImGui::Checkbox("Video (MP4) of the 3D view with legend", &fields.video);
    ImGui::Checkbox("Include the panels", &fields.panels);
    hint_text("Video timing");
    // Two radio buttons share one bool. Each is lit by its own side of the value and, when
    // clicked, writes that side, so exactly one is lit whenever the value is unchanged between
    // them.
    if (ImGui::RadioButton("Real time", !fields.sim_time)) fields.sim_time = false;
    ImGui::SameLine();
    if (ImGui::RadioButton("Simulation time", fields.sim_time)) fields.sim_time = true;
    // Tested after the radio buttons, so a click adds or removes this row in the same frame. The
    // stored flow time is kept while the row is hidden.
    if (fields.sim_time) {
        settings_row("Flow time per video second (D/U)", fields.du_per_second, 0.01, 100.0, 0.01);
        hint_text("Every video frame shows the same amount of flow, so the video plays smoothly at any solver speed; the "
                  "solver waits for each frame and runs smaller batches when a frame needs fewer than 32 steps (a bit "
                  "slower). Video always 30 frames/s. Blender animations always use simulation time.");
    }
    wrapped_checkbox("Flow data on disk (velocity + pressure, all levels)", fields.data);
    settings_row("Disk data every (steps)", fields.every, 0.0, 100000.0, 1.0);
    settings_row("Max. recorded data on disk (GB)", fields.max_gb, 0.1, 10000.0, 0.1);
    if (const std::optional<std::string> line = estimate()) hint_text(*line);
    hint_text("Disk recordings go to the project folder \u203a recordings. Freeze memory remains separate unless you "
              "explicitly save/export it.");
}

void settings_tab_storage(const std::optional<std::filesystem::path>& projects_folder, bool& choose_folder,
                          bool& freeze_save, const std::optional<std::pair<std::uint64_t, std::uint64_t>>& freeze_loop) {
    ImGui::AlignTextToFramePadding();
    hint_text(fmt::format("Folder: {}", owned_path_text(projects_folder, "Not set")));
    ImGui::SameLine();
    // The flag is only ever raised here. The caller has to act on it and clear it, or the request
    // stays on.
    if (ImGui::Button("Change\u2026")) choose_folder = true;
    // The label grows with the loop; the fixed id keeps it one checkbox.
    const std::string label = include_freeze_label(freeze_loop) + "###includeFreeze";
    wrapped_checkbox(label, freeze_save);
}

}  // namespace kestrum
