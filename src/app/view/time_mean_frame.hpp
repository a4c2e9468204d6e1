#pragma once
// The time-averaged views in the frame: when the two means are built, refreshed and dropped
// (average A for the streamlines and vortex particles in their "avg" mode, average B for the
// "Flow 2" smoke), the three display clocks, the flow source the view draws, the smoke's fade
// into the Flow 2 mean, and the status and playback-rate texts of the panels.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "amr/model_advance.hpp"
#include "app/shell/frame_utilities.hpp"
#include "app/shell/settings.hpp"
#include "app/view/slice_frame.hpp"
#include "gpu/gpu.hpp"

namespace kestrum {

struct AppState;
struct EarlyMeanState;
struct TimeMeanState;

// Key bits that tell the view's sources apart.
inline constexpr std::uint64_t kVortexMeanSourceBit = std::uint64_t{1} << 59;
inline constexpr std::uint64_t kLinesMeanSourceBit = std::uint64_t{1} << 60;
inline constexpr std::uint64_t kFlow1SourceBit = std::uint64_t{1} << 62;
// The grids of both means together may hold at most this much (32 bytes a cell).
inline constexpr std::uint64_t kMeanFieldBudget = 536870912;
// The screenshot of an unattended run waits for this many samples of a mean with output.
inline constexpr std::uint64_t kScreenshotMeanSamples = 40;

// The frame's own records of the time means.
struct TimeMeanFrame {
    std::uint64_t avg_previous_step = 0;  // the last step average A saw
    PlaybackClock flow1_clock{};
    PlaybackClock vortex_avg_clock{};
    PlaybackClock flow2_clock{};  // average B's display clock; restarts with B
    // The Flow 2 source's key and the time its fade began.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> fade{};
};

// Which time-averaged view the settings ask for.
struct MeanFlowModes {
    bool lines_avg = false;
    bool vortex_avg = false;
    bool flow1 = false;
    bool flow2 = false;
};
MeanFlowModes mean_flow_modes(const Settings& settings);

// A mean's key: the model key, with the count of inflow ramps shifted into bit 40 and up
// when the solver has ramp windows; a new ramp therefore builds a new mean.
std::uint64_t time_mean_key(std::uint64_t model_key, const std::optional<MergedStepWindow>& window);
// Average A samples nothing before the end of the merged ramp window (0 without one).
std::uint64_t time_mean_start(const std::optional<MergedStepWindow>& window);

// Whether the means of a level set fit: each level's accumulator within the device's buffer
// limit and 32 bytes a cell of all levels within the 512 MiB budget.
bool mean_fields_fit(const ModelViews& views, std::uint64_t buffer_limit);

// Runs a display clock for one frame: advanced at `speed` × 0.67 D/U a second when it may
// advance, else its instant and carry cleared.
void run_display_clock(PlaybackClock& clock, bool advance, double speed, double steps_per_du,
                       std::chrono::steady_clock::time_point now);

// "Start the simulation first" before the run's first step, "Waiting for flow samples" until
// average A has a sample, else empty.
std::string mean_flow_status_text(bool run_started, bool has_mean);

// What the rate text needs of a Freeze loop.
struct FreezeRate {
    double speed_ratio = 0.0;      // playback speed × metres a cell × u / U: 1 is real time
    double steps_per_frame = 0.0;  // coarse steps between two stored frames
    std::uint64_t frame_bytes = 0;
    bool loading = false;  // the loop plays and waits for frames
};
std::string playback_rate_text(std::size_t levels, double play_speed, const std::optional<FreezeRate>& freeze);

// What the frame hands to the time means.
struct TimeMeanRun {
    const ModelViews* batch = nullptr;  // this frame's published batch
    std::uint64_t model_key = 0;
    std::uint64_t step = 0;
    bool freeze_source = false;                  // the Freeze playback is the view's source
    std::optional<MergedStepWindow> window{};    // the solver's inflow ramps
    std::optional<double> live_u{};              // the solver's current lattice inflow speed
    bool run_started = false;                    // a run has made at least one step
    bool running = false;                        // the run is wanted and publishing
    std::uint64_t buffer_limit = 0;              // the device's largest buffer
    std::chrono::steady_clock::time_point now{};
};

struct TimeMeanOutcome {
    bool redraw = false;
    bool too_large = false;  // Flow 2 was asked for on a grid over the budget
};

// The frame's time-mean step: drops, builds and refreshes both means, runs the clocks and
// sets `mean_flow_ready` and `mean_flow_status`.
TimeMeanOutcome update_time_means(AppState& state, const gpu::Device& device, const gpu::Queue& queue,
                                  gpu::CommandEncoder& encoder, const TimeMeanRun& run);

// The flow the view draws, by the first rule that applies: the Freeze playback, average A
// for the vortex particles, average A for the streamlines, the live field, the live field on
// the Flow 1 clock, average B for the Flow 2 smoke. The streamlines and the Flow 2 smoke
// have no source while their mean has no samples.
struct ViewSourceInputs {
    std::optional<SliceSource> freeze{};
    MeanFlowModes modes{};
    const ModelViews* batch = nullptr;
    std::uint64_t model_key = 0;
    std::uint64_t step = 0;
    const TimeMeanState* avg = nullptr;
    const EarlyMeanState* early = nullptr;
    const TimeMeanFrame* clocks = nullptr;
};
std::optional<SliceSource> choose_view_source(const ViewSourceInputs& in);

// Whether a source key is average B's.
bool is_flow2_source(std::uint64_t key);

// The smoke's colour weight between the live field (0) and the Flow 2 mean (1): smoothstep
// over 18 D/U of the Flow 2 clock since the source began; restarts with a new key or a clock
// that went back.
double flow2_fade(std::optional<std::pair<std::uint64_t, std::uint64_t>>& fade, std::uint64_t key, std::uint64_t t,
                  double u, double cells_per_d);

// Whether a mean with output has fewer than 40 samples (for average B, its refreshes).
bool time_means_hold_screenshot(const TimeMeanState* avg, const EarlyMeanState* early);

}  // namespace kestrum
