/*
 * Checks the key under which a mesh hash is remembered. The key combines a generation value with
 * the triangle count and bounds, so neither a reused address nor equal geometry makes two meshes
 * look the same.
 */
#include "geometry/mesh/mesh_identity.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace kestrum {
namespace {

TriangleMesh unit_triangle_mesh(float z) {
    return make_triangle_mesh({Triangle{{{{0, 0, z}, {1, 0, z}, {0, 1, z}}}}});
}

TEST(MeshIdentity, NewMeshInTheMemoryOfAnOldOneIsNotMistakenForIt) {
    // An optional keeps its value inside itself, so emplacing again after reset puts the second
    // mesh at the same address.
    std::optional<TriangleMesh> slot;
    slot.emplace(unit_triangle_mesh(0.0f));
    const TriangleMesh* address = &*slot;
    memoise_mesh_hash(mesh_identity(*slot), 1234);

    slot.reset();
    slot.emplace(unit_triangle_mesh(0.0f));  // same address, count and bounds
    ASSERT_EQ(&*slot, address);
    EXPECT_EQ(memoised_mesh_hash(mesh_identity(*slot)), std::nullopt);
}

TEST(MeshIdentity, MoveHandsTheIdentityOverAndCopiesGetTheirOwn) {
    TriangleMesh mesh = unit_triangle_mesh(2.0f);
    const MeshIdentity before = mesh_identity(mesh);
    EXPECT_EQ(mesh_identity(mesh), before);  // stable while unchanged

    // The copy has equal triangles and bounds, so the generation alone tells the two apart.
    TriangleMesh copy = mesh;
    EXPECT_NE(mesh_identity(copy), before);

    TriangleMesh moved = std::move(mesh);
    EXPECT_EQ(mesh_identity(moved), before);
    // Reading the moved-from mesh is deliberate: had it kept its old generation, it could be taken
    // for the mesh now held by moved.
    EXPECT_NE(mesh.generation.value(), before.generation);  // the emptied source is another mesh now

    TriangleMesh assigned;
    assigned = moved;
    EXPECT_NE(mesh_identity(assigned).generation, before.generation);
}

TEST(MeshIdentity, BoundsAndCountAreStillChecked) {
    TriangleMesh mesh = unit_triangle_mesh(0.0f);
    const MeshIdentity before = mesh_identity(mesh);
    include_in_bounds(mesh, Triangle{{{{0, 0, 5}, {1, 0, 5}, {0, 1, 5}}}});
    EXPECT_NE(mesh_identity(mesh), before);
    // Word 5 holds the bits of the largest z, which the added triangle raised from 0 to 5.
    EXPECT_EQ(mesh_identity(mesh).bound_words[5], std::bit_cast<std::uint32_t>(5.0f));
}

}  // namespace
}  // namespace kestrum
