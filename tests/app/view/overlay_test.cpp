// The overlay painters: the orientation marks' tips and the camera angles a click chooses, the
// slice outline, the wheel outlines and the colour legend, checked by the positions, colours and
// texts they compute from hand-worked geometry, and by GUI frames with a synthetic pointer:
// which click each area takes, and the colours the marks paint on the Vulkan device here.
#include "app/view/overlay.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <numbers>
#include <string>
#include <vector>

#include "app/panels/gui_frames.hpp"
#include "app/view/gui_renderer.hpp"
#include "app/view/gui_target.hpp"
#include "gpu/render_test_helpers.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum {
namespace {

using test::GuiFrames;
using test::PointerInput;

constexpr float kPi = std::numbers::pi_v<float>;
// The test frames' screen.
const ScreenRect kScreen{{0, 0}, {1600, 950}};

void expect_point(ImVec2 got, ImVec2 want, const std::string& what, float tolerance = 1e-3f) {
    EXPECT_NEAR(got.x, want.x, tolerance) << what << " x";
    EXPECT_NEAR(got.y, want.y, tolerance) << what << " y";
}

// The result refers into the caller's array, so the array must outlive it; a temporary serves only
// within the same expression. A missing tip throws, which fails the test with no made-up tip to go
// on with.
const AxisTip& tip_of(const std::array<AxisTip, 6>& tips, char label, int sign) {
    for (const AxisTip& t : tips)
        if (t.label == label && t.sign == sign) return t;
    throw std::logic_error("no such tip");
}

// ---- orientation marks ----

TEST(AxisMarks, TipsAtYawZeroAndPitchZero) {
    // At these angles no trigonometry is needed: four tips lie exactly 38 points from the centre
    // along the screen axes, and both X tips fall on the centre itself.
    const ImVec2 c{500, 300};
    const auto tips = axis_mark_tips(c, 0.0f, 0.0f);
    // Looking along −x: the X tip points at the viewer and sits on the centre, the −X circle
    // behind it; Y (view −z) is to the right, Z (view +y) straight up.
    expect_point(tip_of(tips, 'X', 1).tip, c, "X");
    expect_point(tip_of(tips, 'X', -1).tip, c, "-X");
    expect_point(tip_of(tips, 'Y', 1).tip, {c.x + 38, c.y}, "Y");
    expect_point(tip_of(tips, 'Y', -1).tip, {c.x - 38, c.y}, "-Y");
    expect_point(tip_of(tips, 'Z', 1).tip, {c.x, c.y - 38}, "Z");
    expect_point(tip_of(tips, 'Z', -1).tip, {c.x, c.y + 38}, "-Z");
    // The tip nearest the viewer comes first, the one farthest away last.
    EXPECT_EQ(tips.front().label, 'X');
    // The two X tips share one screen position, so only their depth can tell them apart; this
    // order also decides which of them takes a click.
    EXPECT_EQ(tips.front().sign, 1);
    EXPECT_EQ(tips.back().label, 'X');
    EXPECT_EQ(tips.back().sign, -1);
    EXPECT_EQ(tip_of(tips, 'X', 1).colour, IM_COL32(230, 70, 80, 255));
    EXPECT_EQ(tip_of(tips, 'Y', 1).colour, IM_COL32(120, 200, 80, 255));
    EXPECT_EQ(tip_of(tips, 'Z', 1).colour, IM_COL32(70, 130, 240, 255));
}

TEST(AxisMarks, TipsAreSortedByDepthTowardsTheViewerFirst) {
    // From above and the +z side the Z tip and then the Y circle (view +z) face the viewer.
    const auto tips = axis_mark_tips({0, 0}, kPi / 2, 1.2f);
    // Depth grows away from the viewer. At pitch 1.2 the Z axis faces the viewer by sin 1.2 ≈ 0.93
    // and the −Y circle by cos 1.2 ≈ 0.36, so Z must lead.
    for (std::size_t i = 1; i < tips.size(); ++i) EXPECT_LE(tips[i - 1].depth, tips[i].depth) << i;
    EXPECT_EQ(tips.front().label, 'Z');
    EXPECT_EQ(tips.front().sign, 1);
}

TEST(AxisMarks, AClickedMarkTurnsTheCameraToLookFromItsSide) {
    struct Case {
        const char* name;
        Vec3f d;
        float yaw_in;
        CameraAngles expected;
    };
    // The names are the labels on the marks, while d is in view axes, where Z is +y and Y is −z.
    // The Z marks have no horizontal part to take a yaw from, so the current one is kept. Their
    // pitch of 1.553 is about 89°, just short of vertical.
    const Case cases[] = {
        {"X", {1, 0, 0}, 0.4f, {0.0f, 0.0f}},
        {"-X", {-1, 0, 0}, 0.4f, {kPi, 0.0f}},
        {"-Y (view +z)", {0, 0, 1}, 0.0f, {kPi / 2, 0.0f}},
        {"Z keeps the yaw", {0, 1, 0}, 0.7f, {0.7f, 1.553f}},
        {"-Z keeps the yaw", {0, -1, 0}, -2.0f, {-2.0f, -1.553f}},
    };
    for (const Case& c : cases) {
        const CameraAngles a = angles_facing_mark(c.d, c.yaw_in);
        EXPECT_NEAR(a.yaw, c.expected.yaw, 1e-6f) << c.name;
        EXPECT_NEAR(a.pitch, c.expected.pitch, 1e-6f) << c.name;
        // The camera then looks along −d (for the Z marks nearly so).
        if (std::fabs(c.d[1]) < 0.5f) {
            // The Z marks are left out because their pitch stops short of vertical: the view
            // direction is then off by cos 1.553 ≈ 0.018, far more than the tolerance.
            const CameraBasis b = camera_basis(a.yaw, a.pitch);
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(b.forward[i], -c.d[i], 1e-6f) << c.name;
        }
    }
}

TEST(AxisMarks, TheAreaHangsFromTheTopRightCorner) {
    // The second argument is an offset from the screen's right edge. The centre's x comes to 1150
    // with the panels shown and 1490 with them hidden, and its height does not change.
    expect_point(axis_marks_centre(kScreen, -352.0f), {1600 - 352 - 40 - 58, 10 + 58}, "panels shown");
    expect_point(axis_marks_centre(kScreen, -12.0f), {1600 - 12 - 40 - 58, 68}, "panels hidden");
}

// A click (press in one frame, release in the next) at `at`; what the marks return.
std::optional<CameraAngles> click_marks(GuiFrames& gui, ImVec2 at, float yaw, float pitch) {
    // The angles come back only in the frame that completes the click, so they are kept across the
    // frames; later frames return nothing and must not clear them.
    std::optional<CameraAngles> result;
    const auto body = [&] {
        if (auto r = paint_axis_marks(yaw, pitch, -12.0f)) result = r;
    };
    // ImGui finds the hovered window from the previous frame's layout, so the marks are painted
    // once with the pointer resting there before the button goes down.
    gui.frame(body, PointerInput{at, false});
    gui.frame(body, PointerInput{at, true});
    gui.frame(body, PointerInput{at, false});
    return result;
}

TEST(AxisMarks, AClickOnATipReturnsItsAngles) {
    GuiFrames gui;
    const ImVec2 c = axis_marks_centre(kScreen, -12.0f);
    struct Case {
        const char* name;
        ImVec2 at;
        float yaw;
        std::optional<CameraAngles> expected;
    };
    // At yaw 0 the tips sit where the first test puts them. The last point is about 28 points from
    // both the Z and the Y tip and 35 from the centre, so it is on the backdrop but on no mark.
    const Case cases[] = {
        {"Z tip keeps the yaw", {c.x, c.y - 38}, 0.0f, CameraAngles{0.0f, 1.553f}},
        {"-Y circle", {c.x - 38, c.y}, 0.0f, CameraAngles{kPi / 2, 0.0f}},
        // The X tip lies over the −X circle; the tip nearer the viewer takes the click.
        {"X tip over the -X circle", {c.x + 5, c.y + 5}, 0.0f, CameraAngles{0.0f, 0.0f}},
        {"disc between the tips", {c.x + 25, c.y - 25}, 0.0f, std::nullopt},
    };
    for (const Case& k : cases) {
        const auto got = click_marks(gui, k.at, k.yaw, 0.0f);
        ASSERT_EQ(got.has_value(), k.expected.has_value()) << k.name;
        // The assertion above has shown that both have a value or neither has, so the expected
        // angles can be read below.
        if (!got) continue;
        EXPECT_NEAR(got->yaw, k.expected->yaw, 1e-6f) << k.name;
        EXPECT_NEAR(got->pitch, k.expected->pitch, 1e-6f) << k.name;
    }
    // The Z tip keeps a yaw other than zero too.
    const auto z_turned = click_marks(gui, tip_of(axis_mark_tips(c, 0.9f, 0.0f), 'Z', 1).tip, 0.9f, 0.0f);
    ASSERT_TRUE(z_turned.has_value());
    EXPECT_NEAR(z_turned->yaw, 0.9f, 1e-6f);
    EXPECT_NEAR(z_turned->pitch, 1.553f, 1e-6f);
}

TEST(AxisMarks, AClickWithTheSecondaryButtonChoosesNothing) {
    GuiFrames gui;
    const ImVec2 c = axis_marks_centre(kScreen, -12.0f);
    std::optional<CameraAngles> result;
    const auto body = [&] {
        if (auto r = paint_axis_marks(0.0f, 0.0f, -12.0f)) result = r;
    };
    // This is the same hover, press and release as in click_marks, but with the secondary button,
    // so the button is the only difference from a click that does choose.
    for (const bool down : {false, true, false}) {
        gui.frame(body, PointerInput{{c.x, c.y - 38}, false, down});
    }
    EXPECT_FALSE(result.has_value());
}

TEST(Overlay, PremultipliedBytesBecomeStraightAlpha) {
    // Each colour byte is divided by alpha / 255 and rounded: 13 × 255 / 170 = 19.5 gives 20, and
    // 33 gives 49.5, so 50. Full alpha leaves the bytes alone, and alpha 0 must give plain zeros,
    // not a division by zero.
    EXPECT_EQ(straight_colour(13, 20, 33, 170), IM_COL32(20, 30, 50, 170));
    EXPECT_EQ(straight_colour(120, 127, 135, 191), IM_COL32(160, 170, 180, 191));
    EXPECT_EQ(straight_colour(157, 173, 188, 200), IM_COL32(200, 221, 240, 200));
    EXPECT_EQ(straight_colour(46, 214, 255, 255), IM_COL32(46, 214, 255, 255));
    EXPECT_EQ(straight_colour(0, 0, 0, 0), IM_COL32(0, 0, 0, 0));
}

// ---- section outline ----

// Clip = (x, y, 0, w) with w = 1, or w = z + shift when `depth_w`: screen = (800 + 800 x, 475 − 475 y).
Mat4 flat_matrix(bool depth_w = false, float shift = 0.0f) {
    // The matrix is column-major: m[11] is the share of z in w and m[15] the constant part. With
    // `depth_w` a point counts as behind the camera once z drops below −shift.
    Mat4 m{};
    m[0] = 1.0f;
    m[5] = 1.0f;
    if (depth_w) {
        m[11] = 1.0f;
        m[15] = shift;
    } else {
        m[15] = 1.0f;
    }
    return m;
}

// The origin is given in cells, so x runs from (0 − 10) × 0.01 = −0.1 to (100 − 10) × 0.01 = 0.9,
// and z from −0.05 to 0.25. Unequal sides and an off-centre origin keep a swapped axis from
// passing.
ViewDomain outline_domain(bool symmetric) {
    ViewDomain d;
    d.cells_per_d = 20.0;
    d.origin = {10.0, 0.0, 5.0};
    d.scale = 0.01;
    d.dims = {100, 40, 30};
    d.symmetric = symmetric;
    return d;
}

TEST(SectionOutline, CornersOfEachPlaneAcrossTheTunnel) {
    // Plane "0" holds z constant, "1" holds y and "2" holds x. Text that names no plane, such as
    // "abc", gives the same outline as "0".
    struct Case {
        const char* plane;
        bool symmetric;
        std::array<Vec3f, 4> corners;
    };
    // x from −0.1 to 0.9, y from 0 to 0.4, z from −0.05 (−0.3 mirrored) to 0.25; the plane at
    // 0.5 D is 10 cells from the grid's start: z 0.05, y 0.1, x 0.
    const Case cases[] = {
        {"0", false, {{{-0.1f, 0, 0.05f}, {0.9f, 0, 0.05f}, {0.9f, 0.4f, 0.05f}, {-0.1f, 0.4f, 0.05f}}}},
        {"abc", false, {{{-0.1f, 0, 0.05f}, {0.9f, 0, 0.05f}, {0.9f, 0.4f, 0.05f}, {-0.1f, 0.4f, 0.05f}}}},
        {"1", false, {{{-0.1f, 0.1f, -0.05f}, {-0.1f, 0.1f, 0.25f}, {0.9f, 0.1f, 0.25f}, {0.9f, 0.1f, -0.05f}}}},
        {"2", false, {{{0, 0, -0.05f}, {0, 0.4f, -0.05f}, {0, 0.4f, 0.25f}, {0, 0, 0.25f}}}},
        {"2", true, {{{0, 0, -0.3f}, {0, 0.4f, -0.3f}, {0, 0.4f, 0.25f}, {0, 0, 0.25f}}}},
    };
    for (const Case& c : cases) {
        const auto corners = section_outline_corners(outline_domain(c.symmetric), c.plane, 0.5);
        // The outline has five points, the fifth repeating the first so that the line closes;
        // hence the modulo on the expected corners.
        for (int i = 0; i < 5; ++i) {
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(corners[i][k], c.corners[i % 4][k], 1e-6f)
                    << "plane " << c.plane << (c.symmetric ? " mirrored" : "") << " corner " << i << " axis " << k;
        }
    }
}

TEST(SectionOutline, ProjectsTheCornersOrDrawsNothingWhenOneIsBehindTheCamera) {
    const auto points = section_outline_points(outline_domain(false), flat_matrix(), "0", 0.5, kScreen);
    ASSERT_TRUE(points.has_value());
    // The first corner (−0.1, 0) lands at 800 − 80 = 720. The third, (0.9, 0.4), lands at 1520
    // across and 475 − 190 = 285 down, since y points up in the view and down on the screen.
    expect_point((*points)[0], {800 - 80, 475}, "first corner");
    expect_point((*points)[2], {800 + 720, 475 - 190}, "third corner");
    expect_point((*points)[4], (*points)[0], "closing corner");

    // w = z + 0.1: the cross plane's corners at z = −0.05 are in front, at −0.3 (mirrored) behind.
    EXPECT_TRUE(section_outline_points(outline_domain(false), flat_matrix(true, 0.1f), "2", 0.5, kScreen));
    // At z = −0.3 w is −0.2. One such corner drops the whole outline, because a line drawn to a
    // point behind the camera would run the wrong way.
    EXPECT_FALSE(section_outline_points(outline_domain(true), flat_matrix(true, 0.1f), "2", 0.5, kScreen));
    // The flag must start as false, as the call reports a failure through it. The point at z =
    // −0.1 has w exactly 0, so the limit itself already counts as behind.
    bool failed = false;
    EXPECT_FALSE(project_slice_point(failed, flat_matrix(true, 0.1f), kScreen, {0, 0, -0.1f}));
    EXPECT_TRUE(failed);
}

// ---- slice arrow ----

// 10³ cells of 0.1 view units, 5 cells a reference length: the plane at 1 D lies at 0.5.
ViewDomain arrow_domain(bool symmetric = false) {
    ViewDomain d;
    d.cells_per_d = 5.0;
    d.scale = 0.1;
    d.dims = {10, 10, 10};
    d.symmetric = symmetric;
    return d;
}

// At yaw 0 the camera sits on the +x side of the target, above it for a positive pitch. With pitch
// 0.5 and distance 2 its height is 0.5 + 2 × sin 0.5 ≈ 1.46, and with −0.5 about −0.46, on the
// other side of the plane at 0.5.
Camera arrow_camera(float pitch, std::array<float, 3> target = {0.5f, 0.5f, 0.5f}) {
    Camera c;
    c.yaw = 0.0f;
    c.pitch = pitch;
    c.distance = 2.0f;
    c.target = target;
    return c;
}

TEST(SliceArrow, StandsOnThePlaneAndPointsToTheCamerasSide) {
    // Clip = (x, y, 0, 1): 0.75 D = 0.375 view units up is 178.125 points on the screen.
    struct Case {
        const char* name;
        Camera camera;
        ImVec2 base;
        int sign;
    };
    // The plane lies at y = 0.5, which is 475 − 237.5 on the screen, and x = 0.5 gives 1200. At a
    // pitch of 0.03 the view ray runs almost parallel to the plane and would meet it far away, so
    // the orbit target is used; its x of 2 is cut to 1, which gives 1600.
    const Case cases[] = {
        {"from above", arrow_camera(0.5f), {1200, 237.5f}, 1},
        {"from below", arrow_camera(-0.5f), {1200, 237.5f}, -1},
        // Almost along the plane: at the orbit target, clamped to the tunnel's face x = 1.
        {"along the plane", arrow_camera(0.03f, {2.0f, 0.5f, 0.5f}), {1600, 237.5f}, 1},
    };
    for (const Case& c : cases) {
        const auto arrow = slice_arrow_geometry(arrow_domain(), flat_matrix(), kScreen, c.camera, "1", 1.0);
        ASSERT_TRUE(arrow.has_value()) << c.name;
        expect_point(arrow->base, c.base, c.name, 1e-2f);
        EXPECT_EQ(arrow->sign, c.sign) << c.name;
        // The sign turns the arrow over: up the screen for a camera above the plane, down for one
        // below, with the same length both ways.
        expect_point(arrow->d, {0, -178.125f * c.sign}, c.name, 1e-2f);
    }
    // The view ray meets the plane where it crosses it: looking down at 45° from above the target.
    const auto ray = slice_arrow_geometry(arrow_domain(), flat_matrix(), kScreen, arrow_camera(kPi / 4, {0.5f, 0.7f, 0.5f}),
                                          "1", 1.0);
    // The target is 0.2 above the plane, and a ray going down at 45° moves 0.2 towards −x on the
    // way, so it meets the plane at x = 0.3, which is 1040 points.
    ASSERT_TRUE(ray.has_value());
    EXPECT_NEAR(ray->base.x, 800 + 800 * 0.3f, 1e-2f);
}

TEST(SliceArrow, ShortArrowsAreLeftOutAndDrawnLengthsStayWithin30And70Points) {
    Mat4 flat = flat_matrix();
    flat[5] = 0.01f;  // 0.375 view units up are 1.8 points
    EXPECT_FALSE(slice_arrow_geometry(arrow_domain(), flat, kScreen, arrow_camera(0.5f), "1", 1.0).has_value());
    // The drawn length is limited separately from the projected one: 178 points are drawn as 70
    // and 10 points as 30, both in the arrow's own direction. The vector d keeps its full length,
    // because drags are measured against it.
    const SliceArrow long_arrow{{100, 100}, {0, -178}, 1};
    expect_point(slice_arrow_tip(long_arrow), {100, 30}, "long");
    const SliceArrow short_arrow{{100, 100}, {10, 0}, 1};
    expect_point(slice_arrow_tip(short_arrow), {130, 100}, "short");
}

TEST(SliceArrow, DraggingByTheProjectedLengthMovesThePlane075D) {
    // A drag counts by its part along d, in proportion to d's length, with the full length worth
    // 0.75 D. Moving 30 points sideways has no such part and leaves the position as it was.
    const SliceArrow up{{0, 0}, {0, -100}, 1};
    EXPECT_NEAR(slice_position_dragged(2.0, up, {0, -100}), 2.75, 1e-12);
    EXPECT_NEAR(slice_position_dragged(2.0, up, {30, 0}), 2.0, 1e-12) << "across the arrow";
    // With the sign negative, going towards the tip lowers the position: half the length gives 2 −
    // 0.5 × 0.75 = 1.625.
    const SliceArrow down{{0, 0}, {0, 100}, -1};
    EXPECT_NEAR(slice_position_dragged(2.0, down, {0, 50}), 1.625, 1e-12) << "towards the tip on the negative side";
}

TEST(SliceArrow, APointerDragOnTheHandleMovesThePosition) {
    GuiFrames gui;
    Settings settings;
    settings.plane.set("1");
    settings.position = 1.0;
    const Camera camera = arrow_camera(0.5f);
    // The handle is taken from the arrow's tip at position 1, so the settings above must hold the
    // same plane and position or the press would miss it.
    const ImVec2 tip = slice_arrow_tip(*slice_arrow_geometry(arrow_domain(), flat_matrix(), kScreen, camera, "1", 1.0));
    const auto body = [&] { paint_slice_arrow(settings, arrow_domain(), flat_matrix(), camera); };
    gui.frame(body, {tip, false});
    gui.frame(body, {tip, true});
    // Pressing alone must not move the plane, not even by rounding, so this comparison is exact.
    EXPECT_EQ(settings.position, 1.0);
    // The handle was drawn at most 70 points out, yet the 20 points are measured against the
    // projected 178.125, giving 1 + 0.75 × 20 / 178.125 ≈ 1.084.
    gui.frame(body, {{tip.x, tip.y - 20}, true});
    EXPECT_NEAR(settings.position, 1.0 + 0.75 * 20 / 178.125, 1e-4);
}

// ---- wheel outlines ----

WheelInView wheel_at(std::array<double, 3> centre, bool rotates = true, std::array<double, 3> axis = {0, 0, 1}) {
    // The radius of 0.5 becomes 400 points across and 237.5 points down under flat_matrix, so a
    // rim shows as an ellipse on this screen.
    return WheelInView{centre, axis, 0.5, 0.1, rotates};
}

TEST(WheelOutlines, TwoFaceCirclesOf49PointsAndAnAxle) {
    // Axis z: b1 = z × y = −x, b2 = z × b1 = −y.
    const WheelInView wheels[] = {wheel_at({0, 0, 0})};
    const auto strokes = wheel_outline_strokes(flat_matrix(), kScreen, wheels, false);
    // The two faces come first and the axle last, and the checks below rely on that order.
    ASSERT_EQ(strokes.size(), 3u);
    for (int face = 0; face < 2; ++face) {
        ASSERT_EQ(strokes[face].points.size(), 49u);
        // Rim points start along b1 and turn towards b2 in 48 steps, with a 49th point to close
        // the loop. Point 0 is therefore at −x, point 12 a quarter turn on at −y, which is down
        // the screen, and point 24 opposite point 0.
        expect_point(strokes[face].points[0], {800 - 400, 475}, "rim point 0");
        expect_point(strokes[face].points[12], {800, 475 + 237.5f}, "rim point 12", 1e-2f);
        expect_point(strokes[face].points[24], {800 + 400, 475}, "rim point 24", 1e-2f);
        expect_point(strokes[face].points[48], strokes[face].points[0], "rim point 48");
        EXPECT_FALSE(strokes[face].dashed);
        EXPECT_EQ(strokes[face].colour, IM_COL32(46, 214, 255, 255));
    }
    ASSERT_EQ(strokes[2].points.size(), 2u);
    // The axle runs along z, which this matrix ignores, so it shrinks to a single point and lands
    // on the wheel's centre. The two faces coincide for the same reason.
    expect_point(strokes[2].points[0], {800, 475}, "axle");
}

TEST(WheelOutlines, ColoursFollowThePlaceInTheListAndStillWheelsAreDashedGrey) {
    std::vector<WheelInView> wheels;
    // Wheel 2 is the only one on the negative z side, so it alone is missing when the last
    // argument asks for skipping. Nine turning wheels are one more than there are colours.
    for (int i = 0; i < 9; ++i) wheels.push_back(wheel_at({0.1 * i, 0, i == 2 ? -0.3 : 0.3}));
    wheels.push_back(wheel_at({0, 0, 0.3}, false));
    struct Case {
        bool skip;
        std::vector<std::size_t> drawn;
    };
    const Case cases[] = {{false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}, {true, {0, 1, 3, 4, 5, 6, 7, 8, 9}}};
    for (const Case& c : cases) {
        const auto strokes = wheel_outline_strokes(flat_matrix(), kScreen, wheels, c.skip);
        std::vector<std::size_t> drawn;
        for (const WheelStroke& s : strokes) {
            // A wheel gives several strokes in a row; they are folded into one entry so that the
            // list shows which wheels were drawn and in what order.
            if (drawn.empty() || drawn.back() != s.wheel) drawn.push_back(s.wheel);
        }
        EXPECT_EQ(drawn, c.drawn) << (c.skip ? "skipping" : "all");
        for (const WheelStroke& s : strokes) {
            // The colour follows the wheel's place in the full list, not the number drawn so far,
            // so wheel 3 keeps its colour whether or not wheel 2 is skipped.
            if (s.wheel == 3) {
                EXPECT_EQ(s.colour, IM_COL32(240, 115, 201, 255)) << "the wheel after a skipped one";
            }
            // Index 8 has the same colour as index 0 in the test above, so the palette repeats
            // after eight wheels.
            if (s.wheel == 8) {
                EXPECT_EQ(s.colour, IM_COL32(46, 214, 255, 255)) << "the 9th wheel";
            }
            if (s.wheel == 9) {
                EXPECT_TRUE(s.dashed);
                EXPECT_EQ(s.colour, IM_COL32(160, 170, 180, 191));
            } else {
                EXPECT_FALSE(s.dashed);
            }
        }
    }
}

TEST(WheelOutlines, PointsBehindTheCamera) {
    // w = z + 1. Axis x: b1 = x × y = z, so rim point 0 lies at the centre's z + 0.5 and
    // point 24 at z − 0.5.
    const Mat4 m = flat_matrix(true, 1.0f);
    // Here w is 0.6 at rim point 0 (−0.9 + 0.5 + 1) and −0.4 at point 24. For the next wheel point
    // 0 already has w = −1.6 + 0.5 + 1 = −0.1.
    const WheelInView half_behind = wheel_at({0, 0, -0.9}, true, {1, 0, 0});   // point 0 in front, 24 behind
    const WheelInView start_behind = wheel_at({0, 0, -1.6}, true, {1, 0, 0});  // point 0 behind
    const WheelInView in_front = wheel_at({0, 0, 2.0});
    struct Case {
        const char* name;
        std::vector<WheelInView> wheels;
        std::vector<std::size_t> stroke_wheels;
    };
    // The two failures act differently. A rim that goes behind part of the way loses only itself,
    // and wheel 1 still gets its three strokes. A rim whose first point is behind stops the whole
    // list, so the third wheel is not drawn although it stands in front.
    const Case cases[] = {
        // Both faces are left out, the axle (ends at z −0.9 ± 0.14) still drawn, the next wheel too.
        {"a rim partly behind", {half_behind, in_front}, {0, 1, 1, 1}},
        {"a rim starting behind ends the painting", {in_front, start_behind, in_front}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<std::size_t> got;
        for (const WheelStroke& s : wheel_outline_strokes(m, kScreen, c.wheels, false)) got.push_back(s.wheel);
        EXPECT_EQ(got, c.stroke_wheels) << c.name;
    }
}

TEST(WheelOutlines, DashesRunOnAcrossCorners) {
    const ImVec2 line[] = {{0, 0}, {20, 0}};
    // Dashes of 4 with gaps of 4 over 20 points cover 0–4, 8–12 and 16–20, so the last one ends
    // exactly at the line's end.
    const auto straight = dashed_segments(line, 4.0f, 4.0f);
    ASSERT_EQ(straight.size(), 3u);
    expect_point(straight[1][0], {8, 0}, "second dash start");
    expect_point(straight[2][1], {20, 0}, "last dash end");
    // The gap from 4 to 8 turns the corner at 6: the next dash starts 2 up the second leg.
    const ImVec2 corner[] = {{0, 0}, {6, 0}, {6, 6}};
    const auto bent = dashed_segments(corner, 4.0f, 4.0f);
    // The path is 12 points long and has room for 0–4 and 8–12. If the pattern started again at
    // each corner, the second dash would begin at (6, 0) and not at (6, 2).
    ASSERT_EQ(bent.size(), 2u);
    expect_point(bent[0][1], {4, 0}, "first dash end");
    expect_point(bent[1][0], {6, 2}, "second dash start");
    expect_point(bent[1][1], {6, 6}, "second dash end");
}

// ---- colour legend ----

LegendSettings speed_view(std::string_view color_map = "5") { return {"smoke", "0", color_map, "0"}; }
// The four texts are the view mode, the slice's quantity, the speed colour map and the pressure
// palette. The "5" here is a speed map and does not affect a pressure legend.
LegendSettings pressure_view(std::string_view palette = "0") { return {"pressure", "0", "5", palette}; }

std::vector<std::string> tick_labels(const LegendContent& c) {
    std::vector<std::string> labels;
    for (const LegendTick& t : c.ticks) labels.push_back(t.label);
    return labels;
}

TEST(Legend, SpeedTicksAndCaptions) {
    const LegendContent c = legend_content(speed_view(), 100.0, 1.0f);
    EXPECT_FALSE(c.pressure);
    // Ticks are listed from the top of the bar down. Each is a fixed multiple of U shown with its
    // speed, so at 100 km/h the top one is 1.3 × 100 = 130.
    EXPECT_EQ(tick_labels(c), (std::vector<std::string>{"130 km/h · 1.3 U", "100 km/h · 1 U", "70 km/h · 0.7 U",
                                                         "35 km/h · 0.35 U", "0 km/h · 0 U"}));
    EXPECT_EQ(c.caption_title, "Velocity magnitude · kestrum (click)");
    EXPECT_EQ(c.caption_speed, "U = 100 km/h (free stream)");

    // Shown halves round away from zero.
    const LegendContent half = legend_content(speed_view(), 54.5, 1.0f);
    EXPECT_EQ(half.caption_speed, "U = 55 km/h (free stream)");
    // 54.5 has to read 55 in the tick as well as in the caption; rounding halves to even would
    // give 54.
    EXPECT_EQ(tick_labels(half)[1], "55 km/h · 1 U");

    const LegendContent still = legend_content(speed_view(), 0.0, 1.0f);
    EXPECT_EQ(still.caption_speed, "U = 0 km/h (free stream)");
    for (const std::string& label : tick_labels(still)) EXPECT_TRUE(label.starts_with("0 km/h")) << label;
}

TEST(Legend, PressureTicksAreTheCoefficientOverTheSurfaceScale) {
    struct Case {
        const char* name;
        LegendSettings settings;
        float scale;
        std::vector<std::string> labels;
    };
    const std::vector<std::string> plain{"+1", "+0.5", "0", "-0.5", "-1", "-1.5", "-2"};
    // The tick values run from +1 to −2 in steps of 0.5 and are divided by P, with two decimals
    // once P differs from 1: 0.5 / 2 reads +0.25. A P of zero or less would divide by zero or turn
    // the signs over, so it is treated as 1.
    const Case cases[] = {
        {"P = 1", pressure_view(), 1.0f, plain},
        {"P = 2", pressure_view(), 2.0f, {"+0.50", "+0.25", "0.00", "-0.25", "-0.50", "-0.75", "-1.00"}},
        {"P = 0 counts as 1", pressure_view(), 0.0f, plain},
        {"P < 0 counts as 1", pressure_view(), -3.0f, plain},
        {"the slice coloured by Cp ignores P", {"slice", "1", "5", "0"}, 2.0f, plain},
    };
    for (const Case& c : cases) {
        const LegendContent content = legend_content(c.settings, 100.0, c.scale);
        EXPECT_TRUE(content.pressure) << c.name;
        EXPECT_EQ(tick_labels(content), c.labels) << c.name;
    }
    // Within 0.001 of 1 the labels keep the shortest form of w / P.
    const LegendContent near_one = legend_content(pressure_view(), 100.0, 1.0004f);
    const std::string half = near_one.ticks[1].label;
    ASSERT_TRUE(half.starts_with("+")) << half;
    // The plus sign is cut off before parsing. Reading the text back must give the very same
    // float, about 0.4998, so the label may not be rounded to fewer digits than that takes.
    EXPECT_EQ(std::stof(half.substr(1)), 0.5f / 1.0004f) << half;
    EXPECT_GT(half.size(), 5u) << half;
}

TEST(Legend, CaptionsNameTheViewAndTheOption) {
    struct Case {
        LegendSettings settings;
        const char* title;
        const char* second;
    };
    // A slice shows pressure only when its second text is "1". In the third case it is "0", so the
    // title takes colour map \"2\", and the palette in the last text is ignored.
    const Case cases[] = {
        {{"pressure", "0", "5", "1"}, "Surface pressure · Teal / neutral / copper (click)", "pressure coefficient Cp"},
        {{"slice", "1", "5", "2"}, "Pressure coefficient Cp · Violet / neutral / green (click)", "pressure coefficient Cp"},
        {{"slice", "0", "2", "2"}, "Velocity magnitude · Cool–warm (click)", "U = 216 km/h (free stream)"},
        {{"pressure", "0", "5", "5"}, "Surface pressure · Suction / neutral / stagnation (click)", "pressure coefficient Cp"},
    };
    for (const Case& c : cases) {
        const LegendContent content = legend_content(c.settings, 216.0, 1.0f);
        EXPECT_EQ(content.caption_title, c.title);
        EXPECT_EQ(content.caption_speed, c.second);
    }
}

TEST(Legend, OptionTextsGiveLabelsAndColourIndices) {
    struct Case {
        std::string_view value;
        bool pressure;
        std::string_view label;
        std::uint32_t index;
    };
    // Label and index are worked out separately. The label goes by the exact text, so "+3" is
    // labelled kestrum, while the index parser accepts the sign and gives 3. A trailing space, a
    // minus sign or a value past 32 bits makes the index fall back to 5 for speed; empty text
    // falls back to 0 for pressure.
    const Case cases[] = {
        {"0", false, "Default", 0},
        {"3", false, "Viridis", 3},
        {"6", false, "Smoke", 6},
        {"7", false, "kestrum", 7},
        {"", false, "kestrum", 5},
        {"x", false, "kestrum", 5},
        {"+3", false, "kestrum", 3},
        {"+", false, "kestrum", 5},
        {"-1", false, "kestrum", 5},
        {"3 ", false, "kestrum", 5},
        {"007", false, "kestrum", 7},
        {"4294967295", false, "kestrum", 4294967295u},
        {"4294967296", false, "kestrum", 5},
        {"2", true, "Violet / neutral / green", 2},
        {"5", true, "Suction / neutral / stagnation", 5},
        {"", true, "Suction / neutral / stagnation", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(legend_option_label(c.value, c.pressure), c.label) << "'" << c.value << "'";
        EXPECT_EQ(legend_colour_index(c.value, c.pressure), c.index) << "'" << c.value << "'";
    }
}

TEST(Legend, SegmentsTakeTheirPaletteAtTheirCentreValue) {
    using Bytes = std::array<std::uint8_t, 3>;
    struct Case {
        const char* name;
        LegendSettings settings;
        int segment;
        Bytes expected;
    };
    // Segment 0 is centred on 1.3 − 1.3 × 0.5 / 48 = 1.28646 (speed) or 1 − 3 × 0.5 / 48
    // (pressure), segment 47 on −1.96875 (pressure); values worked by hand from the maps.
    const Case cases[] = {
        {"kestrum", speed_view("5"), 0, {180, 2, 20}},
        {"unreadable values take kestrum", speed_view(""), 0, {180, 2, 20}},
        {"a letter takes kestrum", speed_view("x"), 0, {180, 2, 20}},
        {"7 takes the Default map", speed_view("7"), 0, {241, 161, 79}},
        {"+3 is Viridis", speed_view("+3"), 0, {246, 229, 39}},
        {"suction palette at the bottom", pressure_view("0"), 47, {17, 38, 95}},
        {"a palette beyond the table is grey", pressure_view("5"), 20, {234, 234, 234}},
    };
    // Segments count from the top, and the value is taken at the middle of each: pressure segment
    // 20 stands for 1 − 3 × 20.5 / 48 ≈ −0.28. Colours follow the parsed index and not the label,
    // so "+3" is coloured as Viridis.
    for (const Case& c : cases) {
        const LegendContent content = legend_content(c.settings, 100.0, 1.0f);
        EXPECT_EQ(content.segments[c.segment], c.expected) << c.name;
    }
}

TEST(Legend, TheBoxAndTheBarHangFromTheTopRight) {
    // The right edge is 1600 − 352 = 1248. Box and bar both end there, the bar being 14 points
    // wide and 174 high, which makes each of its 48 segments 3.625 points high.
    const LegendLayout shown = legend_layout(kScreen, -352.0f);
    expect_point(shown.box.min, {1600 - 352 - 210, 128}, "box");
    expect_point(shown.box.max, {1600 - 352, 348}, "box");
    expect_point(shown.bar.min, {1600 - 352 - 14, 168}, "bar");
    expect_point(shown.bar.max, {1600 - 352, 342}, "bar");
    expect_point(legend_layout(kScreen, -12.0f).bar.max, {1588, 342}, "bar with the panels hidden");
}

struct LegendClick {
    bool clicked = false;
    bool gui_wanted_mouse = false;
};

LegendClick click_legend(GuiFrames& gui, ImVec2 at, bool secondary) {
    Settings settings;
    LegendClick result;
    const auto body = [&] {
        // The value is gathered over all three frames, since ImGui may claim the mouse in just one
        // of them.
        result.gui_wanted_mouse = result.gui_wanted_mouse || ImGui::GetIO().WantCaptureMouse;
        // The legend has to be the left operand. With the order turned round, a click already
        // recorded would skip the call and leave the bar unpainted in the frames that follow.
        result.clicked = overlay_legend(settings, 100.0, -12.0f, 1.0f) || result.clicked;
    };
    gui.frame(body, PointerInput{at, false});
    gui.frame(body, PointerInput{at, !secondary, secondary});
    gui.frame(body, PointerInput{at, false});
    return result;
}

TEST(Legend, OnlyAPrimaryClickOnTheBarCounts) {
    GuiFrames gui;
    const LegendLayout layout = legend_layout(kScreen, -12.0f);
    const ImVec2 on_bar{layout.bar.min.x + 7, layout.bar.min.y + 80};
    const LegendClick primary = click_legend(gui, on_bar, false);
    EXPECT_TRUE(primary.clicked);
    EXPECT_FALSE(click_legend(gui, on_bar, true).clicked);
    // This point lies inside the legend's box but well to the left of the bar, so the box as a
    // whole must not take the mouse.
    const LegendClick beside = click_legend(gui, {layout.box.min.x + 60, layout.bar.min.y + 80}, false);
    EXPECT_FALSE(beside.clicked);
    EXPECT_FALSE(beside.gui_wanted_mouse) << "a click beside the bar reaches the 3D view";
}

// ---- painted pixels ----

class OverlayPixels : public test::GpuTest {
protected:
    static constexpr std::uint32_t kWidth = 400;
    static constexpr std::uint32_t kHeight = 400;

    // The target after two frames of `body` over black.
    std::vector<std::uint8_t> draw(const std::function<void()>& body) {
        // The renderer below reads the font atlas of the current ImGui context, so this object is
        // declared first; destruction runs in reverse order, and the renderer goes before it.
        GuiFrames gui;
        GuiRenderer renderer(gpu.device, *ImGui::GetIO().Fonts, {gpu::TextureFormat::Rgba8Unorm, std::nullopt, 1, false});
        EXPECT_TRUE(renderer.valid());
        for (int frame = 0; frame < 2; ++frame) {
            // The size is set before each NewFrame, because ImGui reads it there. It must match
            // the target, or the positions that the tests compute for 400 × 400 would miss the
            // painted pixels.
            ImGui::GetIO().DisplaySize = ImVec2(kWidth, kHeight);
            ImGui::NewFrame();
            body();
            ImGui::Render();
        }
        // The draw data belongs to the last rendered frame and stays valid only until the next
        // NewFrame, so it is used right after the loop.
        const ImDrawData& data = *ImGui::GetDrawData();
        gpu.device.push_error_scope(gpu::ErrorFilter::Validation);
        auto target = test::draw_gui_into_target(gpu.device, gpu.queue, renderer, data, gpu::TextureFormat::Rgba8Unorm,
                                                 kWidth, kHeight, {0, 0, 0, 1});
        auto bytes = test::read_texture(gpu.device, target);
        const auto error = gpu.device.pop_error_scope();
        // The message is read only when the expectation fails, which is just when an error exists.
        EXPECT_FALSE(error.has_value()) << error->message;
        return bytes;
    }
};

TEST_F(OverlayPixels, EachMarksDiscShowsItsColour) {
    // The default camera's view: the three tips apart from one another.
    const float yaw = -0.75f, pitch = 0.38f;
    const auto bytes = draw([&] { paint_axis_marks(yaw, pitch, -12.0f); });
    // The rectangle repeats the target's size, so the computed centre, (290, 68), matches the one
    // the marks were painted around.
    const ImVec2 c = axis_marks_centre({{0, 0}, {float(kWidth), float(kHeight)}}, -12.0f);
    const auto tips = axis_mark_tips(c, yaw, pitch);
    const std::pair<char, std::array<int, 3>> discs[] = {{'X', {230, 70, 80}}, {'Y', {120, 200, 80}}, {'Z', {70, 130, 240}}};
    for (const auto& [label, rgb] : discs) {
        const AxisTip& t = tip_of(tips, label, 1);
        // Below the label's letter, inside the disc of radius 8.
        const auto px = test::texel(bytes, kWidth, static_cast<std::uint32_t>(t.tip.x), static_cast<std::uint32_t>(t.tip.y + 6));
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[k], rgb[k], 2) << label << " channel " << k;
    }
    // The backdrop disc between the tips: (13, 20, 33) premultiplied at alpha 170 over black.
    const auto backdrop = test::texel(bytes, kWidth, static_cast<std::uint32_t>(c.x - 30), static_cast<std::uint32_t>(c.y + 40));
    // The backdrop is stored with straight alpha and blended over black, which brings the
    // premultiplied bytes back: 20 × 170 / 255 ≈ 13, 30 gives 20 and 50 gives about 33.
    EXPECT_NEAR(backdrop[0], 13, 2);
    EXPECT_NEAR(backdrop[1], 20, 2);
    EXPECT_NEAR(backdrop[2], 33, 2);
}

TEST_F(OverlayPixels, TheLegendBarShowsItsSegments) {
    Settings settings;
    settings.view_mode.set("slice");
    settings.color_map.set("3");
    const auto bytes = draw([&] { overlay_legend(settings, 100.0, -12.0f, 1.0f); });
    const LegendLayout layout = legend_layout({{0, 0}, {float(kWidth), float(kHeight)}}, -12.0f);
    // The expected colours come from the same settings as the painted legend, so this checks the
    // drawing and leaves the palette values to the earlier test.
    const LegendContent content = legend_content(legend_settings_of(settings), 100.0, 1.0f);
    const float segment = (layout.bar.max.y - layout.bar.min.y) / kLegendSegments;
    // The samples are the first segment, one in the middle and the last, each taken at its centre,
    // away from the blended edges. Segment 20 is read at 168 + 3.625 × 20.5 ≈ 242 points down,
    // halfway across the 14-point bar.
    for (const int i : {0, 20, 47}) {
        const auto px = test::texel(bytes, kWidth, static_cast<std::uint32_t>(layout.bar.min.x + 7),
                                    static_cast<std::uint32_t>(layout.bar.min.y + segment * (i + 0.5f)));
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[k], content.segments[i][k], 1) << "segment " << i << " channel " << k;
    }
}

}  // namespace
}  // namespace kestrum
