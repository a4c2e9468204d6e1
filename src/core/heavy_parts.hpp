#pragma once
// Set by the animation job while a moving part too heavy for GPU voxelisation moves; the
// geometry builds read it to keep GPU voxel work (and its preparation ahead) off then.
namespace kestrum {

bool heavy_parts_moving();
void set_heavy_parts_moving(bool moving);

}  // namespace kestrum
