#pragma once
// The mesh that the next GPU pose check compares against, stored by the animation's
// per-frame posing and taken by the check.
#include <optional>

#include "geometry/mesh/mesh.hpp"

namespace kestrum {

void set_pose_verify_mesh(std::optional<TriangleMesh> mesh);
// Takes the mesh out, leaving the store empty; none also when the store is poisoned.
std::optional<TriangleMesh> take_pose_verify_mesh();

}  // namespace kestrum
