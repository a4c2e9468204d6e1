/*
 * Prepares the moving walls of a run in grid units. Wheels are filtered and scaled to coarse cells
 * on their own, while moving parts are snapshotted once and walked level by level, with the scale
 * doubling at each level. The window transform uses the same wall-velocity model and setup as
 * those tables, for a single level. Placement errors travel back as text.
 */
#include "precise/precise_moving_walls.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "amr/d3q19_model_amr_gpu_moving.hpp"
#include "core/console_output.hpp"
#include "core/shared_state.hpp"
#include "moving/wall_velocity.hpp"

namespace kestrum {

std::vector<PreciseWheelRecord> precise_wheel_records(const PhysicalSettings& settings, const PhysicalSetup& setup) {
    std::vector<PreciseWheelRecord> records;
    if (settings.run.tunnel.floor != FloorKind::moving) return records;
    for (const RunWheel& wheel : settings.run.wheels) {
        const auto& axis = wheel.axis;
        const double length_squared = axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2];
        const double length = std::sqrt(length_squared);
        std::array<double, 3> unit = axis;
        // A zero axis is left as it is, which avoids dividing by zero; its z of 0 then fails the
        // test below.
        if (length_squared > 0.0) unit = {axis[0] / length, axis[1] / length, axis[2] / length};
        // Axis {0, 1, 1} has a normalised z of about 0.71 and stays; {2, 0, 1} has about 0.45 and
        // is dropped. The negated comparison also drops a z that is NaN.
        if (!(std::abs(unit[2]) >= 0.5)) continue;
        PreciseWheelRecord record;
        // model_position is added after the division by dx, so it counts in cells: centre 1.0, dx
        // 0.02 and position 40 give 90.
        for (std::size_t k = 0; k < 3; ++k) record.centre[k] = wheel.centre[k] / setup.dx + setup.model_position[k];
        record.axis = unit;
        record.radius = wheel.radius / setup.dx;
        record.half_width = wheel.width / setup.dx;
        records.push_back(record);
    }
    return records;
}

// Origins and parts are owned by the walk, but settings and setup are kept as references and must
// outlive it.
PartWallVelocityWalk::PartWallVelocityWalk(std::vector<std::array<double, 3>> level_origins,
                                           const PhysicalSettings& settings, const PhysicalSetup& setup,
                                           std::vector<MovingPart> parts)
    : origins_(std::move(level_origins)), settings_(settings), setup_(setup), parts_(std::move(parts)) {}

std::optional<std::expected<WallVelocityTable, std::string>> PartWallVelocityWalk::next() {
    if (failed_ || level_ >= origins_.size()) return std::nullopt;
    const std::uint32_t scale = std::uint32_t{1} << level_;
    auto table = build_wall_velocity_table(run_wall_velocity_model(settings_.run), run_wall_velocity_setup(setup_),
                                           origins_[level_], scale, parts_);
    ++level_;
    // The failing table is still returned, so the caller sees the error once; the next call then
    // gives none.
    failed_ = !table.has_value();
    return table;
}

std::expected<PreciseVoxelHandover, std::string> attach_window_transform(GpuPoseState window,
                                                                         const PhysicalSettings& settings,
                                                                         const PhysicalSetup& setup,
                                                                         const std::array<double, 3>& level_origin,
                                                                         std::uint32_t level) {
    auto transform = prepare_wall_velocity_inputs(run_wall_velocity_model(settings.run),
                                                  run_wall_velocity_setup(setup), level_origin, 1u << level);
    // Leaves before the window is moved into the handover, so no handover exists without a
    // transform.
    if (!transform) return std::unexpected(transform.error());
    PreciseVoxelHandover handover;
    handover.window = std::move(window);
    handover.transform = *transform;
    return handover;
}

std::expected<std::vector<PreciseWallVelocityTable>, std::string> precise_moving_parts(
    const PhysicalSettings& settings, const PhysicalSetup& setup, std::span<const std::array<double, 3>> level_origins) {
    std::vector<MovingPart> parts = moving_parts_snapshot();
    std::vector<PreciseWallVelocityTable> tables;
    if (parts.empty()) return tables;
    // The count has to be read before parts is moved into the walk.
    print_text(fmt::format("Moving parts: {} with wall velocity (Precise)\n", parts.size()));
    PartWallVelocityWalk walk({level_origins.begin(), level_origins.end()}, settings, setup, std::move(parts));
    // The outer optional ends the loop after the last level, the inner expected carries a failure.
    // On an error the tables gathered so far are discarded, so the caller gets one table per level
    // or none.
    while (auto table = walk.next()) {
        if (!*table) return std::unexpected(table->error());
        tables.push_back(**table);
    }
    return tables;
}

}  // namespace kestrum
