// The Early Mean: its refresh schedule (warm-up thresholds, interval, sampling start and the
// weights of each refresh) and the plain time mean's, checked against hand-worked steps; and
// the "Early Mean accumulation" kernel on the software Vulkan device over synthetic levels,
// checked against a CPU mean of the same cells.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "app/view/early_mean.hpp"
#include "core/binary16.hpp"
#include "lbm/flow_handover.hpp"
#include "support/gpu_test_device.hpp"
#include "support/view_levels.hpp"

namespace kestrum::test {
namespace {

// A level set as the schedule reads it: one level of n cells along the flow.
ModelViews views_along(std::uint32_t n, double s, double reference_cells, std::size_t levels = 1) {
    ModelViews v;
    v.levels.resize(levels);
    v.coarse_dims = {n, 4, 4};
    v.lattice_inflow_velocity = s;
    v.cells_per_reference_length = reference_cells;
    return v;
}

std::optional<MeanRefresh> refresh(std::uint64_t covered, float x, float y = 0.0f, bool baseline = false) {
    return MeanRefresh{covered, {x, y}, baseline};
}

TEST(EarlyMeanSchedule, WaitsForTheFirstThresholdOfTheRampAndCrossing) {
    // N = 100, s = 0.06, ℓ = 20 on one level: f = ⌈1666.7⌉, h = 1600 + f, c = ⌈33.3⌉.
    const ModelViews v = views_along(100, 0.06, 20.0);
    EarlyMeanState state;
    const EarlyMeanSchedule schedule = early_mean_schedule(state, v);
    EXPECT_EQ(schedule.offset, 1667u);
    EXPECT_EQ(schedule.sampling_start, 3267u);
    EXPECT_EQ(schedule.interval, 34u);
    EXPECT_EQ(next_early_mean_refresh(state, v, 32), std::nullopt);  // 3200 < 3267
    EXPECT_EQ(next_early_mean_refresh(state, v, 33), refresh(32, 1.0f));
    EXPECT_EQ(state.warmup_steps, 32u);
    EXPECT_EQ(state.threshold_index, 1u);
}

TEST(EarlyMeanSchedule, StepsThroughTheThresholdsThenTheInterval) {
    // h = 100: threshold p is passed at step p. f = 8, c = 2 (N = 8, s = 1, ℓ = 20).
    const ModelViews v = views_along(8, 1.0, 20.0);
    EarlyMeanState state;
    state.sampling_start = 100;
    state.start_step = 0;
    struct Case {
        std::uint64_t b;
        std::optional<MeanRefresh> expected;
        std::uint32_t threshold_index;
    };
    const Case cases[] = {
        {0, std::nullopt, 0},                   // b ≤ d
        {1, refresh(1, 1.0f), 1},               // p = 1
        {1, std::nullopt, 1},                   // the same step again
        {2, refresh(1, 1.0f / 2.0f), 2},        // p = 2; B = 2
        {4, refresh(2, 2.0f / 4.0f), 4},        // p = 3 and 4 at once; B = 4
        {9, refresh(5, 1.0f, 0.0f, true), 9},   // p = 5 … 9; Δ ≥ f starts sampling: C = 5 ≥ B
        {9, std::nullopt, 9},
        {10, refresh(1, 1.0f / 6.0f), 10},      // p = 10; C = 6
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.b);
        EXPECT_EQ(next_early_mean_refresh(state, v, c.b), c.expected);
        EXPECT_EQ(state.threshold_index, c.threshold_index);
    }
    EXPECT_TRUE(state.sampling);
    EXPECT_EQ(state.update_count, 5u);
}

TEST(EarlyMeanSchedule, ASamplingStartOfZeroPassesEveryThresholdAtOnce) {
    const ModelViews v = views_along(8, 1.0, 20.0);  // f = 8, c = 2
    EarlyMeanState state;
    state.sampling_start = 0;
    // Δ ≥ f already, but sampling never starts at the very first refresh.
    EXPECT_EQ(next_early_mean_refresh(state, v, 50), refresh(32, 1.0f));
    EXPECT_EQ(state.threshold_index, kEarlyMeanWarmupDone);
    EXPECT_FALSE(state.sampling);
    EXPECT_EQ(next_early_mean_refresh(state, v, 51), std::nullopt);  // 1 < c
    // The first sampling refresh: C = v = 2, x = 1, y = (B − C) / B = 30 / 32.
    EXPECT_EQ(next_early_mean_refresh(state, v, 52), refresh(2, 1.0f, 30.0f / 32.0f, true));
    EXPECT_EQ(next_early_mean_refresh(state, v, 82), refresh(30, 30.0f / 32.0f, 0.0f));  // C = 32 = B
    EXPECT_EQ(next_early_mean_refresh(state, v, 86), refresh(4, 4.0f / 36.0f, 0.0f));   // C > B
}

TEST(EarlyMeanSchedule, AStepCountTooLargeForAHundredTimesEndsTheWarmUp) {
    const ModelViews v = views_along(100, 0.06, 20.0);
    EarlyMeanState state;
    state.start_step = 5;
    const std::uint64_t b = std::numeric_limits<std::uint64_t>::max() / 100 + 10;
    EXPECT_EQ(next_early_mean_refresh(state, v, b), refresh(32, 1.0f));
    EXPECT_EQ(state.threshold_index, kEarlyMeanWarmupDone);
}

TEST(TimeMeanSchedule, WaitsForTheCrossingAndTheStartThenKeepsTheInterval) {
    // N = 100 cells at s = 0.5: the inflow crosses at step 200. ℓ = 64 at s′ = 0.05: c′ = 128.
    const ModelViews v = views_along(100, 0.5, 64.0);
    TimeMeanState state;
    state.start_step = 210;
    std::uint64_t previous = 150;
    struct Case {
        std::uint64_t b;
        std::optional<MeanRefresh> expected;
    };
    const Case cases[] = {
        {199, std::nullopt},                       // 100 > 199 × 0.5
        {205, std::nullopt},                       // before the start step
        {215, refresh(10, 1.0f)},                  // v = b − previous frame's step
        {342, std::nullopt},                       // 127 < c′
        {343, refresh(128, 128.0f / 138.0f)},      // T = 138
        {343, std::nullopt},
        {600, refresh(257, 257.0f / 395.0f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.b);
        EXPECT_EQ(next_time_mean_refresh(state, previous, v, c.b, 0.05), c.expected);
        EXPECT_EQ(previous, c.b);
    }
    EXPECT_EQ(state.update_count, 3u);
    EXPECT_EQ(state.total_steps, 395u);
}

TEST(TimeMeanSchedule, AFirstSampleCoversAtLeastOneStep) {
    const ModelViews v = views_along(1, 1.0, 10.0);
    TimeMeanState state;
    std::uint64_t previous = 40;  // the step went back
    EXPECT_EQ(next_time_mean_refresh(state, previous, v, 30, 1.0), refresh(1, 1.0f));
}

TEST(EarlyMeanDispatch, CoversTheLevelInRowsOf16384Cells) {
    EXPECT_EQ(mean_workgroups(20000), (std::array<std::uint32_t, 2>{256, 2}));
    EXPECT_EQ(mean_workgroups(16384), (std::array<std::uint32_t, 2>{256, 1}));
    EXPECT_EQ(mean_workgroups(1), (std::array<std::uint32_t, 2>{256, 1}));
}

// ---- the kernel on the GPU ----

using Cell = std::array<float, 4>;

// Exactly representable as halves.
float half(float x) { return half_bits_to_float(float_to_half_bits(x)); }

Cell cell_value(float base, std::uint32_t i) {
    const float d = static_cast<float>(i % 64) / 256.0f;
    return {half(base + d), half(-base + d), half(0.5f * base - d), half(0.01f * base)};
}

std::vector<std::uint32_t> packed_cells(float base, std::uint32_t n) {
    std::vector<std::uint32_t> words;
    for (std::uint32_t i = 0; i < n; ++i) {
        const Cell c = cell_value(base, i);
        words.push_back(pack_half2(c[0], c[1]));
        words.push_back(pack_half2(c[2], c[3]));
    }
    return words;
}

gpu::Buffer storage_words(const TestGpu& g, const std::vector<std::uint32_t>& words) {
    gpu::Buffer b = g.device.create_buffer(
        {"live field", words.size() * 4, gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_DST | gpu::BufferUsage::COPY_SRC});
    g.queue.write_buffer(b, 0, std::span<const std::uint32_t>(words));
    return b;
}

std::vector<float> read_floats(const TestGpu& g, const gpu::Buffer& buffer, std::uint64_t bytes) {
    auto raw = resume_readback(g.device, g.queue, buffer, bytes);
    EXPECT_TRUE(raw.has_value());
    std::vector<float> out(bytes / 4);
    if (raw) std::memcpy(out.data(), raw->data(), bytes);
    return out;
}

std::vector<Cell> read_packed(const TestGpu& g, const gpu::Buffer& buffer, std::uint32_t n) {
    auto raw = resume_readback(g.device, g.queue, buffer, std::uint64_t{n} * 8);
    EXPECT_TRUE(raw.has_value());
    std::vector<Cell> out(n);
    if (!raw) return out;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint16_t h[4];
        std::memcpy(h, raw->data() + 8 * i, 8);
        for (int c = 0; c < 4; ++c) out[i][c] = half_bits_to_float(h[c]);
    }
    return out;
}

Cell mix(const Cell& a, const Cell& b, double t) {
    Cell out{};
    for (int c = 0; c < 4; ++c) out[c] = static_cast<float>(a[c] * (1.0 - t) + b[c] * t);
    return out;
}

class EarlyMeanGpu : public GpuTest {
protected:
    void run(EarlyMeanState& state, const ModelViews& live, std::uint64_t b) {
        gpu.device.push_error_scope(gpu::ErrorFilter::Validation);
        gpu::CommandEncoder encoder = gpu.device.create_command_encoder({});
        early_mean_update(state, gpu.device, gpu.queue, encoder, live, b);
        gpu.queue.submit(encoder.finish());
        const auto error = gpu.device.pop_error_scope();
        ASSERT_FALSE(error) << error->message;
    }
};

// Two levels: level 0's copies hold A0 and A1, level 1's first copy F and its second a field
// that must never be read. The weights of each refresh are worked by hand (sampling start 0,
// f = 8, c = 2, d = 0).
TEST_F(EarlyMeanGpu, FollowsTheStepWeightedMeanAndFadesFromTheWarmUpMean) {
    const GridDims d0{8, 4, 4}, d1{4, 4, 4};
    const std::uint32_t n0 = 128, n1 = 64;
    ModelViews live;
    live.coarse_dims = {8, 4, 4};
    live.lattice_inflow_velocity = 1.0;
    live.cells_per_reference_length = 20.0;
    ModelLevelView l0, l1;
    l0.fields = {storage_words(gpu, packed_cells(0.25f, n0)), storage_words(gpu, packed_cells(-0.5f, n0))};
    l1.fields = {storage_words(gpu, packed_cells(0.125f, n1)), storage_words(gpu, packed_cells(4.0f, n1))};
    l0.mask = storage_words(gpu, std::vector<std::uint32_t>(n0, 0));
    l1.mask = storage_words(gpu, std::vector<std::uint32_t>(n1, 0));
    l0.dims = d0;
    l1.dims = d1;
    l1.scale = 2;
    live.levels = {l0, l1};

    EarlyMeanState state = early_mean_pipeline(gpu.device, 7, live);
    state.sampling_start = 0;
    ASSERT_EQ(state.fields.levels.size(), 2u);
    EXPECT_EQ(state.fields.views.levels[0].fields[0].size(), n0 * 8);
    EXPECT_EQ(state.fields.levels[0].accumulator.size(), n0 * 16);

    // The CPU mean per refresh of level 0, in terms of A0 (even steps) and A1 (odd steps):
    // (b, mean weight of A1, published weight of the baseline, baseline's weight of A1).
    struct Step {
        std::uint64_t b;
        double mean_a1;       // the running mean = (1 − mean_a1) A0 + mean_a1 A1
        double baseline;      // y
        double baseline_a1;   // the baseline = (1 − baseline_a1) A0 + baseline_a1 A1
    };
    const Step steps[] = {
        {1, 1.0, 0.0, 0.0},                 // v = 1, x = 1: the live field (odd: A1)
        {6, 1.0 / 6.0, 0.0, 0.0},           // v = 5, B = 6: x = 5/6 of A0
        {8, 0.0, 4.0 / 6.0, 1.0 / 6.0},     // sampling: C = 2, x = 1, y = (6 − 2)/6
        {11, 3.0 / 5.0, 1.0 / 6.0, 1.0 / 6.0},  // v = 3, C = 5: x = 3/5 of A1, y = 1/6
        {14, 3.0 / 8.0, 0.0, 1.0 / 6.0},    // v = 3, C = 8 ≥ B: x = 3/8 of A0, y = 0
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.b);
        run(state, live, s.b);
        const auto published0 = read_packed(gpu, state.fields.views.levels[0].fields[0], n0);
        const auto mean0 = read_floats(gpu, state.fields.levels[0].accumulator, n0 * 16);
        const auto published1 = read_packed(gpu, state.fields.views.levels[1].fields[0], n1);
        for (std::uint32_t i = 0; i < n0; ++i) {
            const Cell a0 = cell_value(0.25f, i), a1 = cell_value(-0.5f, i);
            const Cell mean = mix(a0, a1, s.mean_a1);
            const Cell shown = mix(mean, mix(a0, a1, s.baseline_a1), s.baseline);
            for (int c = 0; c < 4; ++c) {
                ASSERT_NEAR(mean0[4 * i + c], mean[c], 1e-5) << "cell " << i << " component " << c;
                ASSERT_NEAR(published0[i][c], shown[c], 2e-3) << "cell " << i << " component " << c;
            }
        }
        // The finer level reads its first copy at every coarse step.
        for (std::uint32_t i = 0; i < n1; ++i)
            for (int c = 0; c < 4; ++c) ASSERT_NEAR(published1[i][c], cell_value(0.125f, i)[c], 1e-3) << i;
    }
}

// A level of 20,000 cells in two rows of workgroups over a live buffer with more cells than
// the level: invocations from 20,000 on must neither read past the level nor write.
TEST_F(EarlyMeanGpu, InvocationsPastTheLevelWriteNothing) {
    const std::uint32_t n = 20000, held = 32768;
    std::vector<std::uint32_t> words = packed_cells(0.25f, n);
    const std::vector<std::uint32_t> beyond = packed_cells(8.0f, held - n);
    words.insert(words.end(), beyond.begin(), beyond.end());
    ModelLevelView level;
    const gpu::Buffer field = storage_words(gpu, words);
    level.fields = {field, field};
    level.mask = storage_words(gpu, std::vector<std::uint32_t>(n, 0));
    level.dims = {100, 200, 1};
    ModelViews live;
    live.levels = {level};
    live.coarse_dims = {100, 200, 1};
    live.lattice_inflow_velocity = 0.1;
    live.cells_per_reference_length = 10.0;

    EarlyMeanState state = early_mean_pipeline(gpu.device, 1, live);
    run(state, live, 400);
    const auto shown = read_packed(gpu, state.fields.views.levels[0].fields[0], n);
    for (std::uint32_t i : {0u, 16383u, 16384u, 19999u})
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(shown[i][c], cell_value(0.25f, i)[c], 1e-3) << "cell " << i;
}

// The time mean over the same kernel: two samples of a field that changes from f₁ to f₂
// leave the step-weighted mean.
TEST_F(EarlyMeanGpu, TheTimeMeanWeighsItsSamplesByTheirSteps) {
    const std::uint32_t n = 64;
    ModelLevelView level;
    level.fields = {storage_words(gpu, packed_cells(0.25f, n)), storage_words(gpu, packed_cells(0.25f, n))};
    level.mask = storage_words(gpu, std::vector<std::uint32_t>(n, 0));
    level.dims = {4, 4, 4};
    ModelViews live;
    live.levels = {level};
    live.coarse_dims = {4, 4, 4};
    live.lattice_inflow_velocity = 1.0;
    live.cells_per_reference_length = 10.0;  // c′ = 1 at s′ = 1

    TimeMeanState state = time_mean_pipeline(gpu.device, 3, live);
    std::uint64_t previous = 0;
    const auto update = [&](std::uint64_t b) {
        gpu::CommandEncoder encoder = gpu.device.create_command_encoder({});
        time_mean_update(state, previous, gpu.device, gpu.queue, encoder, live, b, 1.0);
        gpu.queue.submit(encoder.finish());
    };
    update(10);  // v = 10, x = 1: f₁
    const std::vector<std::uint32_t> f2 = packed_cells(-1.0f, n);
    gpu.queue.write_buffer(level.fields[0], 0, std::span<const std::uint32_t>(f2));
    update(40);  // v = 30, T = 40: x = 3/4 of f₂
    const auto mean = read_floats(gpu, state.fields.levels[0].accumulator, n * 16);
    const auto shown = read_packed(gpu, state.fields.views.levels[0].fields[0], n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const Cell expected = mix(cell_value(0.25f, i), cell_value(-1.0f, i), 0.75);
        for (int c = 0; c < 4; ++c) {
            EXPECT_NEAR(mean[4 * i + c], expected[c], 1e-5) << i;
            EXPECT_NEAR(shown[i][c], expected[c], 2e-3) << i;
        }
    }
}

}  // namespace
}  // namespace kestrum::test
