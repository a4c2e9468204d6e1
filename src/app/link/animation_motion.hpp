#pragma once
// Measures and refines the motion of an animation: how far any moving object travels from
// one Blender frame to the next, the box the moving objects cover at two positions, and the
// split of every frame into evenly spaced positions.
#include <cstdint>
#include <optional>

#include "app/link/animation_job.hpp"

namespace kestrum {

// The largest distance a corner of a moving object's rest box travels between two
// consecutive matrices; 0 when nothing has two matrices.
double largest_part_step(const AnimationJob& job);

// The box of every moving object's rest box posed at position a and at position b (the
// motion between is not swept); none when a position is past an object's matrices, when
// nothing moves, or when the box is not finite.
std::optional<SweepBox> sweep_box_between_positions(const AnimationJob& job, std::uint64_t a, std::uint64_t b);

// Replaces every frame step M_k -> M_k+1 by n positions: the rotation turns evenly about
// its axis and the rest box's centre moves on a straight line. The position count, the flow
// time per position and the positions per frame follow. n of 0 or 1 changes nothing.
void subdivide_animation_positions(AnimationJob& job, std::uint64_t n);

// The matrix a fraction t of the way from a to b, for an object whose rest box is centred on
// `centre`; its last row is (0, 0, 0, 1).
AnimationMatrix interpolate_animation_matrix(const AnimationMatrix& a, const AnimationMatrix& b, const Point3& centre,
                                             double t);

}  // namespace kestrum
