#pragma once
// The batch step of a single-grid Fast or Mid model: n time steps on the GPU, grouped into
// submissions of about the budget's cell updates, each step with its 32-byte FlowConfig
// and the passes of the model's kernel family; at the batch end the force on the object
// and the flow statistics are read back. The pure rules of a batch (flag bits, submission
// size, which steps submit, the pass profile) are exposed for the solver and for tests.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lbm/d3q19_flow_gpu.hpp"
#include "lbm/d3q19_model_gpu.hpp"
#include "lbm/wall_kinematics.hpp"

namespace kestrum {

struct D3q19Model;

// Advances the model by `steps` time steps. On an error the failing step's counter
// increment and flags are not applied; work already submitted stays submitted.
std::expected<void, std::string> step_uniform_model(D3q19Model& model, std::uint32_t steps);

// ---- the rules of one batch ------------------------------------------------------------------

// Which passes a model records, from the pipelines it holds.
enum class KernelFamily { FastLean, MidBase, Plain };

// What the batch's FlowConfig records read of the model; fixed for the whole batch.
struct FlowConfigView {
    GridDims dims;
    std::uint64_t start_step = 0;  // the model's step counter at the start of the batch
    std::uint32_t steps = 1;       // n
    KernelFamily family = KernelFamily::Plain;
    bool mid = false;
    bool symmetry = false;
    // The model's floor byte: a FloorKind value, or 4, a moving floor that also sets the
    // symmetry bit. No builder makes a model of kind 4 today.
    std::uint8_t floor_kind = 0;
    bool closed_tunnel = false;
    bool cpu_check = false;
    bool mid_base_prev = false;       // the Mid base family has its mid_base_prev pass
    std::uint32_t fixed_flags = 0;    // bits 32 and 64 of the model
    double tau = 0.0;
    float inflow_speed = 0.0f;        // the batch's soft-start value
    std::uint32_t sponge_width = 0;   // cells
    bool sa = false;                  // the model has the SA state
    std::uint32_t sa_steps_since_update = 0;
    std::uint32_t sa_interval = 1;
};

// The FlowConfig of step k of the batch.
FlowConfig step_flow_config(const FlowConfigView& view, std::uint32_t k);

// The view of a model at the start of a batch of `steps` steps at the given inflow speed.
FlowConfigView flow_config_view(const D3q19Model& model, std::uint32_t steps, float inflow_speed);

// Cell updates a submission may hold: from the submission time budget (microseconds) and
// the throughput average (cell updates per microsecond); without a budget a fixed count
// per mode.
std::uint64_t submission_cell_budget(std::uint64_t budget_us, double throughput, bool mid);

// Steps per submission: at least 1.
std::uint32_t steps_per_submission(std::uint64_t cell_budget, std::uint64_t cells);

// Whether step k of n closes a submission: the first and the last step, every step in
// per-step mode, and every S-th step.
bool submits_after_step(std::uint32_t k, std::uint32_t steps, std::uint32_t per_submission, bool per_step);

// Passes the profiler times in a step, two timestamps each.
inline constexpr std::uint32_t kProfiledPasses = 4;
inline constexpr std::uint32_t kProfileTimestampsPerStep = 2 * kProfiledPasses;

// Steps the pass profiler records: the first min(n, 512), within a query set of 4,096.
inline constexpr std::uint32_t kMaxProfiledSteps = 4096 / kProfileTimestampsPerStep;
std::uint32_t profiled_step_count(std::uint32_t steps);

// Slot names of the profile line by family; an empty name is a slot the family leaves unused.
std::array<std::string_view, kProfiledPasses> pass_profile_slot_names(KernelFamily family);

// The profile line from kProfileTimestampsPerStep timestamps per profiled step (ticks; period in nanoseconds per
// tick): "Pass profile ({} steps, mean of the last {}): ...; sum {:.3} ms per step". The
// first ⌊steps/10⌋ steps are left out of the means.
std::string pass_profile_line(KernelFamily family, std::span<const std::uint64_t> timestamps,
                              std::uint32_t profiled_steps, double period_ns);

// "GPU BATCH {:.3} ms" from the two batch timestamps.
std::string batch_time_line(std::uint64_t t0, std::uint64_t t1, double period_ns);

// ---- what the batch end reads back -------------------------------------------------------------

// Folds the batch check's per-workgroup records (min density, max density, largest speed,
// non-finite count; four floats each) into the statistics. A record whose count has any
// bit but the sign set fails with "GPU mode: non-finite population or field".
std::expected<void, std::string> add_batch_check_partials(FlowStats& stats, std::span<const std::byte> partials);

// The sum of `count` impulse records of 16 bytes (x, y, z, w; w unread), in 64-bit floats.
// A non-finite component fails with "GPU mode: non-finite object impulse at cell {}".
std::expected<std::array<double, 3>, std::string> sum_impulse_records(std::span<const std::byte> records,
                                                                       std::uint64_t count);

}  // namespace kestrum
