#include "app/link/animation_playback.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/saturating_cast.hpp"

namespace kestrum {

namespace {

// ⌈value⌉ as an unsigned count: 0 for negative or not-a-number values, the largest count
// above its range.
std::uint64_t ceil_to_u64(double value) { return truncate_to_u64(std::ceil(value)); }

}  // namespace

std::expected<double, std::string> coarse_step_seconds(double lattice_speed, double coarse_cell_mm,
                                                       double speed_kmh) {
    const double dt = lattice_speed * (coarse_cell_mm / 1000.0) / (speed_kmh / 3.6);
    if (!std::isfinite(dt) || !(dt > 0.0)) return std::unexpected(std::string("Animation: the time step of this run is unknown."));
    return dt;
}

double finest_cell_metres(double coarse_cell_mm, std::uint64_t level_count) {
    const std::uint64_t halvings = std::min<std::uint64_t>(level_count > 0 ? level_count - 1 : 0, 16);
    return (coarse_cell_mm / 1000.0) / std::ldexp(1.0, static_cast<int>(halvings));
}

FrameSubdivision subdivide_frame(double largest_step_m, double finest_cell_m, double steps_per_frame) {
    FrameSubdivision out;
    out.half_cells = ceil_to_u64(largest_step_m / (0.5 * finest_cell_m));
    out.step_spans = std::max<std::uint64_t>(1, truncate_to_u64(steps_per_frame * 0.03125));
    out.positions = out.half_cells == 0 ? 1 : std::min({out.half_cells, out.step_spans, kMaxPositionsPerFrame});
    return out;
}

RestFrames rest_frames_before_motion(std::uint64_t ramp_steps, std::uint64_t current_step, double steps_per_frame) {
    if (!(steps_per_frame > 0.0)) return {};
    const double remaining = ramp_steps > current_step ? static_cast<double>(ramp_steps - current_step) : 0.0;
    const std::uint64_t needed = ceil_to_u64(remaining / steps_per_frame);
    return {needed, std::min(needed, kMaxRestFrames)};
}

std::string rest_frames_line(std::uint64_t ramp_steps, std::uint64_t frames_added) {
    return fmt::format("Animation: from air at rest, the wind rises over {} coarse steps ({} frame(s) in the first position)\n",
                       ramp_steps, frames_added);
}

std::string subdivision_line(std::uint64_t positions_per_frame, double largest_step_m, double finest_cell_m) {
    return fmt::format("Animation: {} position(s) per Blender frame (largest step {:.1f} mm, finest cell {:.1f} mm)\n",
                       positions_per_frame, largest_step_m * 1000.0, finest_cell_m * 1000.0);
}

std::string playback_start_line(std::uint64_t current_step, double steps_per_position, double step_seconds) {
    return fmt::format("Animation: playback from step {} · {:.1f} coarse steps per frame (dt {:.3f} s)\n", current_step,
                       steps_per_position, step_seconds);
}

std::uint64_t round_up_to_even(std::uint64_t step) {
    if (step % 2 == 0) return step;
    return step == std::numeric_limits<std::uint64_t>::max() ? step - 1 : step + 1;
}

std::uint64_t playback_start_step(std::uint64_t current_step, std::uint64_t steps_in_flight) {
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t total = steps_in_flight > top - current_step ? top : current_step + steps_in_flight;
    return round_up_to_even(total);
}

std::uint64_t position_stride(double build_seconds, double position_seconds, std::uint64_t positions_per_frame) {
    const std::uint64_t k = ceil_to_u64(1.1 * build_seconds / position_seconds);
    if (k == 0) return 1;
    return std::min(k, std::max<std::uint64_t>(positions_per_frame, 1));
}

std::string stride_line(double build_seconds, double position_seconds, std::uint64_t stride) {
    return fmt::format("Animation: build {:.0f} ms, a position runs {:.0f} ms -> every {} position(s)\n",
                       build_seconds * 1000.0, position_seconds * 1000.0, stride);
}

std::uint64_t position_to_request(std::uint64_t next_position, std::uint64_t stride, std::uint64_t position_count) {
    const std::uint64_t last = position_count > 0 ? position_count - 1 : 0;
    const std::uint64_t ahead = stride > 0 ? stride - 1 : 0;
    return next_position > last || ahead > last - next_position ? last : next_position + ahead;
}

}  // namespace kestrum
