#pragma once
// The switch that lets moving parts be re-voxelised on the GPU, apart from the window types
// so that model builders can read it without them.
namespace kestrum {

// False exactly when KESTRUM_GPU_VOXEL is "0"; read at every call.
bool gpu_voxel_enabled();

}  // namespace kestrum
