#pragma once
// The identity under which the per-thread content-hash memo knows a mesh.
#include "core/shared_state.hpp"
#include "geometry/mesh/mesh.hpp"

namespace kestrum {

// The mesh's generation, triangle count and the bit patterns of its six bounds.
MeshIdentity mesh_identity(const TriangleMesh& mesh);

}  // namespace kestrum
