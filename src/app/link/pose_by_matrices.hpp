#pragma once
// An animation position handed to the running flow as motion only: the solver re-voxelises
// the moving parts from one record per motion group (inverse transform, velocity, rest box),
// and the window thread adds what the matrices alone do not give, the frontal area of the
// posed model and, when the view takes triangles, the posed view vertices. Objects whose
// matrix stands are not transformed again; a position a worker prepared costs only the
// records. A false answer is no error: the full model route takes the position.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "app/link/animation_job.hpp"
#include "app/link/pose_ahead_workers.hpp"
#include "core/moving_parts.hpp"

namespace kestrum {

struct AppState;

// Poses `position` by matrices and hands it to the solver; true when the solver took it.
bool pose_moving_parts_by_matrices(AppState& app, AnimationJob& job, std::uint64_t position);

// Whether every heavy group's matrix at `position` equals, bit for bit, its matrix at its
// reference position (both past the object's matrices also counts as equal).
bool heavy_groups_stand_still(const AnimationJob& job, std::uint64_t position);

// One record per motion group that some object carries, in ascending group number, from the
// group's first object: the inverse of its matrix, its velocity until the next position
// (zero at its last one) and the union of its objects' rest boxes. The position must lie
// within the matrices of every group's first object.
std::vector<MovingPart> moving_parts_for_frame(const AnimationJob& job, std::uint64_t position);

// Whether every inverse transform is finite: a matrix without an inverse (determinant 0) or
// with elements that are not finite must not reach the solver's re-voxelisation.
bool moving_parts_invertible(std::span<const MovingPart> parts);

// The solver step at which the requested or awaited position is due, never before the last
// landing + 2; none before playback has its start step.
std::optional<std::uint64_t> frame_target_step(const AnimationJob& job);

// The solver step at which `position` is due: the even step of its place in the playback,
// never before the last landing + 2; none before playback has its start step.
std::optional<std::uint64_t> position_due_step(const AnimationJob& job, std::uint64_t position);

// Whether KESTRUM_VIEW_BYTES is absent (read at every call).
bool view_bytes_unset();

// The step of collect_pose_items: the next range's piece from its object's cached vertices,
// else made now and kept in the object's filled cache entry.
std::optional<ViewPiece> next_view_piece_cached(ViewPieceWalk& walk,
                                                std::span<std::optional<MovedCacheEntry>> moved_cache);

// The view pieces of a position posed on the window thread, one per range whose placement
// succeeds, in range order; range k belongs to moving object k.
std::vector<ViewPiece> collect_pose_items(std::span<const PosedRange> ranges, AnimationJob& job,
                                          const TriangleMesh& loaded, std::span<const Triangle> posed, double unit,
                                          AxisChoice axes);

// What the view gets of a position posed on the window thread: pieces when the view takes
// triangles and the axes are valid, else the position to draw by matrices (only while the
// view takes no triangles).
void record_posed_view(AnimationJob& job, const ViewPlacement& placement, std::span<const PosedRange> ranges,
                       const TriangleMesh& loaded, std::span<const Triangle> posed, std::uint64_t position);

}  // namespace kestrum
