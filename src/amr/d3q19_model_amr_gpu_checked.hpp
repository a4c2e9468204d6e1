#pragma once
// The reference-checked twin of the level step: every level step is submitted on its own,
// read back whole and compared value by value with the same step computed on the CPU (the
// D3Q19 reference step and the CPU reference of the level transfers). A compared step hands
// its GPU values to the CPU mirror, so both sides start the next step from the same inputs.
// On a run's first coarse step the Mid filter scale of every level is checked as well.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "amr/d3q19_model_amr_gpu_batch.hpp"
#include "amr/d3q19_model_amr_gpu_kernels.hpp"
#include "amr/d3q19_model_amr_gpu_levels.hpp"
#include "amr/d3q19_model_amr_gpu_pairs.hpp"
#include "amr/fast_refinement.hpp"
#include "gpu/gpu.hpp"
#include "gpu/readback.hpp"
#include "lbm/d3q19.hpp"
#include "lbm/wall_kinematics.hpp"

namespace kestrum {

// Per-value tolerances (absolute single-precision differences).
inline constexpr float kCheckedFilterScaleTolerance = 0.000001f;
inline constexpr float kCheckedPopulationTolerance = 0.000008f;
inline constexpr float kCheckedFieldTolerance = 0.000031f;
inline constexpr float kCheckedImpulseTolerance = 0.00002f;

// What the level steps of one checked coarse step share; the batch builds it per coarse step
// and reads the statistics afterwards.
struct CheckedStepContext {
    // Work recorded since the last submission; the last collect and restrict passes stay here
    // for the batch to submit.
    std::optional<gpu::CommandEncoder> pending;
    gpu::Device device;
    gpu::Queue queue;
    const AmrTransferPipelines* pipelines = nullptr;
    std::span<const AmrLevel> levels;
    std::span<const AmrLevelPair> pairs;
    std::span<const LevelBuildRecord> records;
    std::span<const std::vector<gpu::ReadbackSegment>> readback;  // per level
    std::span<const std::vector<ModelWheel>> wheels;              // per level, at this step's inflow
    std::string name;                                             // "Fast AMR" or "Mid AMR"
    std::uint64_t coarse_step = 0;                                // coarse steps done before this one
    // The finest level's SA eddy viscosity (Mid with its turbulence model).
    std::optional<std::span<const std::uint32_t>> sa_eddy;
    // The finest level's fields before its CPU step, kept when the SA data is present.
    std::optional<std::vector<PackedField>> kept_finest_fields;
    float inflow_speed = 0.0f;
    std::uint8_t mode = 0;  // 0 Fast, 1 Mid

    std::uint64_t filter_scale_checks = 0;
    std::uint64_t filter_scale_cells = 0;
    float largest_filter_scale = 0.0f;
    float largest_population = 0.0f;
    float largest_field = 0.0f;
    float largest_impulse = 0.0f;
};

// Advances level L by one checked step and every finer level by two per step of its parent.
// `flows` and `step_counters` hold one entry per level, `references` one per pair; the first
// mismatch or failure is returned as its text.
std::expected<void, std::string> amr_step_level_checked(CheckedStepContext& context, std::uint32_t level,
                                                        std::span<FastLevelState> flows,
                                                        std::span<FastRefinementReference> references,
                                                        std::span<std::uint64_t> step_counters,
                                                        std::span<std::uint64_t> sub_steps,
                                                        std::span<LevelImpulse> impulses, bool ends_batch);

// ---- the comparisons, exposed for tests ---------------------------------------------------------

// The shortest decimal text that reads back as the same f32, never with an exponent
// (0.0000001, not 1e-07); "NaN", "inf" and "-inf" for the rest.
std::string shortest_f32_text(float value);

// A difference that is not finite or exceeds the tolerance.
bool beyond_tolerance(float difference, float tolerance);

// Every code slot, padding included; q = slot / stride.
std::expected<void, std::string> compare_population_codes(std::string_view prefix, std::span<const std::uint16_t> gpu,
                                                          std::span<const std::uint16_t> cpu, std::uint64_t stride,
                                                          float& largest);

// u_x, u_y, u_z and density − 1 of every cell.
std::expected<void, std::string> compare_packed_fields(std::string_view prefix, std::span<const PackedField> gpu,
                                                       std::span<const PackedField> cpu, float& largest);

// The bound on a total-impulse difference with m cells carrying impulse.
double impulse_total_bound(std::uint64_t cells_with_impulse);

// The impulses of the cells the level computes, then the totals per axis; returns the GPU
// totals.
std::expected<std::array<double, 3>, std::string> compare_level_impulses(std::string_view prefix,
                                                                         std::span<const Vec3f> gpu,
                                                                         std::span<const Vec3f> cpu,
                                                                         std::span<const std::uint32_t> covered,
                                                                         float& largest);

// The filter scale a Mid level's kernels use in cell (x, y, z): 2 next to the box faces
// falling to 1 at 25 cells from them; the floor and symmetry faces do not count. Off: 1.
struct FilterScaleLevel {
    std::array<std::uint32_t, 3> dims{};
    bool enabled = false;
    bool floor = false;
    bool symmetry = false;
};
float expected_filter_scale(const FilterScaleLevel& level, std::uint32_t x, std::uint32_t y, std::uint32_t z);

// The dumped filter scale (f32 a cell) against the expected one in every computed cell;
// returns the number of cells compared.
std::expected<std::uint64_t, std::string> compare_filter_scale(std::string_view prefix, const FilterScaleLevel& level,
                                                               std::span<const float> gpu,
                                                               std::span<const std::uint32_t> covered, float& largest);

}  // namespace kestrum
