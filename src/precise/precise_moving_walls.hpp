#pragma once
// The moving walls a Precise run hands its constructor: the rotating wheels on a moving floor
// in coarse cells, and one wall-velocity table of the moving parts per level.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/moving_parts.hpp"
#include "precise/physical_settings.hpp"
#include "precise/precise_run_build.hpp"
#include "precise/precise_run_description.hpp"

namespace kestrum {

// Wheels only on a moving floor, and of those only the ones whose axis runs mostly across the
// tunnel (|normalised axis z| >= 0.5); the others are left out without a message.
std::vector<PreciseWheelRecord> precise_wheel_records(const PhysicalSettings& settings, const PhysicalSetup& setup);

// Walks the levels of a run in order, giving each level's table of all moving parts at scale
// 2^L; the first failure ends the walk.
class PartWallVelocityWalk {
public:
    PartWallVelocityWalk(std::vector<std::array<double, 3>> level_origins, const PhysicalSettings& settings,
                         const PhysicalSetup& setup, std::vector<MovingPart> parts);
    // The next level's table, its failure text, or none past the last level (or a failure).
    std::optional<std::expected<WallVelocityTable, std::string>> next();

private:
    std::vector<std::array<double, 3>> origins_;
    std::size_t level_ = 0;
    const PhysicalSettings& settings_;
    const PhysicalSetup& setup_;
    std::vector<MovingPart> parts_;
    bool failed_ = false;
};

// The GPU-voxel window of the finest level (`level`, scale 2^level, origin in coarse cells)
// completed with that level's cell-to-model transform, which the voxeliser's wall-velocity
// pass needs; on a placement error its text, and the window is dropped.
std::expected<PreciseVoxelHandover, std::string> attach_window_transform(GpuPoseState window,
                                                                         const PhysicalSettings& settings,
                                                                         const PhysicalSetup& setup,
                                                                         const std::array<double, 3>& level_origin,
                                                                         std::uint32_t level);

// Empty without moving parts; else prints their number and gives one table per level origin.
std::expected<std::vector<PreciseWallVelocityTable>, std::string> precise_moving_parts(
    const PhysicalSettings& settings, const PhysicalSetup& setup, std::span<const std::array<double, 3>> level_origins);

}  // namespace kestrum
