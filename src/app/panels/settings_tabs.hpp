#pragma once
// The six bodies of the Settings panel, each given only the values it edits, and the texts
// they show: the navigation hint, the memory detection line, the priority label, the
// flow-data estimate of a recording and the Freeze part of the project's save option.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/shell/settings.hpp"
#include "app/shell/vram.hpp"
#include "app/sim/run_setup.hpp"
#include "platform/memory_status.hpp"

namespace kestrum {

// ---- the texts ----

// How the camera is steered with this navigation preset; the default way for "default" and
// for any value the preset list does not know.
std::string_view navigation_hint(std::string_view nav_preset);

// "Priority: smooth view ↔ solver speed · max {} frames/s · view may cost {} %": the frame
// rate and the view's share of the frame time that the frame pacing gives this priority.
std::string priority_label(double perf_prio);

// What the memory line is made of: the adapter's memory found at set-up, the live budget
// and usage, the system's memory and the two budgets the program uses.
struct MemoryReadings {
    std::optional<double> detected_gpu_gb{};
    std::optional<GpuMemoryFigures> live_gpu{};
    std::optional<platform::SystemMemory> system{};
    double gpu_budget_gb = 0.0;
    double ram_budget_gb = 0.0;
};

// The readings of this machine now, the budgets for these user limits (GB, 0 = auto).
MemoryReadings current_memory_readings(double gpu_mem, double ram_mem);

// "Detected: {GPU} · {RAM}. Using up to {:.1} GB GPU and {:.1} GB RAM."
std::string memory_detection_line(const MemoryReadings& readings);

// The disk space a flow-data recording takes at the current solver speed.
struct FlowDataEstimate {
    double frame_bytes = 0.0;
    double steps_per_second = 0.0;
    double steps_per_frame = 1.0;
    double limit_gb = 0.0;
};

// Frames are stored Freeze frames of `frame_bytes`; the rate is the run's measured steps per
// second when above 0, else the measured cell-update rate of the chosen solver (the table
// `rates`: Fast, Mid, Precise; a default where it is 0) over the plan's updates per step; a
// frame every `rec_every` steps, else every `clip_every`, else about every 2 flow-throughs of
// a finest cell.
FlowDataEstimate flow_data_estimate(const Settings& settings, const SetupSummary& plan,
                                    std::optional<double> measured_steps_per_second,
                                    const std::array<double, 3>& rates, double frame_bytes);

double gb_per_minute(const FlowDataEstimate& estimate);

// "Flow data ≈ {:.1} MB per frame · up to ≈ {:.1} GB per minute …".
std::string flow_data_estimate_line(const FlowDataEstimate& estimate);

// The save option's label, with " · {} frames, {}" while a Freeze loop of (frames, bytes)
// can be saved.
std::string include_freeze_label(const std::optional<std::pair<std::uint64_t, std::uint64_t>>& loop);

// ---- the bodies ----

void settings_tab_camera(OptionSetting& nav_preset);

void settings_tab_performance(double& gpu_mem, double& ram_mem, double& perf_prio);

// The port is rounded to a whole number after its row, so a typed fraction never stays.
void settings_tab_blender_link(bool& listen, double& port, std::string_view status);

void settings_tab_freeze(double& clip_ram, double& clip_every, OptionSetting& clip_res, double& clip_full_mb);

struct RecordingFields {
    bool& video;
    bool& panels;
    bool& data;
    bool& sim_time;
    double& du_per_second;
    double& every;
    double& max_gb;
};

// `estimate` gives the estimate line, none while the settings give no run plan; it is asked
// after the rows above it, so it shows their values of this frame.
void settings_tab_recording(const RecordingFields& fields, const std::function<std::optional<std::string>()>& estimate);

void settings_tab_storage(const std::optional<std::filesystem::path>& projects_folder, bool& choose_folder,
                          bool& freeze_save, const std::optional<std::pair<std::uint64_t, std::uint64_t>>& freeze_loop);

}  // namespace kestrum
