#pragma once
// The section view, which cuts the model open at the slice plane, and the double-click in the
// 3D view that switches it and turns the slice plane: the ray through the clicked point, the
// slice plane and the model it meets, what the click does, and the section the model pass
// cuts with.
#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "app/shell/settings.hpp"
#include "app/view/camera.hpp"
#include "app/view/view_domain.hpp"
#include "core/triangle.hpp"

namespace kestrum {

using Point3 = std::array<double, 3>;

// The ray through a window point (pixels): the points of the near and far planes it passes,
// from the inverse of the view-projection matrix. None when the matrix cannot be inverted.
struct PickRay {
    Point3 near{};
    Point3 far{};
    Point3 at(double t) const {
        return {near[0] + t * (far[0] - near[0]), near[1] + t * (far[1] - near[1]), near[2] + t * (far[2] - near[2])};
    }
};
std::optional<PickRay> pick_ray(const Mat4& view_proj, double width, double height, const std::array<double, 2>& click);

// The smallest ray parameter t > 0 at which the ray meets one of the triangles (Möller–Trumbore;
// the first triangle keeps a tie); none when it meets none.
std::optional<double> first_model_hit(const PickRay& ray, std::span<const Triangle> triangles);

// Where the ray meets the slice plane inside the tunnel (widened by 1e-4 view units), as its
// ray parameter in [0, 1]; none when it does not.
std::optional<double> slice_plane_hit(const PickRay& ray, const ViewDomain& domain, std::string_view plane,
                                      double position);

// The slice plane's coordinate in view space along its normal axis.
double slice_plane_coordinate(const ViewDomain& domain, std::string_view plane, double position);

enum class DoubleClick { Nothing, SectionOn, SectionOff, NextPlane };

// What a double-click does, from what the ray met: the model at `model_t` (none: missed), the
// slice plane at `plane_t` (none: not a candidate; the plane counts only in the slice view or
// with the section view on), whether the model hit lies on the eye's side of the plane, and
// whether the plane point lies inside the model (the cut face).
struct DoubleClickHits {
    std::optional<double> model_t{};
    std::optional<double> plane_t{};
    bool hit_on_eye_side = false;
    bool plane_point_inside = false;
};
DoubleClick double_click_decision(const DoubleClickHits& hits, bool section_on, bool slice_view);

// Turns the slice plane to its next orientation (Vertical → Horizontal → Cross → Vertical),
// remembering the position for the one it leaves and giving back the one remembered for the
// next (else the grid origin's point along its normal). Returns the new `plane` value.
std::string_view turn_slice_plane(Settings& settings, std::array<std::optional<double>, 3>& remembered,
                                  const ViewDomain& domain);

// The section the model pass cuts with: (axis, plane coordinate, +1 when the eye lies at or
// past the plane along the axis else −1, 1), or all zero without a published run's domain or
// with the section view off.
std::array<float, 4> model_section(const ViewDomain* batch_domain, bool section_view, const Settings& settings,
                                   const Camera& camera);

}  // namespace kestrum
