// The smoke nozzle's gizmo: where the nozzle sits in the grid, which handle the pointer takes,
// how drags move and size the nozzle, and a drag through GUI frames that outruns its handle.
#include "app/view/nozzle_gizmo.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/panels/gui_frames.hpp"
#include "app/shell/app_state.hpp"

namespace kestrum {
namespace {

const ScreenRect kScreen{{0, 0}, {1600, 950}};

// An oblique view along x: clip x = z + 0.3 x, clip y = y + 0.2 x, depth 0.5, w = 1.
const Mat4& oblique() {
    // The matrix is column-major: m[8] is the share of z in clip x and m[1] the share of x in clip
    // y. The slant gives all three axes a visible direction on the screen, so each handle can be
    // reached.
    static const Mat4 matrix = [] {
        Mat4 m{};
        m[0] = 0.3f;
        m[8] = 1.0f;
        m[1] = 0.2f;
        m[5] = 1.0f;
        m[14] = 0.5f;
        m[15] = 1.0f;
        return m;
    }();
    return matrix;
}

// 101 × 101 × 81 coarse cells of 0.01 view units, 20 to a reference length.
ViewDomain tunnel(std::uint32_t ny = 101, bool symmetric = false) {
    ViewDomain d;
    d.cells_per_d = 20.0;
    d.scale = 0.01;
    d.dims = {101, ny, 81};
    d.symmetric = symmetric;
    return d;
}

// The values are fractions of the grid's span: the centre in x, y and z, then the width along z
// and the height along y.
constexpr NozzleValues kDefault{0.08, 0.3, 0.5, 0.48, 0.45};

// Under oblique() w is 1 for every point, so the projection has a value and is dereferenced
// without a check.
ImVec2 screen(const NozzleView& v, const GridPoint& p) { return *project_grid_point(oblique(), *v.domain, kScreen, p); }

TEST(NozzleGizmo, PlacementOverTheCellCentres) {
    // Spans run between cell centres, so 101 cells span 100, starting at 0.5. The centre is 0.5 +
    // 0.08 × 100 = 8.5 in x and 0.5 + 0.5 × 80 = 40.5 in z; the half width is 0.48 × 80 / 2 =
    // 19.2.
    const NozzlePlacement p = nozzle_placement(tunnel(), kDefault);
    EXPECT_EQ(p.span, (std::array<double, 3>{100, 100, 80}));
    EXPECT_EQ(p.centre, (GridPoint{8.5, 30.5, 40.5}));
    EXPECT_DOUBLE_EQ(p.half_width, 19.2);
    EXPECT_DOUBLE_EQ(p.half_height, 22.5);
    // Under the symmetry plane both halves count: the middle is z = 0.
    const NozzlePlacement mirrored = nozzle_placement(tunnel(101, true), kDefault);
    EXPECT_DOUBLE_EQ(mirrored.z_low, -80.5);
    EXPECT_DOUBLE_EQ(mirrored.centre[2], 0.0);
}

TEST(NozzleGizmo, TheArmsAreSixAndAHalfPercentOfTheViewWide) {
    const ViewDomain d = tunnel();
    const auto v = nozzle_view(oblique(), d, kScreen, kDefault);
    ASSERT_TRUE(v.has_value());
    const ImVec2 c = screen(*v, v->placement.centre);
    // One view unit along the screen's x direction (0.287, 0, 0.958) spans 835.6 points.
    EXPECT_NEAR(v->arm, 0.13 * 1600 * 0.5 / 835.57 / 0.01, 1e-2);
    // Only x and z enter clip x here: 8.5 and 40.5 cells are 0.085 and 0.405 view units, which
    // puts the centre at about 1144.4 points.
    EXPECT_NEAR(c.x, 800 + 800 * (0.405 + 0.3 * 0.085), 1e-2);
}

TEST(NozzleGizmo, TheHandleUnderThePointer) {
    const ViewDomain d = tunnel();
    const auto v = *nozzle_view(oblique(), d, kScreen, kDefault);
    const GridPoint& c = v.placement.centre;
    const ImVec2 w = screen(v, {c[0], c[1], c[2] + v.placement.half_width});
    const ImVec2 h = screen(v, {c[0], c[1] + v.placement.half_height, c[2]});
    const ImVec2 y_arm = screen(v, {c[0], c[1] + 0.6 * v.arm, c[2]});
    const ImVec2 yz = screen(v, {c[0], c[1] + 0.33 * v.arm, c[2] + 0.33 * v.arm});
    struct Case {
        const char* name;
        ImVec2 pointer;
        NozzleHandle expected;
    };
    // The reach of the size squares is tested for x and y separately: an offset of 10.5 points
    // both ways is almost 15 points away and still hits, which a round area of radius 11 would
    // miss.
    const Case cases[] = {
        {"within 11 points of the width square in x and y", {w.x + 10.5f, w.y - 10.5f}, {NozzleHandleKind::Width}},
        {"within 11 points of the height square", {h.x - 10.0f, h.y + 10.0f}, {NozzleHandleKind::Height}},
        {"on the y arrow", {y_arm.x + 3.0f, y_arm.y}, {NozzleHandleKind::Axis, 1, 0}},
        {"on the y–z square", yz, {NozzleHandleKind::Plane, 1, 2}},
        {"nowhere near", {10, 10}, {}},
    };
    for (const Case& k : cases) EXPECT_EQ(nozzle_hot_handle(v, k.pointer), k.expected) << k.name;
}

TEST(NozzleGizmo, DragsMoveAtAFifthOfThePointersSpeedAndKeepSizesInRange) {
    const ViewDomain d = tunnel();
    const auto v = *nozzle_view(oblique(), d, kScreen, kDefault);
    const GridPoint& c = v.placement.centre;
    const ImVec2 centre = screen(v, c);
    // This is how far the pointer travels on the screen when the nozzle moves one arm along an
    // axis; the cases build their drags from it.
    const auto direction = [&](int axis) {
        GridPoint e = c;
        e[axis] += v.arm;
        const ImVec2 s = screen(v, e);
        return ImVec2(s.x - centre.x, s.y - centre.y);
    };
    const ImVec2 vy = direction(1), vz = direction(2);

    struct Case {
        const char* name;
        NozzleHandle handle;
        ImVec2 delta;
        int index;
        double expected;
    };
    // The arm is about 12.4 cells, so dragging by its full length moves the nozzle about 2.5
    // cells, or 0.025 of the 100-cell y span. The width gains twice the distance because its
    // handle sits on one edge and the centre stays put.
    const double fifth = 0.2 * v.arm;
    const Case cases[] = {
        {"y arrow by its arm", {NozzleHandleKind::Axis, 1, 0}, vy, 1, 0.3 + fifth / 100},
        {"y arrow across it", {NozzleHandleKind::Axis, 1, 0}, {-vy.y, vy.x}, 1, 0.3},
        {"width by its arm", {NozzleHandleKind::Width}, vz, 3, 0.48 + 2 * fifth / 80},
        // 0.002 D over the 80-cell z span.
        {"width never below 0.002 D", {NozzleHandleKind::Width}, {-vz.x * 100, -vz.y * 100}, 3, 0.002 * 20 / 80},
        {"height never above the span", {NozzleHandleKind::Height}, {vy.x * 100, vy.y * 100}, 4, 1.0},
        {"y–z square: y part", {NozzleHandleKind::Plane, 1, 2}, {vy.x + 0.5f * vz.x, vy.y + 0.5f * vz.y}, 1, 0.3 + fifth / 100},
        {"y–z square: z part", {NozzleHandleKind::Plane, 1, 2}, {vy.x + 0.5f * vz.x, vy.y + 0.5f * vz.y}, 2, 0.5 + 0.5 * fifth / 80},
    };
    for (const Case& k : cases) {
        // Values and drag start afresh for each case, so no case builds on the one before.
        NozzleValues n = kDefault;
        NozzleDrag drag{k.handle, kDefault, {0, 0}};
        drag_nozzle(n, drag, v, k.delta);
        EXPECT_NEAR(n[k.index], k.expected, 1e-4) << k.name;
    }

    // A grid one cell high: height and y moves change nothing.
    const ViewDomain flat = tunnel(1);
    // One cell leaves a y span of 0 between cell centres. The values must stay exactly equal, so a
    // division by that span would be noticed.
    const auto thin = *nozzle_view(oblique(), flat, kScreen, kDefault);
    for (const NozzleHandle handle : {NozzleHandle{NozzleHandleKind::Height}, NozzleHandle{NozzleHandleKind::Axis, 1, 0}}) {
        NozzleValues n = kDefault;
        NozzleDrag drag{handle, kDefault, {0, 0}};
        drag_nozzle(n, drag, thin, {0, -300});
        EXPECT_EQ(n, kDefault);
    }
}

TEST(NozzleGizmo, ADragThatLeavesTheHandleQuicklyKeepsGoing) {
    test::GuiFrames gui;
    Settings settings;
    const ViewDomain d = tunnel();
    // The handle is located from kDefault, while the gizmo paints the settings' own nozzle. The
    // press therefore lands only while a new Settings holds matching values.
    const auto v = *nozzle_view(oblique(), d, kScreen, kDefault);
    const GridPoint& c = v.placement.centre;
    const ImVec2 w = screen(v, {c[0], c[1], c[2] + v.placement.half_width});
    const auto body = [&] { paint_nozzle_gizmo(settings, d, oblique()); };
    gui.frame(body, {w, false});
    gui.frame(body, {w, true});
    // The pointer jumps 150 points in one frame, far outside the 11-point square, so the drag has
    // to hold on to its handle and not look for one under the pointer again.
    gui.frame(body, {{w.x + 150, w.y}, true});
    const double after_first = settings.particle_nozzle[3];
    EXPECT_GT(after_first, 0.48);
    gui.frame(body, {{w.x + 300, w.y}, true});
    EXPECT_GT(settings.particle_nozzle[3], after_first);
    gui.frame(body, {{w.x + 300, w.y}, false});
    const double released = settings.particle_nozzle[3];
    gui.frame(body, {{w.x + 400, w.y}, false});
    EXPECT_EQ(settings.particle_nozzle[3], released) << "the drag ended with the button";
}

TEST(NozzleGizmo, ShownOnlyWithThePanelsAndNoImportWaiting) {
    AppState state = default_app_state();
    EXPECT_TRUE(shows_nozzle_gizmo(state));
    state.settings.view_mode.set("slice");
    EXPECT_FALSE(shows_nozzle_gizmo(state));
    state.settings.view_mode.set("lines");
    EXPECT_TRUE(shows_nozzle_gizmo(state));
    state.show_panels = false;
    EXPECT_FALSE(shows_nozzle_gizmo(state));
    // The panels are shown again first, so that the waiting import is the only reason left to hide
    // the gizmo.
    state.show_panels = true;
    state.pending_import = PendingImport{};
    EXPECT_FALSE(shows_nozzle_gizmo(state));
    drop_app_state(state);
}

}  // namespace
}  // namespace kestrum
