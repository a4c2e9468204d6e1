#pragma once
// The inflow soft start: a run from air at rest raises the inlet speed from a thousandth of
// its target to the target along a smoothstep curve, so that the flow is never hit by the
// full wind in one step. Every solver uses these rules for the ramp, its length and the
// check of a run's batch plan.
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kestrum {

// The ramp of one running model; only the thread that steps the model touches it.
struct SoftStart {
    std::uint64_t start_step = 0;  // in steps of the coarsest level
    double start_speed = 0.0;
    double target_speed = 0.0;
    std::uint64_t length = 1;  // 0 counts as 1
    bool done = false;
    bool from_rest = false;  // the first ramp of a run from rest; cleared by a new target
};

// One batch of a checked schedule.
struct SoftStartEntry {
    std::uint64_t start_step = 0;
    float inflow_speed = 0.0f;
    float second_uniform = 0.0f;
    std::uint32_t batch_steps = 0;
};

enum class SoftStartError : std::uint8_t { InvalidSpeed, InvalidBatch };
std::string_view message(SoftStartError error);
std::string_view debug_name(SoftStartError error);

// Inflow speed of the ramp at a model step: the start speed before the start step, the
// target from start + length on.
double soft_start_value(const SoftStart& ramp, std::uint64_t step);

// Nonzero: every ramp length is this value, whatever the level and the factor. Written by
// the animation side, read by solver and window threads without a lock.
inline std::atomic<std::uint64_t> ramp_steps_override{0};

// The ramp length for a model whose finest level has index `level`: 1600 finest-level
// steps at the default factor, at least 1.
std::uint64_t soft_start_ramp_steps(std::int32_t level);
// The same rule for a given factor, without the override.
std::uint64_t ramp_steps_for_factor(std::int32_t level, double factor);

// The KESTRUM_RAMP_X factor, read from the environment once per process.
double read_ramp_x();
// The factor a KESTRUM_RAMP_X text gives: a positive finite number, else 1.0.
double ramp_factor_from_text(std::optional<std::string_view> text);

// One entry per batch with the ramp value at its first step; refuses a target or a batch
// plan that cannot be ramped.
std::expected<std::vector<SoftStartEntry>, SoftStartError> soft_start_schedule(
    double target, std::span<const std::uint32_t> batches, std::uint64_t ramp_length);

// The ramp of a model built for a run that starts from air at rest.
SoftStart soft_start_from_rest(double target_speed, std::uint64_t length);
// The ramp of a model that continues a running flow at the given inflow speed.
SoftStart soft_start_continued(double inflow_speed);
// Marks the ramp done once the step has reached its end; called at the start of a batch.
void refresh_soft_start_done(SoftStart& ramp, std::uint64_t step);
// A new wind speed restarts the ramp from the present value; changes below 1e-9 are ignored.
void retarget_soft_start(SoftStart& ramp, std::uint64_t step, double target_speed,
                         std::uint64_t length_for_speed_changes);
// Steps per call while the first ramp of a run from rest is running; none otherwise (the
// whole batch runs at once).
std::optional<std::uint64_t> soft_start_slice_steps(const SoftStart& ramp);

}  // namespace kestrum
