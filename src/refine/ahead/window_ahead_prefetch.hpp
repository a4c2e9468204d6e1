#pragma once
// The start of the window-ahead prefetch: before the levels of an animated model are
// built, the static part of the coming GPU voxel window is made on a thread of its own,
// which the GPU pose preparation later takes over.
#include <array>
#include <cstdint>
#include <optional>

#include "geometry/mesh/mesh.hpp"
#include "geometry/voxel/grid_placement.hpp"
#include "moving/window_ahead.hpp"

namespace kestrum {

// The job for the finest level, or none when GPU voxels are off, a heavy part moves, no
// animation box or ranges are known, a range lies outside the mesh or KESTRUM_WINDOW_AHEAD
// is "0".
std::optional<WindowAheadJob> window_ahead_job(const TriangleMesh& mesh, const GridPlacement& placement,
                                               std::array<std::uint32_t, 3> grid, bool symmetry, bool closed);

// Starts the window-ahead thread on that job; an earlier one still running is stopped and
// joined first, so at most one runs. True when a thread was started.
bool spawn_window_ahead_prefetch(const TriangleMesh& mesh, const GridPlacement& placement,
                                 std::array<std::uint32_t, 3> grid, bool symmetry, bool closed);

}  // namespace kestrum
