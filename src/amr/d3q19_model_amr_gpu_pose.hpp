#pragma once
// A new pose of the moving parts taken by a running Fast or Mid model built with the GPU
// voxeliser: the voxel passes are recorded and submitted ahead of the next batch and the
// device's acceptance is checked, with the optional CPU check of the pose and the dump of
// the finest level's mask.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "amr/model_builder.hpp"
#include "core/moving_parts.hpp"
#include "core/triangle.hpp"

namespace kestrum {

// True when the pose is in place, false when the model has no GPU voxeliser (nothing is
// submitted), else the error text. `posed` (the posed model's triangles) is read only by the
// CPU check of KESTRUM_POSE_VERIFY.
std::expected<bool, std::string> amr_apply_gpu_pose(FastMidModel& model, std::span<const MovingPart> parts,
                                                    std::span<const Triangle> posed);

// The file of the finest mask dumped at pose `pose_count`: "{prefix}-pose{:03}.bin".
std::string pose_mask_dump_path(std::string_view prefix, std::uint64_t pose_count);

// Whether the model re-voxelises its moving parts on the GPU at every pose.
bool has_gpu_voxelizer(const FastMidModel& model);

}  // namespace kestrum
