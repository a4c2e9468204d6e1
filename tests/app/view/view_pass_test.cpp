// The frame's ViewUniform from the camera and the tunnel domain.
#include "app/view/view_pass.hpp"

#include <gtest/gtest.h>

#include <array>

namespace kestrum {
namespace {

// Checks the values frame_view_uniform derives from a camera, a section plane and an optional
// floor grid, comparing each four-vector by component within 1e-6 and naming the one that differs.
void expect_vec4(const std::array<float, 4>& got, const std::array<float, 4>& want, const char* what) {
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], 1e-6f) << what << "[" << i << "]";
}

// Zero yaw and pitch put the eye on the +x side of the target. Neither the distance 5 nor the
// target shows in the light, which is a unit direction.
TEST(FrameViewUniform, TheLightComesFromTheEye) {
    Camera camera;
    camera.yaw = 0.0f;
    camera.pitch = 0.0f;
    camera.distance = 5.0f;
    camera.target = {1.0f, 2.0f, 3.0f};
    const ViewUniform u = frame_view_uniform(camera, 1.0f, false, {}, std::nullopt);
    expect_vec4(u.light, {1.0f, 0.0f, 0.0f, 0.0f}, "light");
    expect_vec4(u.color, {0.78f, 0.81f, 0.86f, 1.0f}, "colour");
    EXPECT_EQ(u.view_proj, view_projection_matrix(camera, 1.0f, false));
    // Without a tunnel domain there is no floor.
    for (const auto& v : {u.floor, u.floor2, u.floor3}) expect_vec4(v, {0, 0, 0, 0}, "floor");
}

TEST(FrameViewUniform, TheFloorSpansTheTunnelAroundTheViewOrigin) {
    // Origin (10, 2, 5) cells, 0.1 view units a cell, tunnel 100 × 20 cells, grid every 4 cells.
    struct Case {
        bool mirrored;
        std::array<float, 4> floor;
    };
    for (const Case c : {Case{false, {-1.0f, 9.0f, -0.5f, 1.5f}}, Case{true, {-1.0f, 9.0f, -2.5f, 1.5f}}}) {
        const FloorGrid grid{{10.0, 2.0, 5.0}, 0.1, 100.0, 20.0, c.mirrored, 4.0};
        const ViewUniform u = frame_view_uniform(Camera{}, 1.0f, false, {1.0f, 0.5f, -1.0f, 1.0f}, grid);
        // Edges are (cell − origin) × 0.1: x runs from (0 − 10) to (100 − 10), giving −1 … 9.
        // Mirroring moves the lower z edge from cell 0 to −20, so (−20 − 5) × 0.1 = −2.5.
        expect_vec4(u.floor, c.floor, c.mirrored ? "mirrored floor" : "floor");
        // The floor height is (0 − 2) × 0.1 = −0.2, followed by the cell size and the grid spacing
        // in cells.
        expect_vec4(u.floor2, {-0.2f, 0.1f, 4.0f, 1.0f}, "floor2");
        expect_vec4(u.floor3, {10.0f, 5.0f, 0.0f, 0.0f}, "floor3");
        expect_vec4(u.section, {1.0f, 0.5f, -1.0f, 1.0f}, "section");
    }
}

}  // namespace
}  // namespace kestrum
