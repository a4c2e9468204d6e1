/*
 * Keeps the two time means of the flow up to date in each frame and decides which field the view
 * draws. update_time_means derives the modes from the settings, refreshes average A (lines and
 * vortex views) and average B (Flow 2 smoke), and then runs the playback clocks.
 * choose_view_source takes those means, clocks and modes and returns a source whose key tells the
 * kinds of field apart. The means and clocks live in the AppState, and a mean is dropped as soon
 * as its mode ends. The remaining functions supply keys, size checks, status texts and the fade
 * weight.
 */
#include "app/view/time_mean_frame.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app/shell/app_state.hpp"
#include "app/view/early_mean.hpp"
#include "app/view/particle_pacing.hpp"
#include "core/decimal_text.hpp"

namespace kestrum {
namespace {

constexpr double kMinSpeed = 1e-9;
constexpr double kFadeFlowThroughs = 18.0;

// Converting a double outside the 64-bit range is undefined, so both ends are caught first. The
// negated comparison also sends a value that is not a number to 0, and the upper bound is 2^64.
std::uint64_t clock_time(const PlaybackClock& clock) {
    if (!(clock.total > 0.0)) return 0;
    if (clock.total >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(clock.total);
}

// Steps the flow needs to cross one reference length: 32 cells at 0.05 cells per step take 640
// steps. The floor on u avoids a division by zero in still flow.
double steps_per_flow_through(const ModelViews& views, double u) {
    return views.cells_per_reference_length / std::max(u, kMinSpeed);
}

std::uint64_t level_cells(const ModelLevelView& level) {
    // The first factor is widened so that the whole product is formed in 64 bits.
    return std::uint64_t{level.dims.nx} * level.dims.ny * level.dims.nz;
}

bool has_samples(const TimeMeanState* avg) { return avg != nullptr && avg->update_count > 0; }

// Average A: dropped without a batch, under the Freeze playback or outside its two views;
// otherwise (re)built for its key and refreshed.
void update_average_a(AppState& state, const gpu::Device& device, const gpu::Queue& queue,
                      gpu::CommandEncoder& encoder, const TimeMeanRun& run, const MeanFlowModes& modes) {
    TimeMeanFrame& frame = state.time_mean_frame;
    if (!run.batch || run.freeze_source || !(modes.lines_avg || modes.vortex_avg)) {
        state.avg_mean.reset();
        return;
    }
    const std::uint64_t key = time_mean_key(run.model_key, run.window);
    if (!state.avg_mean || state.avg_mean->key != key) {
        state.avg_mean = std::make_shared<TimeMeanState>(time_mean_pipeline(device, key, *run.batch));
        state.avg_mean->start_step = time_mean_start(run.window);
        // A rebuilt mean counts from the present step, not from the step at which its predecessor
        // was last refreshed.
        frame.avg_previous_step = run.step;
    }
    const double u = run.live_u.value_or(run.batch->lattice_inflow_velocity);
    time_mean_update(*state.avg_mean, frame.avg_previous_step, device, queue, encoder, *run.batch, run.step, u);
}

// Average B: only for the Flow 2 smoke on a grid that fits; (re)built for its key, refreshed
// and its clock run.
TimeMeanOutcome update_average_b(AppState& state, const gpu::Device& device, const gpu::Queue& queue,
                                 gpu::CommandEncoder& encoder, const TimeMeanRun& run, const MeanFlowModes& modes) {
    TimeMeanOutcome out;
    TimeMeanFrame& frame = state.time_mean_frame;
    if (!modes.flow2 || !run.batch || run.freeze_source) {
        state.early_mean.reset();
        return out;
    }
    // Tested before any state is built, so an oversized grid allocates no mean fields here and is
    // reported through too_large.
    if (!mean_fields_fit(*run.batch, run.buffer_limit)) {
        state.early_mean.reset();
        out.too_large = true;
        return out;
    }
    const std::uint64_t key = time_mean_key(run.model_key, run.window);
    if (!state.early_mean || state.early_mean->key != key) {
        state.early_mean = std::make_shared<EarlyMeanState>(early_mean_pipeline(device, key, *run.batch));
        // A ramp of the inflow restarts the schedule: counted from its first step, sampled
        // after its length.
        if (run.window) {
            state.early_mean->start_step = run.window->first;
            state.early_mean->sampling_start = run.window->length;
        }
        // The playback time belongs to the old mean; a new key starts it from zero again.
        frame.flow2_clock = PlaybackClock{};
    }
    EarlyMeanState& mean = *state.early_mean;
    early_mean_update(mean, device, queue, encoder, *run.batch, run.step);
    const double u = run.live_u.value_or(run.batch->lattice_inflow_velocity);
    smoothed_rate(frame.flow2_clock, state.settings.early_play, state.settings.early_speed,
                  steps_per_flow_through(*run.batch, u), run.now);
    out.redraw = state.settings.early_play && mean.updated;
    return out;
}

}  // namespace

// At most one of the four flags is set, because each needs one exact pair of view mode and flow
// setting. choose_view_source relies on this.
MeanFlowModes mean_flow_modes(const Settings& settings) {
    const auto mode = settings.view_mode.value();
    MeanFlowModes out;
    out.lines_avg = mode == "lines" && settings.lines_flow == "avg";
    out.vortex_avg = mode == "vortex" && settings.vortex_flow == "avg";
    out.flow1 = mode == "smoke" && settings.particle_flow == "flow1";
    out.flow2 = mode == "smoke" && settings.particle_flow == "early";
    return out;
}

std::uint64_t time_mean_key(std::uint64_t model_key, const std::optional<MergedStepWindow>& window) {
    if (!window) return model_key;
    // The window's count goes into the high bits, so a further merged window changes the key and
    // both means are rebuilt: count 3 with model key 5 gives 3 × 2^40 + 5.
    return (window->count << 40) ^ model_key;
}

std::uint64_t time_mean_start(const std::optional<MergedStepWindow>& window) {
    if (!window) return 0;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Compared by subtraction because the sum could wrap; a start beyond the range stays at the
    // maximum, while first 1000 and length 500 give 1500.
    return window->first > max - window->length ? max : window->first + window->length;
}

bool mean_fields_fit(const ModelViews& views, std::uint64_t buffer_limit) {
    // Summed in doubles: a product of three 32-bit counts and 32 cannot wrap there.
    double total = 0.0;
    for (const ModelLevelView& level : views.levels) {
        const double cells = static_cast<double>(level_cells(level));
        // Two limits apply: 16 bytes per cell for each level against the buffer limit, and 32
        // bytes per cell over all levels against the budget. A level of 256³ cells needs
        // 268,435,456 bytes for the first and adds 536,870,912 to the second.
        if (cells * 16.0 > static_cast<double>(buffer_limit)) return false;
        total += cells * 32.0;
    }
    return total <= static_cast<double>(kMeanFieldBudget);
}

void run_display_clock(PlaybackClock& clock, bool advance, double speed, double steps_per_du,
                       std::chrono::steady_clock::time_point now) {
    if (!advance) {
        // Without the last call's instant, the pause is not taken as elapsed time on resuming. The
        // total stays, so playback goes on from where it stopped.
        clock.last_call.reset();
        clock.carry = 0.0;
        return;
    }
    smoothed_rate(clock, true, speed, steps_per_du, now);
}

std::string mean_flow_status_text(bool run_started, bool has_mean) {
    if (!run_started) return "Start the simulation first";
    return has_mean ? std::string() : std::string("Waiting for flow samples");
}

std::string playback_rate_text(std::size_t levels, double play_speed, const std::optional<FreezeRate>& freeze) {
    // Each level doubles the step rate: three levels at play speed 2 give 4 × 100 = 400 finest
    // steps/s. Zero levels count as one.
    const double finest = std::ldexp(1.0, static_cast<int>(levels == 0 ? 0 : levels - 1));
    const double coarse_rate = std::pow(10.0, play_speed);
    std::string text = fmt::format("{} finest steps/s", fixed_decimals(finest * coarse_rate, 0));
    if (!freeze) return text;
    if (freeze->speed_ratio > 0.0) {
        text += freeze->speed_ratio >= 0.995 ? std::string(" · 1× real time")
                                             : fmt::format(" · 1/{}× real time",
                                                           fixed_decimals(1.0 / freeze->speed_ratio, 0));
    }
    // An unknown frame size assumes 60 frames/s; 32,000,000 bytes give 50. With 2 steps per frame
    // the limit is then 100 coarse steps/s, and the hint appears only above 102.
    const double frames_per_second =
        freeze->frame_bytes == 0 ? 60.0 : 1.6e9 / static_cast<double>(freeze->frame_bytes);
    const double smooth_limit = freeze->steps_per_frame * frames_per_second;
    if (coarse_rate > 1.02 * smooth_limit)
        text += fmt::format(" · smooth up to {} finest steps/s", fixed_decimals(smooth_limit * finest, 0));
    if (freeze->loading) text += " · loading frames";
    return text;
}

TimeMeanOutcome update_time_means(AppState& state, const gpu::Device& device, const gpu::Queue& queue,
                                  gpu::CommandEncoder& encoder, const TimeMeanRun& run) {
    const MeanFlowModes modes = mean_flow_modes(state.settings);
    TimeMeanFrame& frame = state.time_mean_frame;
    update_average_a(state, device, queue, encoder, run, modes);
    // Read after average A's update, since that may just have dropped the mean or taken its first
    // sample; the vortex clock below depends on it too.
    state.mean_flow_ready = has_samples(state.avg_mean.get());
    state.mean_flow_status = mean_flow_status_text(run.run_started, state.mean_flow_ready);
    TimeMeanOutcome out = update_average_b(state, device, queue, encoder, run, modes);

    const double speed = state.settings.early_speed;
    const double u = run.batch ? run.live_u.value_or(run.batch->lattice_inflow_velocity) : 0.0;
    // The zero without a batch never reaches a running clock, as both switches below require a
    // batch.
    const double steps_per_du = run.batch ? steps_per_flow_through(*run.batch, u) : 0.0;
    const bool flow1 = modes.flow1 && run.batch && run.running;
    run_display_clock(frame.flow1_clock, flow1, speed, steps_per_du, run.now);
    const bool vortex = modes.vortex_avg && state.settings.early_play && state.mean_flow_ready && run.batch;
    run_display_clock(frame.vortex_avg_clock, vortex, speed, steps_per_du, run.now);
    out.redraw = out.redraw || flow1;
    return out;
}

// The order is the priority: a freeze source wins over everything, then the vortex mean. The
// result points into the inputs, so the means and the batch must outlive its use. Each kind flips
// its own key bit, which keeps a cached bind group or fade of one kind from being taken for
// another.
std::optional<SliceSource> choose_view_source(const ViewSourceInputs& in) {
    if (in.freeze) return in.freeze;
    const MeanFlowModes& m = in.modes;
    if (m.vortex_avg && has_samples(in.avg))
        return SliceSource{&in.avg->fields.views, in.avg->key ^ kVortexMeanSourceBit,
                           clock_time(in.clocks->vortex_avg_clock)};
    if (!in.batch) return std::nullopt;
    if (m.lines_avg) {
        // Without samples the lines view draws nothing, whereas the vortex view falls through to
        // the live field.
        if (!has_samples(in.avg)) return std::nullopt;
        return SliceSource{&in.avg->fields.views, in.avg->key ^ kLinesMeanSourceBit, in.step};
    }
    if (!m.flow1 && !m.flow2) return SliceSource{in.batch, in.model_key, in.step};
    if (m.flow1) return SliceSource{in.batch, in.model_key ^ kFlow1SourceBit, clock_time(in.clocks->flow1_clock)};
    if (!in.early || !in.early->updated) return std::nullopt;
    return SliceSource{&in.early->fields.views, in.early->key ^ kMeanFlowSourceBit, clock_time(in.clocks->flow2_clock)};
}

bool is_flow2_source(std::uint64_t key) {
    return (key & kMeanFlowSourceBit) != 0 && (key & kFreezeSourceBit) == 0;
}

double flow2_fade(std::optional<std::pair<std::uint64_t, std::uint64_t>>& fade, std::uint64_t key, std::uint64_t t,
                  double u, double cells_per_d) {
    // A new key or a time that runs backwards restarts the fade at weight 0; the latter also keeps
    // the unsigned subtraction below from wrapping.
    if (!fade || fade->first != key || fade->second > t) fade = std::make_pair(key, t);
    const double steps = static_cast<double>(t - fade->second);
    // Progress is the distance travelled in reference lengths over 18: u = 0.05, 5760 steps and 32
    // cells give 9, so x = 0.5 and the smoothstep returns 0.5. The weight levels off at 1 after
    // 11,520 steps.
    const double x = std::clamp(u * steps / std::max(cells_per_d, 1.0) / kFadeFlowThroughs, 0.0, 1.0);
    return x * x * (3.0 - 2.0 * x);
}

bool time_means_hold_screenshot(const TimeMeanState* avg, const EarlyMeanState* early) {
    // Only a mean that has been updated but is still short of samples holds the screenshot; an
    // absent or not yet updated one does not.
    const bool avg_young = avg != nullptr && avg->updated && avg->update_count < kScreenshotMeanSamples;
    const bool early_young = early != nullptr && early->updated && early->update_count < kScreenshotMeanSamples;
    return avg_young || early_young;
}

}  // namespace kestrum
