/*
 * Checks a process-wide slot for one mesh that is emptied by taking from it.
 */
#include "geometry/mesh/pose_verify_mesh.hpp"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(PoseVerifyMesh, TakingLeavesTheStoreEmpty) {
    set_pose_verify_mesh(make_triangle_mesh({Triangle{{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}}}));
    auto taken = take_pose_verify_mesh();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->triangles.size(), 1u);
    EXPECT_FALSE(take_pose_verify_mesh().has_value());

    // Storing nullopt clears the slot even when a mesh is waiting, and leaves it empty for
    // whatever runs next.
    set_pose_verify_mesh(make_triangle_mesh({}));
    set_pose_verify_mesh(std::nullopt);
    EXPECT_FALSE(take_pose_verify_mesh().has_value());
}

}  // namespace
}  // namespace kestrum
