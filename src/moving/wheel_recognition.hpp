#pragma once
// Recognition of the wheels of a vehicle model from its bare triangles. Two stages: circles
// fitted to the side profile above the places where the model rests on the floor, then, when
// that finds fewer than four wheels, cylinders fitted to the separate parts of the mesh.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/triangle.hpp"
#include "moving/vehicle_wheel.hpp"

namespace kestrum {

enum class WheelRecognitionError : std::uint8_t {
    EmptyModel,
    NonFiniteCoordinates,
    NonFiniteFit,
    StorageAllocation,
};

std::string_view message(WheelRecognitionError error);

// How the model's axes lie in the tunnel: row r is tunnel axis r (0 along the flow, 1 up,
// 2 across) in model axes; its first nonzero entry, by its sign, picks the model axis.
using WheelAxisMap = std::array<std::array<double, 3>, 3>;

// The wheels of the model in model coordinates (possibly none).
std::expected<std::vector<VehicleWheel>, WheelRecognitionError> recognise_wheels(std::span<const Triangle> triangles,
                                                                                 const WheelAxisMap& axes);

// The component stage alone: appends the wheels of the mesh's separate parts to `found`,
// leaving out any that duplicates a wheel already there.
std::expected<std::vector<VehicleWheel>, WheelRecognitionError> recognise_component_wheels(
    std::span<const Triangle> triangles, const WheelAxisMap& axes, std::vector<VehicleWheel> found);

using Point3 = std::array<double, 3>;

struct WheelFit {
    Point3 center{};
    Point3 axis{};
    double radius = 0.0;
    double width = 0.0;  // extent along the axis
    double roundness = 0.0;
    double width_ratio = 0.0;
    double rim_fraction = 0.0;
    double rim_spread = 0.0;
    double score = 0.0;
};

// Steps of the contact-patch stage, in the tunnel frame (x along the flow, y the height above
// the floor, z across).

// Floor points of one side by the x index of their thinning cell.
using ContactColumns = std::unordered_map<std::int64_t, std::vector<Point3>>;

// Runs of contact columns in index order, bridging a single empty column; each run holds its
// columns' points in index order.
std::vector<std::vector<Point3>> contact_groups(const ContactColumns& columns);

struct ContactPatch {
    double x_c = 0.0;  // middle of the patch along the flow
    double z_lo = 0.0;
    double z_hi = 0.0;
};

// The patch a group of floor points forms in a model of this length and width, or none when
// the group is too small or not shaped like a tyre's footprint.
std::optional<ContactPatch> contact_patch(std::span<const Point3> group, double model_length, double model_width);

struct ProfileCircle {
    double x = 0.0;  // centre along the flow; the circle touches the floor
    double radius = 0.0;
    double score = 0.0;
};

// The best-scoring circle of the search around `x_c` in steps of the thinning cell, or none
// when no circle matches the profile well enough.
std::optional<ProfileCircle> best_profile_circle(std::span<const Point3> profile, double x_c, double cell);

// Unit eigenvectors of the vertices' covariance.
std::array<Point3, 3> principal_axes(std::span<const Point3> vertices);

// A cylinder along `axis` through the vertices.
std::expected<WheelFit, WheelRecognitionError> fit_wheel_cylinder(const Point3& axis, std::span<const Point3> vertices);

// Whether a part with this fit looks like a tyre in a model of size `model_size`.
bool wheel_fit_accepted(const WheelFit& fit, std::size_t vertex_count, std::size_t triangle_count,
                        double model_size);

}  // namespace kestrum
