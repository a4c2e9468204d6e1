/*
 * Copies summary values without visiting the triangles; bounds go in as raw bits, minimum before
 * maximum, so 0.0 and -0.0 give different identities.
 */
#include "geometry/mesh/mesh_identity.hpp"

#include <bit>

namespace kestrum {

MeshIdentity mesh_identity(const TriangleMesh& mesh) {
    MeshIdentity identity;
    identity.generation = mesh.generation.value();
    identity.triangle_count = mesh.triangles.size();
    for (int axis = 0; axis < 3; ++axis) {
        identity.bound_words[axis] = std::bit_cast<std::uint32_t>(mesh.min[axis]);
        identity.bound_words[3 + axis] = std::bit_cast<std::uint32_t>(mesh.max[axis]);
    }
    return identity;
}

}  // namespace kestrum
