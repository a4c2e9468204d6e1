/*
 * Computes the inlet speed of a start-up ramp along a smoothstep curve and chooses how many steps
 * the ramp lasts. A ramp starts near rest or already finished, and a changed target replaces it
 * with one that begins at the speed just reached. The done flag does not follow the step by
 * itself, so the refresh has to run as steps advance, before code that reads the flag. The
 * schedule applies the same curve to a list of batches without a ramp object.
 */
#include "lbm/soft_start.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "platform/environment.hpp"

namespace kestrum {

namespace {

constexpr double kDefaultRampSteps = 1600.0;
constexpr double kRampStartFraction = 0.001;
// Steps from 2^53 on can no longer be told apart as 64-bit floats.
constexpr std::uint64_t kExactStepLimit = std::uint64_t{1} << 53;

// The curve is flat at both ends. Callers keep e within 0 and 1, because outside that range the
// cubic turns back instead of holding the end values.
double smoothstep_between(double from, double to, double e) {
    return (3.0 - 2.0 * e) * ((to - from) * e * e) + from;
}

std::uint64_t saturating_u64(double value) {
    // Written as a negation so that NaN also gives 0.
    if (!(value > 0.0)) return 0;
    // The bound is 2^64, from which on the cast below would be undefined.
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

}  // namespace

std::string_view message(SoftStartError error) {
    switch (error) {
        case SoftStartError::InvalidSpeed:
            return "soft-start requires a positive finite target and finite representable uniforms";
        case SoftStartError::InvalidBatch:
            return "soft-start requires nonempty positive batches within exact JavaScript step range";
    }
    return "soft-start error";
}

std::string_view debug_name(SoftStartError error) {
    switch (error) {
        case SoftStartError::InvalidSpeed: return "InvalidSpeed";
        case SoftStartError::InvalidBatch: return "InvalidBatch";
    }
    return "SoftStartError";
}

double soft_start_value(const SoftStart& ramp, std::uint64_t step) {
    const double n = static_cast<double>(std::max<std::uint64_t>(ramp.length, 1));
    // Both steps become doubles before the subtraction, so a step before the start gives a
    // negative e for the clamp, where an unsigned difference would wrap.
    const double e = (static_cast<double>(step) - static_cast<double>(ramp.start_step)) / n;
    return smoothstep_between(ramp.start_speed, ramp.target_speed, std::clamp(e, 0.0, 1.0));
}

std::uint64_t ramp_steps_for_factor(std::int32_t level, double factor) {
    // With factor 1, level 0 gives 1600 steps and level 3 gives 200; at level 12 the quotient 0.39
    // rounds to 0 and is raised to 1.
    const double r = factor * kDefaultRampSteps / std::pow(2.0, static_cast<double>(level));
    return std::max<std::uint64_t>(saturating_u64(std::round(r)), 1);
}

std::uint64_t soft_start_ramp_steps(std::int32_t level) {
    const std::uint64_t forced = ramp_steps_override.load(std::memory_order_relaxed);
    if (forced != 0) return forced;
    return ramp_steps_for_factor(level, read_ramp_x());
}

double ramp_factor_from_text(std::optional<std::string_view> text) {
    if (!text || text->empty()) return 1.0;
    std::string_view digits = *text;
    // from_chars takes no leading plus, the usual decimal syntax does.
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty() || digits.front() == '+' || digits.front() == '-') return 1.0;
    }
    double value = 0.0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The number must use up the whole text, so "2x" gives 1.0.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return 1.0;
    // from_chars also accepts "inf" and "nan", which are turned away here.
    if (!std::isfinite(value) || !(value > 0.0)) return 1.0;
    return value;
}

double read_ramp_x() {
    static std::once_flag once;
    static double factor = 1.0;
    std::call_once(once, [] {
        const std::optional<std::string> text_env = platform::env_value("KESTRUM_RAMP_X");
        const char* text = text_env ? text_env->c_str() : nullptr;
        factor = ramp_factor_from_text(text ? std::optional<std::string_view>(text) : std::nullopt);
    });
    return factor;
}

std::expected<std::vector<SoftStartEntry>, SoftStartError> soft_start_schedule(
    double target, std::span<const std::uint32_t> batches, std::uint64_t ramp_length) {
    if (batches.empty()) return std::unexpected(SoftStartError::InvalidBatch);
    const double e0 = kRampStartFraction * target;
    const double length = static_cast<double>(ramp_length);
    std::vector<SoftStartEntry> entries;
    entries.reserve(batches.size());
    std::uint64_t s = 0;
    for (const std::uint32_t b : batches) {
        if (b == 0) return std::unexpected(SoftStartError::InvalidBatch);
        if (!(std::isfinite(target) && target > 0.0)) return std::unexpected(SoftStartError::InvalidSpeed);
        // With a ramp length of 0 the first quotient is NaN; std::min then returns its first
        // argument, so even the first batch gets the target speed.
        const double f = std::min(1.0, static_cast<double>(s) / length);
        const double v = smoothstep_between(e0, target, f);
        const float speed = static_cast<float>(v);
        // Values up to 2^-150 would round to a float of zero.
        if (!std::isfinite(speed) || !(v > std::ldexp(1.0, -150))) {
            return std::unexpected(SoftStartError::InvalidSpeed);
        }
        // s is below 2^53 and b below 2^32, so the sum cannot wrap before the test.
        const std::uint64_t end = s + b;
        if (end >= kExactStepLimit) return std::unexpected(SoftStartError::InvalidBatch);
        // For target 10, ramp length 1600 and two batches of 800, the speeds are 0.01 and 5.005.
        entries.push_back(SoftStartEntry{s, speed, 0.0f, b});
        s = end;
    }
    return entries;
}

SoftStart soft_start_from_rest(double target_speed, std::uint64_t length) {
    return SoftStart{0, kRampStartFraction * target_speed, target_speed, length, false, true};
}

SoftStart soft_start_continued(double inflow_speed) {
    return SoftStart{0, inflow_speed, inflow_speed, 1, true, false};
}

void refresh_soft_start_done(SoftStart& ramp, std::uint64_t step) {
    const std::uint64_t elapsed = step > ramp.start_step ? step - ramp.start_step : 0;
    ramp.done = elapsed >= ramp.length;
}

void retarget_soft_start(SoftStart& ramp, std::uint64_t step, double target_speed,
                         std::uint64_t length_for_speed_changes) {
    // The negated comparison also ignores a NaN target.
    if (!(std::abs(target_speed - ramp.target_speed) >= 1e-9)) return;
    const double current = ramp.done ? ramp.target_speed : soft_start_value(ramp, step);
    ramp = SoftStart{step, current, target_speed, length_for_speed_changes, false, false};
}

std::optional<std::uint64_t> soft_start_slice_steps(const SoftStart& ramp) {
    if (!ramp.from_rest || ramp.done) return std::nullopt;
    // Rounds a sixteenth of the ramp up: 1600 steps give slices of 100, and 10 steps give slices
    // of 1.
    return std::max<std::uint64_t>(1, (ramp.length + 15) / 16);
}

}  // namespace kestrum
