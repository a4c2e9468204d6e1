/*
 * Turns the soft start's current speed into uniform blocks and uploads one per level. Each write
 * starts again from the level's unscaled template, so repeated writes do not compound the ratio. A
 * change of inflow retargets the ramp first and uploads only if the ramp really changed.
 */
#include "precise/precise_uniforms.hpp"

#include <algorithm>
#include <cmath>


namespace kestrum {
namespace {

// Multiplies in double and rounds to float once, at the end.
float scaled(float value, double ratio) { return static_cast<float>(static_cast<double>(value) * ratio); }

// Wheels whose spin the table holds: the count in wh[0].x, converted saturating, at most 8.
std::size_t scaled_wheels(const PreciseParams& params) {
    const double count = params.wh[0][0];
    // Written as a negation so that a NaN count also gives no wheels.
    if (!(count > 0.0)) return 0;
    return static_cast<std::size_t>(std::min(count, static_cast<double>(kPreciseWheelSlots)));
}

bool same_ramp(const SoftStart& a, const SoftStart& b) {
    return a.start_step == b.start_step && a.start_speed == b.start_speed && a.target_speed == b.target_speed &&
           a.length == b.length && a.done == b.done && a.from_rest == b.from_rest;
}

}  // namespace

PreciseParams precise_ramped_params(const PreciseParams& templ, double speed, double ratio) {
    PreciseParams params = templ;
    params.fluid[0] = static_cast<float>(speed);
    params.test[3] = scaled(templ.test[3], ratio);
    const std::size_t wheels = scaled_wheels(templ);
    for (std::size_t j = 0; j < wheels; ++j) {
        // Wheel j keeps its spin in row 2 + 2j: row 2 for wheel 0, row 16 for wheel 7.
        for (std::size_t a = 0; a < 3; ++a) params.wh[2 + 2 * j][a] = scaled(templ.wh[2 + 2 * j][a], ratio);
    }
    return params;
}

SoftStart precise_first_ramp(double inflow, std::size_t level_count) {
    // Zero levels is handled apart because the unsigned subtraction would wrap.
    const auto finest = static_cast<std::int32_t>(level_count == 0 ? 0 : level_count - 1);
    return soft_start_from_rest(inflow, soft_start_ramp_steps(finest));
}

void precise_write_uniforms(PreciseBase& base) {
    const double speed = soft_start_value(base.ramp, base.step_counter);
    // Without wind the floor and wheels stand still in the template already.
    const double ratio = base.inflow != 0.0 ? speed / base.inflow : 1.0;
    refresh_soft_start_done(base.ramp, base.step_counter);
    for (const PreciseLevelUniform& level : base.uniforms) {
        const auto bytes = precise_params_bytes(precise_ramped_params(level.params, speed, ratio));
        base.queue.write_buffer(level.buffer, 0, std::span<const std::byte>(bytes));
    }
}

void precise_set_inflow(PreciseBase& base, double x, std::uint64_t n) {
    const SoftStart before = base.ramp;
    retarget_soft_start(base.ramp, base.step_counter, x * base.inflow, n);
    if (same_ramp(before, base.ramp)) return;
    precise_write_uniforms(base);
}

}  // namespace kestrum
