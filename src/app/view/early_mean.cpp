/*
 * Keeps running means of the solver's field on the GPU, with the schedule decided on the CPU. Each
 * frame an update function asks its next_..._refresh function whether step b is due; that function
 * advances the counters and returns the weights, and record_refresh turns them into one compute
 * pass per level. The early mean and the time mean share the buffer setup and the recording and
 * differ in schedule and weights. Since the counters move on before the GPU work is recorded, the
 * encoder must then be submitted, or the weights no longer match the accumulated data.
 */
#include "app/view/early_mean.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/view/early_mean_wgsl.hpp"
#include "core/saturating_cast.hpp"
#include "gpu/pipeline_cache_store.hpp"
#include "lbm/soft_start.hpp"

namespace kestrum {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kFirstRefreshSteps = 32;  // a first refresh covers at most this many steps
// Keeps a level without cells from asking for a zero-sized buffer, which could not be bound.
constexpr std::uint64_t kMinBufferBytes = 16;

// ⌈x⌉ as a step count: negative and NaN give 0, too large the largest count.
std::uint64_t ceil_steps(double x) {
    if (!(x > 0.0)) return 0;
    const double up = std::ceil(x);
    // The literal is 2^64, the first double past the range; converting it or anything larger to a
    // 64-bit integer is undefined.
    if (up >= 18446744073709551616.0) return kMaxU64;
    return static_cast<std::uint64_t>(up);
}

float step_weight(std::uint64_t steps, std::uint64_t total) {
    // The total must not be 0. Callers add the covered steps, at least 1, to the total first.
    return static_cast<float>(steps) / static_cast<float>(total);
}

std::uint64_t level_cells(const ModelLevelView& level) {
    // Widening the first factor makes the whole product 64-bit, so a large level does not wrap at
    // 2^32.
    return std::uint64_t{level.dims.nx} * level.dims.ny * level.dims.nz;
}

gpu::Buffer mean_buffer(const gpu::Device& device, const char* label, std::uint64_t bytes, std::uint32_t usage) {
    return device.create_buffer({label, std::max(bytes, kMinBufferBytes), usage});
}

MeanFieldBuffers make_mean_fields(const gpu::Device& device, const ModelViews& views) {
    using gpu::BufferUsage::COPY_DST;
    using gpu::BufferUsage::COPY_SRC;
    using gpu::BufferUsage::STORAGE;
    using gpu::BufferUsage::UNIFORM;
    MeanFieldBuffers out;
    // A copy of the level descriptions whose field buffers are replaced below; the caller's views
    // keep pointing at the live fields.
    out.views = views;
    out.created_at = std::chrono::steady_clock::now();
    const gpu::ShaderModule module = device.create_shader_module({"Early Mean accumulation", std::string(kEarlyMeanText)});
    gpu::ComputePipelineDescriptor d;
    d.label = "Early Mean";
    d.module = module;
    d.entry_point = "accumulate";
    d.cache = gpu::pipeline_cache_for_device(device);
    out.pipeline = device.create_compute_pipeline(d);
    out.weights = device.create_buffer({"Early Mean weights", 16, UNIFORM | COPY_DST});
    constexpr std::uint32_t kLevelUsage = STORAGE | COPY_SRC | COPY_DST;
    for (ModelLevelView& level : out.views.levels) {
        const std::uint64_t n = level_cells(level);
        const gpu::Buffer published = mean_buffer(device, "Early Mean published", n * kMeanPublishedBytes, kLevelUsage);
        // Both copies are the published field, so the view draws it whatever the step's parity.
        level.fields = {published, published};
        level.field_bytes = {n * kMeanPublishedBytes, n * kMeanPublishedBytes};
        out.levels.push_back({mean_buffer(device, "Early Mean accumulator", n * kMeanAccumulatorBytes, kLevelUsage),
                              mean_buffer(device, "Early Mean startup", n * kMeanStartupBytes, kLevelUsage), n});
    }
    return out;
}

// Writes the weights, then per level the baseline copy (when asked) and one accumulate pass.
void record_refresh(const MeanFieldBuffers& fields, const MeanRefresh& refresh, const char* group_label,
                    const gpu::Device& device, const gpu::Queue& queue, gpu::CommandEncoder& encoder,
                    const ModelViews& live, std::uint64_t b) {
    // Padded to four floats to fill the 16-byte uniform. A queue write takes effect before
    // commands submitted after it, so one state can have only one refresh per submission; a second
    // would give both passes the later weights.
    const std::array<float, 4> weights{refresh.weights.x, refresh.weights.y, 0.0f, 0.0f};
    queue.write_buffer(fields.weights, 0, std::span<const float>(weights));
    // The live run may have a different number of levels from the one the buffers were built for;
    // only levels present in both are touched.
    const std::size_t count = std::min(fields.levels.size(), live.levels.size());
    for (std::size_t j = 0; j < count; ++j) {
        const MeanLevel& level = fields.levels[j];
        if (level.cells == 0) continue;
        const gpu::Buffer& published = fields.views.levels[j].fields[0];
        // The copy is recorded ahead of this level's pass, so the baseline holds the field as
        // published by the refresh before.
        if (refresh.save_baseline)
            encoder.copy_buffer_to_buffer(published, 0, level.startup, 0, level.cells * kMeanPublishedBytes);
        // Built anew for each refresh because level 0's live buffer changes with the parity of b.
        const gpu::BindGroup group = device.create_bind_group(
            {group_label,
             fields.pipeline.get_bind_group_layout(0),
             {gpu::buffer_entry(0, live_field_of(live.levels[j], j, b)), gpu::buffer_entry(1, level.accumulator),
              gpu::buffer_entry(2, level.startup), gpu::buffer_entry(3, published),
              gpu::buffer_entry(4, fields.weights)}});
        const auto groups = mean_workgroups(level.cells);
        gpu::ComputePassEncoder pass = encoder.begin_compute_pass();
        pass.set_pipeline(fields.pipeline);
        pass.set_bind_group(0, group);
        pass.dispatch_workgroups(groups[0], groups[1]);
        pass.end();
    }
}

// Whether the warm-up thresholds or, after them, the interval call for a refresh at b.
bool early_refresh_due(EarlyMeanState& state, const EarlyMeanSchedule& schedule, std::uint64_t delta,
                       std::uint64_t b) {
    // After the warm-up the interval counts from the last refresh, whenever that happened. The
    // caller has already ruled out b at or before last_step, so the subtraction cannot wrap.
    if (state.threshold_index >= kEarlyMeanWarmupDone)
        return !state.updated || b - state.last_step >= schedule.interval;
    // Here 100 * delta would overflow, so the warm-up is declared over and one refresh is made.
    if (delta > kMaxU64 / 100) {
        state.threshold_index = kEarlyMeanWarmupDone;
        return true;
    }
    const std::uint64_t hundred = 100 * delta;
    bool passed = false;
    // Several thresholds passed in one frame make a single refresh. With a sampling start of 1000
    // and delta 35, 3500 passes the 1, 2 and 3 % marks, the index becomes 3 and the next refresh
    // comes at delta 40.
    while (state.threshold_index < kEarlyMeanWarmupDone &&
           hundred >= saturating_mul(schedule.sampling_start, kEarlyMeanThresholds[state.threshold_index])) {
        ++state.threshold_index;
        passed = true;
    }
    return passed;
}

}  // namespace

EarlyMeanSchedule early_mean_schedule(const EarlyMeanState& state, const ModelViews& views) {
    const std::size_t levels = views.levels.size();
    const auto finest = static_cast<std::int32_t>(levels == 0 ? 0 : levels - 1);
    // The floor avoids division by zero while there is no inflow; the step counts then become huge
    // instead. At speed 0.06 a coarse grid 200 cells long gives an offset of 3334, and 64 cells
    // per reference length give an interval of 107.
    const double s = std::max(views.lattice_inflow_velocity, 1e-9);
    EarlyMeanSchedule out;
    out.offset = ceil_steps(static_cast<double>(views.coarse_dims[0]) / s);
    out.interval = ceil_steps(0.1 * views.cells_per_reference_length / s);
    out.sampling_start = state.sampling_start.value_or(saturating_add(soft_start_ramp_steps(finest), out.offset));
    return out;
}

std::optional<MeanRefresh> next_early_mean_refresh(EarlyMeanState& state, const ModelViews& views, std::uint64_t b) {
    // Also guards the unsigned subtraction of start_step below.
    if (b <= state.start_step) return std::nullopt;
    // A paused run shows the same b frame after frame, and it must not be averaged in twice.
    if (state.updated && state.last_step >= b) return std::nullopt;
    const EarlyMeanSchedule schedule = early_mean_schedule(state, views);
    const std::uint64_t delta = b - state.start_step;
    if (!early_refresh_due(state, schedule, delta, b)) return std::nullopt;
    MeanRefresh refresh;
    // Without an earlier refresh there is no interval to measure, so the first is credited with at
    // most 32 steps even if b is far along.
    refresh.covered = state.updated ? b - state.last_step : std::min(b, kFirstRefreshSteps);
    // The baseline is the last warm-up mean shown, so sampling never starts at the first refresh.
    refresh.save_baseline = !state.sampling && delta >= schedule.offset && state.updated;
    // Set once and not cleared here, so the baseline is saved a single time.
    if (refresh.save_baseline) state.sampling = true;
    if (!state.sampling) {
        state.warmup_steps = saturating_add(state.warmup_steps, refresh.covered);
        // Weighting by steps gives a true running mean: 32 steps followed by a refresh covering 8
        // make the new sample count 8/40 = 0.2.
        refresh.weights = {step_weight(refresh.covered, state.warmup_steps), 0.0f};
    } else {
        state.sampled_steps = saturating_add(state.sampled_steps, refresh.covered);
        const std::uint64_t c = state.sampled_steps;
        // The baseline fades out as sampling catches up with the warm-up. With 4000 warm-up steps
        // and 1000 sampled, rest is 3000 and the baseline weighs 0.75; from 4000 sampled steps on
        // it weighs 0. The first sampled refresh has weight 1 in the mean, so the warm-up mean
        // drops out of the accumulator and lives on in the baseline.
        const std::uint64_t rest = state.warmup_steps > c ? state.warmup_steps - c : 0;
        refresh.weights = {step_weight(refresh.covered, c),
                           static_cast<float>(rest) / (static_cast<float>(rest) + static_cast<float>(c))};
    }
    state.updated = true;
    state.last_step = b;
    state.update_count += 1;
    return refresh;
}

std::optional<MeanRefresh> next_time_mean_refresh(TimeMeanState& state, std::uint64_t& previous_step,
                                                  const ModelViews& views, std::uint64_t b, double s_now) {
    const std::uint64_t since_previous = b > previous_step ? b - previous_step : 0;
    // Updated before the early returns, so the difference spans one frame even while no refresh is
    // due.
    previous_step = b;
    // The inflow has not crossed the coarse grid once yet.
    if (static_cast<double>(views.coarse_dims[0]) > static_cast<double>(b) * views.lattice_inflow_velocity)
        return std::nullopt;
    if (b < state.start_step) return std::nullopt;
    // At least 1, so that a tiny reference length cannot give an interval of zero.
    const std::uint64_t interval =
        std::max<std::uint64_t>(1, ceil_steps(0.1 * views.cells_per_reference_length / std::max(s_now, 1e-9)));
    MeanRefresh refresh;
    if (state.updated) {
        // The order matters: b at or before last_step is rejected before the unsigned subtraction.
        if (b <= state.last_step || b - state.last_step < interval) return std::nullopt;
        refresh.covered = b - state.last_step;
    } else {
        // The first sample stands for the steps since the previous frame, and for at least one,
        // which keeps the total that it is divided by above 0.
        refresh.covered = std::max<std::uint64_t>(since_previous, 1);
    }
    state.total_steps = saturating_add(state.total_steps, refresh.covered);
    refresh.weights = {step_weight(refresh.covered, state.total_steps), 0.0f};
    state.updated = true;
    state.last_step = b;
    state.update_count += 1;
    return refresh;
}

std::array<std::uint32_t, 2> mean_workgroups(std::uint64_t cells) {
    // Rounds up to whole rows: 20,000 cells need 2 rows, so 256 × 2 groups are dispatched.
    const std::uint64_t rows = (cells + kMeanCellsPerRow - 1) / kMeanCellsPerRow;
    return {kMeanGroupsX, static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, 0xffffffffu))};
}

const gpu::Buffer& live_field_of(const ModelLevelView& level, std::size_t j, std::uint64_t b) {
    // Returns a reference into the level, so the views must outlive its use.
    return level.fields[j == 0 ? b & 1 : 0];
}

EarlyMeanState early_mean_pipeline(const gpu::Device& device, std::uint64_t key, const ModelViews& views) {
    EarlyMeanState state;
    state.fields = make_mean_fields(device, views);
    state.key = key;
    return state;
}

TimeMeanState time_mean_pipeline(const gpu::Device& device, std::uint64_t key, const ModelViews& views) {
    TimeMeanState state;
    state.fields = make_mean_fields(device, views);
    state.key = key;
    return state;
}

void early_mean_update(EarlyMeanState& state, const gpu::Device& device, const gpu::Queue& queue,
                       gpu::CommandEncoder& encoder, const ModelViews& views, std::uint64_t b) {
    // From here on the state counts the refresh as done, so the recording must follow.
    const auto refresh = next_early_mean_refresh(state, views, b);
    if (refresh) record_refresh(state.fields, *refresh, "Early Mean level", device, queue, encoder, views, b);
}

void time_mean_update(TimeMeanState& state, std::uint64_t& previous_step, const gpu::Device& device,
                      const gpu::Queue& queue, gpu::CommandEncoder& encoder, const ModelViews& views, std::uint64_t b,
                      double s_now) {
    // Called even when nothing will be drawn from it, since it also moves previous_step on to b.
    const auto refresh = next_time_mean_refresh(state, previous_step, views, b, s_now);
    if (refresh) record_refresh(state.fields, *refresh, "Time mean level", device, queue, encoder, views, b);
}

}  // namespace kestrum
