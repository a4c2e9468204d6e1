#include "moving/wheel_recognition.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <optional>
#include <vector>

#include "support/limited_child.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

using Tris = std::vector<Triangle>;

// Car models: up +z, the front towards -y, so the flow runs along +y and the width is x.
constexpr WheelAxisMap kCarAxes{{{0, 1, 0}, {0, 0, 1}, {1, 0, 0}}};

Vertex vertex(const Point3& p) { return {float(p[0]), float(p[1]), float(p[2])}; }

// A closed cylinder: two rings joined by a tread, the caps fanned from their centres.
// The first ring vertex lies straight below the centre along `down`.
void add_cylinder(Tris& out, const Point3& center, double radius, double width, int axle, int down_axis, int sides) {
    const int third = 3 - axle - down_axis;
    auto at = [&](double angle, double along) {
        Point3 p = center;
        p[axle] += along;
        p[down_axis] -= radius * std::cos(angle);
        p[third] += radius * std::sin(angle);
        return vertex(p);
    };
    Point3 cap0 = center;
    Point3 cap1 = center;
    cap0[axle] -= width / 2;
    cap1[axle] += width / 2;
    for (int i = 0; i < sides; ++i) {
        const double a0 = 2 * std::numbers::pi * i / sides;
        const double a1 = 2 * std::numbers::pi * (i + 1) / sides;
        const Vertex p0 = at(a0, -width / 2), p1 = at(a1, -width / 2);
        const Vertex q0 = at(a0, width / 2), q1 = at(a1, width / 2);
        out.push_back({{p0, p1, q1}});
        out.push_back({{p0, q1, q0}});
        out.push_back({{vertex(cap0), p1, p0}});
        out.push_back({{vertex(cap1), q0, q1}});
    }
}

void add_box(Tris& out, const Point3& lo, const Point3& hi) {
    auto c = [&](int i) { return Vertex{float(i & 1 ? hi[0] : lo[0]), float(i & 2 ? hi[1] : lo[1]), float(i & 4 ? hi[2] : lo[2])}; };
    const int faces[6][4] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
    for (const auto& f : faces) {
        out.push_back({{c(f[0]), c(f[1]), c(f[2])}});
        out.push_back({{c(f[0]), c(f[2]), c(f[3])}});
    }
}

// A car of length 4 and width 1.8 whose body stands clear of the floor on four tyres of
// radius 0.32 and width 0.24, axles along x.
Tris box_car(int sides, bool right_tyres = true) {
    Tris car;
    add_box(car, {-0.9, 0.0, 0.25}, {0.9, 4.0, 1.4});
    for (double y : {0.85, 3.2}) {
        add_cylinder(car, {-0.78, y, 0.32}, 0.32, 0.24, 0, 2, sides);
        if (right_tyres) add_cylinder(car, {0.78, y, 0.32}, 0.32, 0.24, 0, 2, sides);
    }
    return car;
}

Tris mirrored(Tris tris, int axis) {
    for (Triangle& t : tris) {
        for (Vertex& v : t.v) v[axis] = -v[axis];
    }
    return tris;
}

// Finds the wheel nearest to `center` among `wheels`.
const VehicleWheel* nearest(const std::vector<VehicleWheel>& wheels, const Point3& center) {
    const VehicleWheel* best = nullptr;
    double best_d = std::numeric_limits<double>::infinity();
    for (const auto& w : wheels) {
        const double d = std::hypot(w.center[0] - center[0], w.center[1] - center[1], w.center[2] - center[2]);
        if (d < best_d) best = &w, best_d = d;
    }
    return best;
}

void expect_car_wheels(const std::vector<VehicleWheel>& wheels, double up_sign, double across_sign) {
    ASSERT_EQ(wheels.size(), 4u);
    for (double x : {-0.78, 0.78}) {
        for (double y : {0.85, 3.2}) {
            const VehicleWheel* w = nearest(wheels, {x, y, up_sign * 0.32});
            ASSERT_NE(w, nullptr);
            EXPECT_NEAR(w->center[0], x, 0.02);
            EXPECT_NEAR(w->center[1], y, 0.02);
            EXPECT_NEAR(w->center[2], up_sign * 0.32, 0.02);
            EXPECT_NEAR(std::fabs(w->axis[0]), 1.0, 1e-9);
            if (across_sign != 0) {
                EXPECT_EQ(w->axis[0], across_sign);
            }
            EXPECT_EQ(w->axis[1], 0.0);
            EXPECT_EQ(w->axis[2], 0.0);
            EXPECT_NEAR(w->radius, 0.32, 0.03 * 0.32);
            EXPECT_NEAR(w->width, 0.24, 0.02);
        }
    }
}

bool multiple_of(double value, double step) {
    const double k = value / step;
    return std::fabs(k - std::round(k)) < 1e-9;
}

TEST(WheelRecognition, TheCarAssetHasFourWheelsFromItsSeparateTyres) {
    const TriangleMesh car = test::read_asset("car.stl");
    const auto wheels = recognise_wheels(car.triangles, kCarAxes);
    ASSERT_TRUE(wheels) << message(wheels.error());
    expect_car_wheels(*wheels, 1.0, 0.0);
    // Cylinder fits measure the tyre itself, not a circle of the thinning grid.
    for (const auto& w : *wheels) EXPECT_FALSE(multiple_of(w.radius, 4.0 / 280.0)) << w.radius;
}

TEST(WheelRecognition, FinelyFacetedTyresAreFoundWhereTheyTouchTheFloor) {
    const auto wheels = recognise_wheels(box_car(256), kCarAxes);
    ASSERT_TRUE(wheels) << message(wheels.error());
    expect_car_wheels(*wheels, 1.0, 1.0);
    for (const auto& w : *wheels) {
        EXPECT_TRUE(multiple_of(w.radius, 4.0 / 280.0)) << w.radius;
        EXPECT_GT(w.score, 0.67 * 0.75);
        EXPECT_LE(w.score, 1.0);
    }
    // Candidates come side -x first, then +x.
    EXPECT_LT((*wheels)[0].center[0], 0.0);
    EXPECT_GT((*wheels)[3].center[0], 0.0);
}

TEST(WheelRecognition, CoarseTyresTouchTheFloorInSingleColumnsAndAreFoundAsParts) {
    const auto wheels = recognise_wheels(box_car(28), kCarAxes);
    ASSERT_TRUE(wheels) << message(wheels.error());
    expect_car_wheels(*wheels, 1.0, 1.0);
    for (const auto& w : *wheels) {
        EXPECT_NEAR(w.radius, 0.32, 1e-6);
        EXPECT_NEAR(w.score, 1.0, 1e-5);
    }
}

TEST(WheelRecognition, TyresOnOneSideHaveNoPartnerAndArePartsInstead) {
    const auto wheels = recognise_wheels(box_car(256, false), kCarAxes);
    ASSERT_TRUE(wheels) << message(wheels.error());
    ASSERT_EQ(wheels->size(), 2u);
    for (const auto& w : *wheels) {
        EXPECT_NEAR(w.radius, 0.32, 1e-6);  // a cylinder fit, not a grid circle
        EXPECT_NEAR(w.center[0], -0.78, 1e-6);
    }
}

TEST(WheelRecognition, NegativeAxisMapEntriesComeBackInModelCoordinates) {
    // The same car upside down and mirrored across: up is -z and the width runs along -x.
    const WheelAxisMap axes{{{0, 1, 0}, {0, 0, -1}, {-1, 0, 0}}};
    const auto wheels = recognise_wheels(mirrored(mirrored(box_car(256), 2), 0), axes);
    ASSERT_TRUE(wheels) << message(wheels.error());
    expect_car_wheels(*wheels, -1.0, -1.0);
    for (const auto& w : *wheels) EXPECT_TRUE(multiple_of(w.radius, 4.0 / 280.0)) << w.radius;
}

// Component stage: a body of size 1 (x along the flow, z up, y across) with one tyre.
constexpr WheelAxisMap kPlainAxes{{{1, 0, 0}, {0, 0, 1}, {0, 1, 0}}};

Tris body() {
    Tris t;
    add_box(t, {0.0, -0.3, 0.0}, {1.0, 0.2, 0.5});
    return t;
}

Tris body_with_tyre(const Point3& center, int axle, double width = 0.06, int sides = 24) {
    Tris t = body();
    add_cylinder(t, center, 0.1, width, axle, axle == 2 ? 0 : 2, sides);
    return t;
}

TEST(WheelComponents, ASeparateTyreOnTheFloorIsOneWheel) {
    const auto wheels = recognise_component_wheels(body_with_tyre({0.3, 0.25, 0.1}, 1), kPlainAxes, {});
    ASSERT_TRUE(wheels) << message(wheels.error());
    ASSERT_EQ(wheels->size(), 1u);
    const VehicleWheel& w = wheels->front();
    EXPECT_NEAR(w.center[0], 0.3, 1e-6);
    EXPECT_NEAR(w.center[1], 0.25, 1e-6);
    EXPECT_NEAR(w.center[2], 0.1, 1e-6);
    EXPECT_NEAR(std::fabs(w.axis[1]), 1.0, 1e-9);
    EXPECT_NEAR(w.radius, 0.1, 1e-6);
    EXPECT_NEAR(w.width, 0.06, 1e-6);
    EXPECT_GT(w.score, 0.99);
}

TEST(WheelComponents, FloorContactOrientationAndProportionsDecide) {
    struct Case {
        const char* name;
        Point3 center;
        int axle;
        double width;
        std::size_t wheels;
    };
    const Case cases[] = {
        {"lifted within the floor band", {0.3, 0.25, 0.1 + 0.008}, 1, 0.06, 1},
        {"lifted beyond the floor band", {0.3, 0.25, 0.1 + 0.0095}, 1, 0.06, 0},
        {"axle along up (a turntable)", {0.3, 0.25, 0.03}, 2, 0.06, 0},
        {"axle along the flow", {0.3, 0.25, 0.1}, 0, 0.06, 0},
        {"thin disc", {0.3, 0.25, 0.1}, 1, 0.0155, 0},
        {"disc just thick enough", {0.3, 0.25, 0.1}, 1, 0.0165, 1},
    };
    for (const Case& c : cases) {
        const auto wheels = recognise_component_wheels(body_with_tyre(c.center, c.axle, c.width), kPlainAxes, {});
        ASSERT_TRUE(wheels) << c.name;
        EXPECT_EQ(wheels->size(), c.wheels) << c.name;
    }
}

TEST(WheelComponents, AcceptanceNeedsEnoughVerticesAndTriangles) {
    WheelFit round;
    round.radius = 0.1;
    round.roundness = 1.0;
    round.width_ratio = 0.3;
    round.rim_fraction = 0.9;
    round.rim_spread = 0.0;
    struct Case {
        std::size_t vertices, triangles;
        double roundness, width_ratio, rim_fraction, rim_spread, radius;
        bool accepted;
    };
    const Case cases[] = {
        {40, 60, 1.0, 0.3, 0.9, 0.0, 0.1, true},     {39, 60, 1.0, 0.3, 0.9, 0.0, 0.1, false},
        {40, 59, 1.0, 0.3, 0.9, 0.0, 0.1, false},    {40, 60, 0.86, 0.3, 0.9, 0.0, 0.1, true},
        {40, 60, 0.85, 0.3, 0.9, 0.0, 0.1, false},   {40, 60, 1.0, 0.079, 0.9, 0.0, 0.1, false},
        {40, 60, 1.0, 0.85, 0.9, 0.0, 0.1, true},    {40, 60, 1.0, 0.851, 0.9, 0.0, 0.1, false},
        {40, 60, 1.0, 0.3, 0.119, 0.0, 0.1, false},  {40, 60, 1.0, 0.3, 0.9, 0.071, 0.1, false},
        {40, 60, 1.0, 0.3, 0.9, 0.0, 0.0224, false}, {40, 60, 1.0, 0.3, 0.9, 0.0, 0.0226, true},
        {40, 60, 1.0, 0.3, 0.9, 0.0, 0.225, true},   {40, 60, 1.0, 0.3, 0.9, 0.0, 0.226, false},
    };
    for (const Case& c : cases) {
        WheelFit fit = round;
        fit.roundness = c.roundness;
        fit.width_ratio = c.width_ratio;
        fit.rim_fraction = c.rim_fraction;
        fit.rim_spread = c.rim_spread;
        fit.radius = c.radius;
        EXPECT_EQ(wheel_fit_accepted(fit, c.vertices, c.triangles, 1.0), c.accepted)
            << c.vertices << " " << c.triangles << " " << c.roundness << " " << c.width_ratio << " "
            << c.rim_fraction << " " << c.rim_spread << " " << c.radius;
    }
}

TEST(WheelComponents, AWheelAlreadyFoundNearbyIsKeptInsteadOfThePart) {
    const Tris model = body_with_tyre({0.3, 0.25, 0.1}, 1);
    VehicleWheel earlier{{0.3 + 0.06, 0.25, 0.1}, {0, 1, 0}, 0.095, 0.05, 0.8};  // 0.06 < 0.65 · 0.1
    auto wheels = recognise_component_wheels(model, kPlainAxes, {earlier});
    ASSERT_TRUE(wheels);
    ASSERT_EQ(wheels->size(), 1u);
    EXPECT_EQ(wheels->front().score, 0.8);

    earlier.center[0] = 0.3 + 0.07;  // beyond 0.65 of the larger radius
    wheels = recognise_component_wheels(model, kPlainAxes, {earlier});
    ASSERT_TRUE(wheels);
    ASSERT_EQ(wheels->size(), 2u);
    EXPECT_EQ(wheels->front().score, 0.8);
}

TEST(WheelComponents, ATyreSharingOnlyVertexPositionsWithTheBodyIsPartOfIt) {
    // The tyre's inner cap lies in the plane y = 0; the body gets a sliver triangle on one of
    // its rim vertices and two of its corners, written with -0 or nudged by less than half the
    // weld step.
    struct Case {
        const char* name;
        float y;
        std::size_t wheels;
    };
    const Case cases[] = {
        {"same position", 0.0f, 0},
        {"minus zero", -0.0f, 0},
        {"within half a weld step", 4e-8f, 0},
        {"beyond a weld step", 2e-7f, 1},
    };
    for (const Case& c : cases) {
        Tris model = body_with_tyre({0.3, 0.03, 0.1}, 1);
        // The first tyre vertex below the centre on the y = 0 cap: (0.3, 0, 0).
        model.push_back({{Vertex{0.3f, c.y, 0.0f}, Vertex{0.0f, 0.2f, 0.5f}, Vertex{1.0f, 0.2f, 0.5f}}});
        const auto wheels = recognise_component_wheels(model, kPlainAxes, {});
        ASSERT_TRUE(wheels) << c.name;
        EXPECT_EQ(wheels->size(), c.wheels) << c.name;
    }
}

TEST(WheelComponents, PrincipalAxesFollowTheSpreadOfTheVertices) {
    // Points along a line tilted in the x-y plane, with a small spread along z.
    std::vector<Point3> points;
    for (int i = -5; i <= 5; ++i) {
        points.push_back({i * 0.6, i * 0.8, 0.1});
        points.push_back({i * 0.6, i * 0.8, -0.1});
    }
    const auto axes = principal_axes(points);
    bool found_line = false;
    bool found_z = false;
    for (const Point3& a : axes) {
        EXPECT_NEAR(std::hypot(a[0], a[1], a[2]), 1.0, 1e-12);
        found_line |= std::fabs(std::fabs(a[0] * 0.6 + a[1] * 0.8) - 1.0) < 1e-9;
        found_z |= std::fabs(std::fabs(a[2]) - 1.0) < 1e-9;
    }
    EXPECT_TRUE(found_line);
    EXPECT_TRUE(found_z);
}

TEST(WheelComponents, CylinderFitOfARingMeasuresItAndTurnsItsAxisPositive) {
    std::vector<Point3> ring;
    for (int i = 0; i < 16; ++i) {
        const double a = 2 * std::numbers::pi * i / 16;
        ring.push_back({1.0 + 0.5 * std::cos(a), 2.0 + 0.5 * std::sin(a), 3.0 + (i % 2 ? 0.1 : -0.1)});
    }
    const auto fit = fit_wheel_cylinder({0, 0, -2}, ring);
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->axis, (Point3{0, 0, 1}));
    EXPECT_NEAR(fit->center[0], 1.0, 1e-12);
    EXPECT_NEAR(fit->center[1], 2.0, 1e-12);
    EXPECT_NEAR(fit->center[2], 3.0, 1e-12);
    EXPECT_NEAR(fit->radius, 0.5, 1e-12);
    EXPECT_NEAR(fit->width, 0.2, 1e-12);
    EXPECT_NEAR(fit->width_ratio, 0.2, 1e-12);
    EXPECT_NEAR(fit->rim_fraction, 1.0, 1e-12);
    EXPECT_NEAR(fit->score, 1.0, 1e-9);
}

TEST(WheelContactPatches, ColumnsGroupAcrossASingleEmptyColumn) {
    // Each column holds one point whose x names the column, so the groups show which columns
    // they took and in what order.
    struct Case {
        const char* name;
        std::vector<std::int64_t> columns;  // in the order they enter the map
        std::vector<std::vector<double>> groups;
    };
    const Case cases[] = {
        {"one empty column bridged, two split", {16, 11, 13, 10}, {{10, 11, 13}, {16}}},
        {"adjacent columns", {3, 2, 1}, {{1, 2, 3}}},
        {"two empty columns split", {0, 3}, {{0}, {3}}},
        {"negative indices", {-1, -3, 5}, {{-3, -1}, {5}}},
        {"no columns", {}, {}},
    };
    for (const Case& c : cases) {
        ContactColumns columns;
        for (std::int64_t x : c.columns) columns[x].push_back({double(x), 0.0, 0.0});
        std::vector<std::vector<double>> groups;
        for (const auto& group : contact_groups(columns)) {
            groups.emplace_back();
            for (const Point3& p : group) groups.back().push_back(p[0]);
        }
        EXPECT_EQ(groups, c.groups) << c.name;
    }
    // A column's own points stay in their order, after those of the columns before it.
    ContactColumns columns;
    columns[4] = {{4.0, 0.0, 2.0}, {4.0, 0.0, 1.0}};
    columns[2] = {{2.0, 0.0, 9.0}};
    const auto groups = contact_groups(columns);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0], (std::vector<Point3>{{2.0, 0.0, 9.0}, {4.0, 0.0, 2.0}, {4.0, 0.0, 1.0}}));
}

TEST(WheelContactPatches, PatchesNeedSixPointsAndTheShapeOfATyreFootprint) {
    // A model of length 4 and width 1.8: a patch is 0.072 to 0.648 wide and at most 0.8 long.
    // Points run evenly over [x0, x0 + dx] and [z0, z0 + dz], handed over in falling order.
    struct Case {
        const char* name;
        int n;
        double dx, dz;
        bool patch;
        double z_lo, z_hi;  // from z0 = 0.5
    };
    const Case cases[] = {
        {"five points", 5, 0.05, 0.24, false, 0, 0},
        {"six points: the ends", 6, 0.05, 0.24, true, 0.5, 0.74},
        {"forty points: the second and the second last", 40, 0.05, 0.39, true, 0.51, 0.88},
        {"too wide", 6, 0.05, 0.65, false, 0, 0},
        {"just narrow enough", 6, 0.05, 0.64, true, 0.5, 1.14},
        {"too narrow", 6, 0.05, 0.07, false, 0, 0},
        {"just wide enough", 6, 0.05, 0.075, true, 0.5, 0.575},
        {"too long", 6, 0.81, 0.24, false, 0, 0},
        {"just short enough", 6, 0.79, 0.24, true, 0.5, 0.74},
    };
    const double x0 = 1.0;
    const double z0 = 0.5;
    for (const Case& c : cases) {
        std::vector<Point3> group;
        for (int i = c.n - 1; i >= 0; --i) group.push_back({x0 + c.dx * i / (c.n - 1), 0.0, z0 + c.dz * i / (c.n - 1)});
        const auto patch = contact_patch(group, 4.0, 1.8);
        ASSERT_EQ(patch.has_value(), c.patch) << c.name;
        if (!patch) continue;
        EXPECT_NEAR(patch->x_c, x0 + c.dx / 2, 1e-12) << c.name;
        EXPECT_NEAR(patch->z_lo, c.z_lo, 1e-12) << c.name;
        EXPECT_NEAR(patch->z_hi, c.z_hi, 1e-12) << c.name;
    }
}

// 48 points on the circle of radius `r` touching the floor at x = `x`, none on a bin edge.
std::vector<Point3> profile_circle(double x, double r) {
    std::vector<Point3> points;
    for (int i = 0; i < 48; ++i) {
        const double a = 2 * std::numbers::pi * (i + 0.3) / 48;
        points.push_back({x + r * std::sin(a), r - r * std::cos(a), 0.0});
    }
    return points;
}

TEST(WheelContactPatches, OfCirclesScoringAlikeTheFirstTriedIsKept) {
    const double cell = 1.0;
    // Two mirrored circles of radius 12 cells, a cell either side of the search centre: the
    // circles tried on each (k = -2 and k = +2, m = 12) find 59 points on them and 72 near them
    // with all 24 bins covered, the best of all, and the one at -1 is tried first.
    std::vector<Point3> twins = profile_circle(-1.0, 12.0);
    const std::vector<Point3> right = profile_circle(1.0, 12.0);
    twins.insert(twins.end(), right.begin(), right.end());
    const auto twin = best_profile_circle(twins, 0.0, cell);
    ASSERT_TRUE(twin);
    EXPECT_EQ(twin->x, -1.0);
    EXPECT_EQ(twin->radius, 12.0);
    EXPECT_NEAR(twin->score, 0.75 + 0.25 * 59.0 / 72.0, 1e-12);

    // One circle at +1: the circles centred at +0.5 and +1 both hold all 48 points (the offset
    // stays within the tolerance of 0.7 cells), and +0.5 comes first.
    const auto single = best_profile_circle(right, 0.0, cell);
    ASSERT_TRUE(single);
    EXPECT_EQ(single->x, 0.5);
    EXPECT_EQ(single->radius, 12.0);
    EXPECT_EQ(single->score, 1.0);
}

TEST(WheelRecognition, AModelWithoutLengthOrWidthIsLeftToItsParts) {
    // Flat plates in the tunnel frame of the car axes (length along y, width along x): they
    // give no contact patch, and the parts decide, down to their errors.
    auto plate = [](const Vertex& a, const Vertex& b, const Vertex& c) { return Tris{{{a, b, c}}, {{b, c, a}}}; };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        Tris model;
        std::optional<WheelRecognitionError> error;
    };
    const Case cases[] = {
        {"no width", plate({0, 0, 0}, {0, 4, 0}, {0, 4, 1}), std::nullopt},
        {"no length", plate({0, 0, 0}, {1.8f, 0, 0}, {1.8f, 0, 1}), std::nullopt},
        {"no width, a coordinate not a number", plate({0, 0, 0}, {0, 4, nan}, {0, 4, 1}),
         WheelRecognitionError::NonFiniteCoordinates},
        {"a single point", plate({1, 2, 3}, {1, 2, 3}, {1, 2, 3}), WheelRecognitionError::EmptyModel},
    };
    for (const Case& c : cases) {
        const auto wheels = recognise_wheels(c.model, kCarAxes);
        if (c.error) {
            ASSERT_FALSE(wheels) << c.name;
            EXPECT_EQ(wheels.error(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(wheels) << c.name << ": " << message(wheels.error());
            EXPECT_TRUE(wheels->empty()) << c.name;
        }
    }
}

// Exits with 0 when the search's storage is refused, 1 when it finds its wheels and 2
// otherwise, the address space capped at what the process has mapped plus `extra_bytes`.
[[noreturn]] void search_strip_with_capped_address_space(std::uint64_t extra_bytes) {
    // A strip of 100,000 triangles: welding alone reserves some 18 MB for its corners.
    auto strip_point = [](int k) { return Vertex{float(k % 1000), float(k / 1000), float(k % 2) * 0.5f}; };
    Tris model;
    model.reserve(100'000);
    for (int i = 0; i < 100'000; ++i) model.push_back({{strip_point(i), strip_point(i + 1), strip_point(i + 2)}});
    const VehicleWheel earlier{{1, 1, 1}, {0, 1, 0}, 0.3, 0.2, 0.9};
    const rlim_t limit = test::mapped_bytes() + extra_bytes;
    const rlimit cap{limit, limit};
    if (setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(3);
    const auto wheels = recognise_component_wheels(model, kPlainAxes, {earlier});
    if (wheels) std::_Exit(1);
    std::_Exit(wheels.error() == WheelRecognitionError::StorageAllocation ? 0 : 2);
}

TEST(WheelComponents, StorageThatCannotBeReservedIsAnErrorNotAnEnd) {
    // With 4 MB of address space to spare the parts' storage is refused and the wheel found
    // before goes with it; with 1 GB the same call succeeds. The child starts this binary
    // afresh: in a fork, heap that earlier tests freed would serve the storage unrefused.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(search_strip_with_capped_address_space(4ull << 20), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(search_strip_with_capped_address_space(1ull << 30), testing::ExitedWithCode(1), "");
    EXPECT_EQ(message(WheelRecognitionError::StorageAllocation), "Could not allocate wheel recognition storage");
}

TEST(WheelRecognition, ErrorsCarryTheirTexts) {
    const Tris car = box_car(28);
    Tris with_nan = box_car(28, false);
    with_nan[5].v[1][2] = std::numeric_limits<float>::quiet_NaN();
    const WheelAxisMap empty_row{{{0, 1, 0}, {0, 0, 0}, {1, 0, 0}}};
    struct Case {
        const char* name;
        const Tris* triangles;
        WheelAxisMap axes;
        const char* text;
    };
    const Tris none;
    const Case cases[] = {
        {"no triangles", &none, kCarAxes, "Wheel recognition requires nonempty triangles with nonzero extent"},
        {"axis row without entry", &car, empty_row, "Wheel recognition requires nonempty triangles with nonzero extent"},
        {"not a number", &with_nan, kCarAxes, "Wheel recognition coordinates must be finite"},
    };
    for (const Case& c : cases) {
        const auto wheels = recognise_wheels(*c.triangles, c.axes);
        ASSERT_FALSE(wheels) << c.name;
        EXPECT_EQ(message(wheels.error()), c.text) << c.name;
    }

    std::vector<Point3> ring{{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, std::numeric_limits<double>::infinity()}};
    const auto fit = fit_wheel_cylinder({0, 0, 1}, ring);
    ASSERT_FALSE(fit);
    EXPECT_EQ(message(fit.error()), "Wheel recognition produced a nonfinite geometric fit");
}

}  // namespace
}  // namespace kestrum
