#pragma once
// Early Mean: a running mean of the solver's packed field, kept per level on the GPU, that
// the view can draw instead of the instantaneous flow. The early mean follows a schedule tied
// to the run's start-up ramp and fades from its warm-up mean into the mean it samples after
// the warm-up; the plain time mean is a step-weighted running mean of the same buffers.
// The frame owns both states and records their work into its own encoder.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "amr/model_advance.hpp"
#include "gpu/gpu.hpp"

namespace kestrum {

// Bytes per cell of the three level buffers: the drawn field, the mean, the baseline.
inline constexpr std::uint64_t kMeanPublishedBytes = 8;
inline constexpr std::uint64_t kMeanAccumulatorBytes = 16;
inline constexpr std::uint64_t kMeanStartupBytes = 8;
// Warm-up refreshes: at these percentages of the sampling start.
inline constexpr std::array<std::uint32_t, 34> kEarlyMeanThresholds{
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 12, 14, 16, 18, 20, 22, 24,
    26, 28, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75, 80, 85, 90, 95, 100};
inline constexpr std::uint32_t kEarlyMeanWarmupDone = 34;
// The accumulate kernel's grid: 256 workgroups of 64 along x cover 16,384 cells a row.
inline constexpr std::uint32_t kMeanGroupsX = 256;
inline constexpr std::uint64_t kMeanCellsPerRow = 16384;

// One level's buffers; its "Early Mean published" buffer is the level's field in `views`.
struct MeanLevel {
    gpu::Buffer accumulator;  // "Early Mean accumulator", four f32 a cell
    gpu::Buffer startup;      // "Early Mean startup", packed like the field
    std::uint64_t cells = 0;
};

// What early_mean_pipeline builds: the running model's level views with each level's field
// copies replaced by its published buffer, the per-level buffers, the pipeline and the
// 16-byte "Early Mean weights" uniform.
struct MeanFieldBuffers {
    ModelViews views;
    std::vector<MeanLevel> levels;
    std::chrono::steady_clock::time_point created_at{};
    gpu::ComputePipeline pipeline;  // "Early Mean"
    gpu::Buffer weights;
};

struct EarlyMeanState {
    bool updated = false;
    std::uint64_t last_step = 0;
    std::optional<std::uint64_t> sampling_start{};  // replaces the computed sampling start
    MeanFieldBuffers fields;
    std::uint64_t key = 0;
    std::uint32_t threshold_index = 0;  // the next warm-up threshold, 34 once all are passed
    std::uint64_t warmup_steps = 0;     // B
    std::uint64_t sampled_steps = 0;    // C
    std::uint64_t start_step = 0;       // d
    bool sampling = false;
    std::uint64_t update_count = 0;  // refreshes so far; the screenshot waits for 40
};

struct TimeMeanState {
    MeanFieldBuffers fields;
    bool updated = false;
    std::uint64_t last_step = 0;
    std::uint64_t key = 0;
    std::uint64_t total_steps = 0;  // T
    std::uint64_t start_step = 0;
    std::uint64_t update_count = 0;
};

// The weights uniform: x the new sample's weight in the mean, y the baseline's in the drawn field.
struct MeanWeights {
    float x = 1.0f;
    float y = 0.0f;
    friend bool operator==(const MeanWeights&, const MeanWeights&) = default;
};

// One refresh: the steps it covers, its weights, and whether the baseline is saved first.
struct MeanRefresh {
    std::uint64_t covered = 0;
    MeanWeights weights{};
    bool save_baseline = false;
    friend bool operator==(const MeanRefresh&, const MeanRefresh&) = default;
};

// The early mean's schedule values for a level set: f (coarse steps for the inflow to cross
// the coarse grid), c (steps to travel a tenth of the reference length) and the sampling
// start h (the soft start's ramp plus f, unless the state sets its own).
struct EarlyMeanSchedule {
    std::uint64_t offset = 0;    // f
    std::uint64_t interval = 0;  // c
    std::uint64_t sampling_start = 0;  // h
};
EarlyMeanSchedule early_mean_schedule(const EarlyMeanState& state, const ModelViews& views);

// The refresh due at coarse step b, if any, with the state's counters advanced past it.
std::optional<MeanRefresh> next_early_mean_refresh(EarlyMeanState& state, const ModelViews& views, std::uint64_t b);

// The time mean's refresh due at step b (previous_step is the step of the frame before and is
// set to b); s_now is the current lattice inflow speed that sets the interval.
std::optional<MeanRefresh> next_time_mean_refresh(TimeMeanState& state, std::uint64_t& previous_step,
                                                  const ModelViews& views, std::uint64_t b, double s_now);

// Workgroups of one level's pass: 256 × ⌈n / 16384⌉.
std::array<std::uint32_t, 2> mean_workgroups(std::uint64_t cells);

// The live field buffer of level j at coarse step b: level 0 alternates with b, a finer level
// (2^j steps a coarse step) is back in its first buffer at every coarse step.
const gpu::Buffer& live_field_of(const ModelLevelView& level, std::size_t j, std::uint64_t b);

// Builds the buffers, module and pipeline for the level views (errors go to the device's
// error scopes).
EarlyMeanState early_mean_pipeline(const gpu::Device& device, std::uint64_t key, const ModelViews& views);
TimeMeanState time_mean_pipeline(const gpu::Device& device, std::uint64_t key, const ModelViews& views);

// Advances the early mean at step b: writes the weights and records the baseline copies and
// one pass per level into the encoder when a refresh is due.
void early_mean_update(EarlyMeanState& state, const gpu::Device& device, const gpu::Queue& queue,
                       gpu::CommandEncoder& encoder, const ModelViews& views, std::uint64_t b);

void time_mean_update(TimeMeanState& state, std::uint64_t& previous_step, const gpu::Device& device,
                      const gpu::Queue& queue, gpu::CommandEncoder& encoder, const ModelViews& views, std::uint64_t b,
                      double s_now);

}  // namespace kestrum
