// The section view: the pick ray, the model and plane hits of a double-click, what the click
// does, the slice plane's next orientation and the section the model pass cuts with.
#include <gtest/gtest.h>

#include <numbers>
#include <vector>

#include "app/view/section_view.hpp"

namespace kestrum {
namespace {

// Clip space equal to view space: on a 2 × 2 window the pixel (1, 1) looks along +z from z = 0
// (near) to z = 1 (far).
constexpr Mat4 kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The vertices surround the z axis, with the long edge on x + y = 1, so a ray along x = y = 0
// crosses the inside of the triangle and one through (5, 5) misses it.
Triangle across_z(float z) { return Triangle{{{{-1.0f, -1.0f, z}, {2.0f, -1.0f, z}, {-1.0f, 2.0f, z}}}}; }

TEST(PickRay, RunsFromTheNearToTheFarPlaneThroughTheClickedPixel) {
    // The middle pixel of a 2 × 2 window maps to clip (0, 0). Pixel y runs downward and clip y
    // upward, which is why the pixel (2, 0) below gives (1, 1).
    const auto ray = pick_ray(kIdentity, 2.0, 2.0, {1.0, 1.0});
    ASSERT_TRUE(ray.has_value());
    EXPECT_EQ(ray->near, (Point3{0, 0, 0}));
    EXPECT_EQ(ray->far, (Point3{0, 0, 1}));
    const auto corner = pick_ray(kIdentity, 2.0, 2.0, {2.0, 0.0});
    EXPECT_EQ(corner->near, (Point3{1, 1, 0}));
    EXPECT_FALSE(pick_ray(Mat4{}, 2.0, 2.0, {1.0, 1.0}).has_value()) << "a singular matrix picks nothing";
}

TEST(FirstModelHit, TheNearestTriangleInFrontOfTheNearPoint) {
    // The ray is one unit long, so the fraction returned along it equals the triangle's z.
    const PickRay ray{{0, 0, 0}, {0, 0, 1}};
    const std::vector<Triangle> model = {across_z(0.5f), across_z(0.25f), across_z(-0.5f)};
    // The nearest triangle is second in the list, so neither the first nor the last one tested may
    // simply win. The one at −0.5 has the smallest value but lies before the near point and must
    // not count.
    EXPECT_DOUBLE_EQ(*first_model_hit(ray, model), 0.25);
    EXPECT_FALSE(first_model_hit(ray, std::vector<Triangle>{across_z(-0.5f)}).has_value()) << "behind";
    const PickRay aside{{5, 5, 0}, {5, 5, 1}};
    EXPECT_FALSE(first_model_hit(aside, model).has_value());
    // Edge-on to the ray: the determinant is 0.
    const Triangle edge_on{{{{0.0f, -1.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}}}};
    // The triangle lies in the plane x = 0, which contains the whole ray, so there is no single
    // crossing point to return.
    EXPECT_FALSE(first_model_hit(ray, std::vector<Triangle>{edge_on}).has_value());
}

// A cell maps to view space as (cell − origin) × scale, so the tunnel spans x from −0.2 to 0.8, y
// from 0 to 0.4 and z from −0.1 to 0.3.
ViewDomain domain_100() {
    ViewDomain d;
    d.cells_per_d = 10.0;
    d.origin = {20.0, 0.0, 10.0};
    d.scale = 0.01;
    d.dims = {100, 40, 40};
    return d;
}

TEST(SlicePlaneHit, OnlyWithinTheTunnelAndBetweenTheNearAndFarPoints) {
    const ViewDomain d = domain_100();
    // The cross plane ("2", normal x) at 3 D: 30 cells, 10 past the origin, 0.1 view units.
    const PickRay ray{{-1.0, 0.2, 0.1}, {1.0, 0.2, 0.1}};
    // The ray covers x from −1 to 1 and the plane is at x = 0.1, so the fraction is (0.1 + 1) / 2
    // = 0.55.
    EXPECT_NEAR(*slice_plane_hit(ray, d, "2", 3.0), 0.55, 1e-12);
    // 30 D is 300 cells, x = (300 − 20) × 0.01 = 2.8, a fraction of 1.9. It is also past the
    // tunnel's 100 cells.
    EXPECT_FALSE(slice_plane_hit(ray, d, "2", 30.0).has_value()) << "beyond the far point";
    const PickRay above{{-1.0, 0.5, 0.1}, {1.0, 0.5, 0.1}};  // y = 50 cells, above the tunnel
    EXPECT_FALSE(slice_plane_hit(above, d, "2", 3.0).has_value());
    // x stays at −1 along the whole ray, so the distance to the plane never changes and a division
    // by that change must be avoided.
    const PickRay along{{-1.0, 0.2, 0.1}, {-1.0, 0.2, 0.3}};
    EXPECT_FALSE(slice_plane_hit(along, d, "2", 3.0).has_value()) << "parallel to the plane";
}

TEST(DoubleClickDecision, SectionAndPlaneByWhatTheRayMetFirst) {
    using enum DoubleClick;
    // section and slice_view are the state before the click; outcome is what the click should do.
    struct Case {
        const char* name;
        DoubleClickHits hits;
        bool section;
        bool slice_view;
        DoubleClick outcome;
    };
    // The first two values of each row are the model and plane hits as fractions along the ray,
    // the smaller being nearer and nullopt a miss. With the plane at 0.5 before the model at 1.0,
    // the slice view turns the plane, while outside it the plane is ignored and the model hit
    // toggles the section.
    const std::vector<Case> cases = {
        {"nothing met", {}, false, true, Nothing},
        {"model switches the section on", {1.0, std::nullopt, false, false}, false, false, SectionOn},
        {"model again switches it off", {1.0, std::nullopt, false, false}, true, false, SectionOff},
        {"model behind the plane in the slice view", {1.0, 0.5, false, false}, false, true, NextPlane},
        {"plane behind the model", {0.5, 1.0, false, false}, false, true, SectionOn},
        {"plane alone turns", {std::nullopt, 0.5, false, false}, false, true, NextPlane},
        {"cut face closes the section", {std::nullopt, 0.5, false, true}, true, true, SectionOff},
        {"section on, plane in front in the slice view", {1.0, 0.5, true, false}, true, true, NextPlane},
        {"section on, plane in front outside the slice view", {1.0, 0.5, true, false}, true, false, SectionOff},
        {"section on, plane alone outside the slice view", {std::nullopt, 0.5, false, false}, true, false, Nothing},
        {"section on, cut face in front of the model", {1.0, 0.5, true, true}, true, true, SectionOff},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(double_click_decision(c.hits, c.section, c.slice_view), c.outcome) << c.name;
    }
}

TEST(TurnSlicePlane, CyclesTheOrientationsAndGivesBackTheirPositions) {
    const ViewDomain d = domain_100();
    Settings settings;
    settings.plane.set("0");
    settings.position = 1.5;
    // One entry for each orientation, empty until that orientation has been left once. The same
    // array has to go through every turn, or the positions could not come back.
    std::array<std::optional<double>, 3> remembered{};
    EXPECT_EQ(turn_slice_plane(settings, remembered, d), "1");
    EXPECT_EQ(settings.position, 0.0) << "the origin's point along y";
    // Moved by hand before the next turn, which has to store 2.2 for plane "1"; the last turn of
    // the test reads it back.
    settings.position = 2.2;
    EXPECT_EQ(turn_slice_plane(settings, remembered, d), "2");
    EXPECT_EQ(settings.position, 2.0) << "the origin's point along x, 20 cells at 10 a reference length";
    EXPECT_EQ(turn_slice_plane(settings, remembered, d), "0");
    EXPECT_EQ(settings.position, 1.5);
    EXPECT_EQ(turn_slice_plane(settings, remembered, d), "1");
    EXPECT_EQ(settings.position, 2.2);
}

TEST(ModelSection, ThePlaneWithTheEyesSide) {
    ViewDomain d;
    d.cells_per_d = 10.0;
    d.origin = {20.0, 0.0, 0.0};
    d.scale = 0.01;
    d.dims = {100, 40, 40};
    Settings settings;
    settings.plane.set("2");
    settings.position = 5.0;  // 50 cells: 30 past the origin
    Camera camera;
    camera.yaw = 0.0f;
    camera.pitch = 0.0f;
    camera.target = {0.0f, 0.0f, 0.0f};
    // The result holds the normal's axis (0 for x), the plane's place in view units, the side and
    // an on flag. Here the place is (50 − 20) × 0.01 = 0.3.
    const auto section = model_section(&d, true, settings, camera);
    EXPECT_EQ(section[0], 0.0f);
    EXPECT_NEAR(section[1], 0.3f, 1e-6);
    EXPECT_EQ(section[2], 1.0f);
    EXPECT_EQ(section[3], 1.0f);
    // Half a turn of yaw takes the eye to the other side of the plane, so the sign flips while the
    // plane stays put.
    camera.yaw = std::numbers::pi_v<float>;
    EXPECT_EQ(model_section(&d, true, settings, camera)[2], -1.0f);
    settings.plane.set("1");
    EXPECT_EQ(model_section(&d, true, settings, camera)[0], 1.0f);
    // Axis 0 is a valid axis, so the last component is what tells a section that is off from a cut
    // across x.
    const std::array<float, 4> off{0, 0, 0, 0};
    EXPECT_EQ(model_section(nullptr, true, settings, camera), off) << "no published run";
    EXPECT_EQ(model_section(&d, false, settings, camera), off) << "section view off";
}

}  // namespace
}  // namespace kestrum
