#pragma once
// The batch step of a multi-level model: the per-batch uniforms from the inflow ramp, the
// coarse steps recorded through a pass sink into budgeted submissions, packed fields for
// the window on chosen steps, the Mid turbulence passes, and at the batch's end the object
// impulse and flow statistics read back. The rules of a batch are exposed for tests.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "amr/d3q19_model_amr_gpu_levels.hpp"
#include "core/elapsed.hpp"
#include "gpu/gpu.hpp"
#include "lbm/d3q19_model_gpu.hpp"
#include "lbm/sa_gpu.hpp"
#include "lbm/wall_kinematics.hpp"

namespace kestrum {

struct AmrModel;

// Advances the model by n coarse steps; n = 0 only rewrites the per-batch uniforms. An error
// ends the batch at once; coarse steps already done stay done.
std::expected<void, std::string> amr_step_batch(AmrModel& model, std::uint32_t n);

// ---- uniforms ----------------------------------------------------------------------------------

// The level's two FlowConfig records, parity 0 first.
std::array<FlowConfig, 2> level_flow_configs(const std::array<std::uint32_t, 3>& dims, std::uint32_t flags, float tau,
                                             float inflow_speed, float sponge_width);
void write_level_flow_configs(const gpu::Queue& queue, const AmrLevel& level, std::uint32_t flags, float tau,
                              float inflow_speed, float sponge_width);

// The records into the wheels buffer and the Mid base block into its buffer; nothing for a
// level without wheels.
void write_level_wheels(const gpu::Queue& queue, const gpu::Buffer& wheels, const gpu::Buffer& mid_base_wheels,
                        std::span<const ModelWheel> records);

// ---- window field output -----------------------------------------------------------------------

// Coarse steps between output steps: none for Mid or under KESTRUM_FIELD_TEST_US, else
// enough for the solver's share of the frame time.
std::uint64_t output_step_interval(bool is_mid, bool field_test_set, double solver_share);

// KESTRUM_FIELD_TEST_US when it parses as unsigned microseconds, else the window's field
// interval when nonzero, else none.
std::optional<std::chrono::microseconds> field_test_interval();
std::optional<std::chrono::microseconds> field_test_interval_from(std::optional<std::string_view> setting,
                                                                  std::uint64_t window_interval_us);

struct OutputStepInputs {
    std::uint32_t l = 0;  // coarse step within the batch
    std::uint32_t n = 0;  // coarse steps of the batch
    bool has_batch_check = false;
    std::uint64_t step_counter = 0;
    std::uint64_t last_output_step = 0;
    std::optional<MonotonicInstant> last_output_time;
    std::uint64_t step_interval = 0;
    std::optional<std::chrono::microseconds> time_interval;
    MonotonicInstant now{};
};
bool is_output_step(const OutputStepInputs& in);

// The last two coarse steps of a batch write fields: the bit goes on before step 0 of a
// batch of one or two coarse steps and before step n - 2 of a longer one.
bool sets_near_end_fields(std::uint32_t l, std::uint32_t n, bool has_batch_check);

// ---- submissions -------------------------------------------------------------------------------

// "{}: coarse step submitted in {} pieces (V1 chunk {} M updates)" for the model's first
// split coarse step; none otherwise.
std::optional<std::string> split_step_message(std::string_view name, std::uint32_t pieces,
                                              std::uint32_t split_steps_before, std::uint64_t budget);

// Level L must take 2^L steps in one coarse step.
std::expected<void, std::string> check_sub_step_counts(std::string_view name, std::span<const std::uint64_t> sub_steps);

// ---- impulses ----------------------------------------------------------------------------------

// The impulse of a level's last two steps of a coarse step, in its own lattice units.
struct LevelImpulse {
    std::array<double, 3> slot0{};
    std::array<double, 3> slot1{};
};

// Level 0's slot 0 plus, per finer level L, 0.5 · 0.25^L of both its slots.
std::array<double, 3> combine_level_impulses(std::span<const LevelImpulse> levels);

// The impulse records (16 bytes a cell) of the cells not covered by a finer level.
std::expected<std::array<double, 3>, std::string> sum_object_impulse(std::span<const std::byte> bytes,
                                                                     std::uint64_t cells,
                                                                     std::span<const std::uint32_t> covered);

// ---- Mid turbulence ----------------------------------------------------------------------------

// Every run interval: the SA passes on the field buffer the finest level's next step reads,
// then the eddy viscosity copied to the Mid kernels. With `finest_field` (reference-check
// mode) the CPU copy is checked as well.
std::expected<void, std::string> run_mid_sa_after_step(const gpu::Device& device, const gpu::Queue& queue,
                                                       SaGpuState& sa, std::uint64_t finest_steps,
                                                       const gpu::Buffer& eddy_target,
                                                       std::optional<std::span<const PackedField>> finest_field);

// The Mid turbulence step of a reference-checked coarse step: it needs the finest level's
// fields as they were before its last CPU step ("Mid SA: missing finest field").
std::expected<void, std::string> checked_mid_sa_step(AmrModel& model,
                                                     std::optional<std::span<const PackedField>> finest_field);

}  // namespace kestrum
