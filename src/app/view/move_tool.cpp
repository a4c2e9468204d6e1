/*
 * Moves the slice plane, or moves and scales the particle nozzle, from a pointer drag or a typed
 * number. start_move_tool records the pointer and the settings at the start, key presses edit the
 * tool's text and axis lock, and apply_move_tool turns the current state into settings. Results
 * are worked out from the recorded start and not from the last result, so repeated calls do not
 * add up, and restore_move_tool_start can undo them. Pointer movement becomes distance by
 * projecting a short step along an axis to the screen and comparing it with the drag.
 */
#include "app/view/move_tool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "app/view/slice_position.hpp"

namespace kestrum {
namespace {

using Point = std::array<double, 3>;

// Tangent of the view's horizontal half-angle.
constexpr double kHalfWidth = 0.364;

constexpr std::string_view kMoveTail = " · X/Y/Z = lock axis · type a number · click or Enter = confirm · Esc or "
                                       "right-click = cancel";
constexpr std::string_view kScaleTail = " · Y = width, Z = height · type a factor · click or Enter = confirm · Esc "
                                        "or right-click = cancel";

// The letter the user sees for a grid axis.
char axis_letter(int axis) { return axis == 0 ? 'X' : axis == 1 ? 'Z' : 'Y'; }

// The matrix is column-major, so row r takes elements r, 4 + r, 8 + r and 12 + r; the last is
// added unscaled because the point's fourth coordinate is 1.
std::array<double, 4> clip_of(const Mat4& m, const Point& p) {
    std::array<double, 4> c{};
    for (int r = 0; r < 4; ++r)
        c[r] = double(m[r]) * p[0] + double(m[4 + r]) * p[1] + double(m[8 + r]) * p[2] + double(m[12 + r]);
    return c;
}

// The pixel position of a view-space point; none behind the camera.
std::optional<std::array<double, 2>> screen_point(const ToolScreen& screen, const Point& p) {
    const auto c = clip_of(screen.view_proj, p);
    // Written as a negation so that a NaN is refused together with zero and negative values,
    // before the division below.
    if (!(c[3] > 0.0)) return std::nullopt;
    // Pixel rows count downwards, so y is flipped: on an 800 × 600 screen, normalised (0.5, 0.5)
    // becomes pixel (600, 150).
    return std::array<double, 2>{(c[0] / c[3] + 1.0) * 0.5 * screen.width, (1.0 - c[1] / c[3]) * 0.5 * screen.height};
}

Point grid_to_view(const ViewDomain& domain, const Point& grid) {
    Point p{};
    for (int k = 0; k < 3; ++k) p[k] = (grid[k] - domain.origin[k]) * domain.scale;
    return p;
}

// The nozzle's centre in view space for the nozzle values `n`.
Point nozzle_centre(const ViewDomain& domain, const NozzleSpans& spans, const std::array<double, 5>& n) {
    const Point grid{0.5 + n[0] * spans.span[0], 0.5 + n[1] * spans.span[1], spans.z_low + n[2] * spans.span[2]};
    return grid_to_view(domain, grid);
}

// A point of the slice plane in front of the camera, or the camera's target, kept in the
// tunnel and put on the plane.
Point slice_plane_point(const ViewDomain& domain, const Camera& camera, int axis, double plane) {
    // v is the unit direction from the eye to the target, so stepping back from the target by the
    // camera's distance gives the eye. In a perspective view the pixels a step covers depend on
    // its depth, so the drag needs a point on the plane that is in sight.
    const double cp = std::cos(camera.pitch), sp = std::sin(camera.pitch);
    const Point v{-cp * std::cos(camera.yaw), -sp, -cp * std::sin(camera.yaw)};
    Point point{camera.target[0], camera.target[1], camera.target[2]};
    Point eye{};
    for (int k = 0; k < 3; ++k) eye[k] = camera.target[k] - camera.distance * v[k];
    // When the view runs almost along the plane, the hit point would be very far away or
    // undefined, so the camera's target is used. The same holds if the plane lies behind the eye.
    if (std::fabs(v[axis]) > 0.05) {
        const double t = (plane - eye[axis]) / v[axis];
        if (t > 0.0)
            for (int k = 0; k < 3; ++k) point[k] = eye[k] + t * v[k];
    }
    const double s = domain.scale;
    const auto& o = domain.origin;
    for (int k = 0; k < 3; ++k) {
        const double n = domain.dims[k];
        // A symmetric domain also covers the mirrored half, so z starts at -n there instead of at
        // the grid's edge.
        const double lo = k == 2 && domain.symmetric ? -n * s : -o[k] * s;
        point[k] = std::clamp(point[k], lo, (n - o[k]) * s);
    }
    // The clamp may have moved the point off the plane, so its coordinate is set again.
    point[axis] = plane;
    return point;
}

void move_slice_plane(Settings& settings, const MoveTool& tool, const ViewDomain& domain, const Camera& camera,
                      const ToolScreen& screen, const std::optional<double>& typed) {
    const int axis = static_cast<int>(slice_axis(settings.plane.value()));
    // The slice position counts in units of cells_per_d cells; one_d is the length of one such
    // unit in view space.
    const double one_d = domain.cells_per_d * domain.scale;
    if (typed) {
        // Typed millimetres divided by 1000 are used as a view-space length. With one_d = 0.1,
        // typing 50 gives 0.05 / 0.1, which moves the position by 0.5.
        settings.position = tool.start_position + *typed / 1000.0 / one_d;
        return;
    }
    const double plane = domain.scale * (tool.start_position * domain.cells_per_d - domain.origin[axis]);
    const Point point = slice_plane_point(domain, camera, axis, plane);
    settings.position = tool.start_position + project_axis_offset(screen, point, axis, one_d) / one_d;
}

void move_nozzle(Settings& settings, const MoveTool& tool, const ViewDomain& domain, const Camera& camera,
                 const ToolScreen& screen, const std::optional<double>& typed) {
    auto& nozzle = settings.particle_nozzle;
    const auto& start = tool.start_nozzle;
    const NozzleSpans spans = nozzle_spans(domain);
    const double s = domain.scale;
    // A locked axis takes the typed number or the drag along that axis alone; without a lock, a
    // number moves along grid axis 0 and a drag follows the screen plane.
    if (tool.axis) {
        const int a = *tool.axis;
        const double d = typed ? *typed / 1000.0
                               : project_axis_offset(screen, nozzle_centre(domain, spans, start), a,
                                                     0.65 * domain.cells_per_d * s);
        slider_fraction_from_drag(nozzle, start, domain, spans, a, d);
        return;
    }
    if (typed) {
        // Free with a number: along the flow.
        nozzle[0] = std::clamp(start[0] + *typed / 1000.0 / s / spans.span[0], 0.0, 1.0);
        return;
    }
    const CameraBasis basis = camera_basis(camera.yaw, camera.pitch);
    // View-space length of one pixel of drag: at distance 2 and a height of 728 pixels it is 2 · 2
    // · 0.364 / 728 = 0.002.
    const double per_pixel = 2.0 * camera.distance * kHalfWidth / screen.height;
    for (int i = 0; i < 3; ++i) {
        // The pointer's y grows downwards while the up vector points up, hence the minus sign.
        const double move = per_pixel * (screen.offset[0] * basis.right[i] - screen.offset[1] * basis.up[i]);
        // Dividing by the scale gives cells, and dividing by the span gives a slider fraction: a
        // move of 0.1 at scale 0.01 is 10 cells, about 0.101 of a span of 99.
        nozzle[i] = std::clamp(start[i] + move / s / spans.span[i], 0.0, 1.0);
    }
}

void scale_nozzle(Settings& settings, const MoveTool& tool, const ViewDomain& domain, const ToolScreen& screen,
                  const std::array<double, 2>& pointer, const std::optional<double>& typed) {
    const auto& start = tool.start_nozzle;
    double factor = 1.0;
    // Zero, a negative number or unfinished text does not count as a factor, and the pointer
    // decides instead. If the centre is behind the camera as well, the factor stays 1 and the
    // starting size applies.
    if (typed && *typed > 0.0) {
        factor = *typed;
    } else if (const auto centre = screen_point(screen, nozzle_centre(domain, nozzle_spans(domain), start))) {
        const auto from = [&](const std::array<double, 2>& p) {
            return std::hypot(p[0] - (*centre)[0], p[1] - (*centre)[1]);
        };
        // The factor is the pointer's distance from the nozzle's centre now against that at the
        // start: 150 pixels after 100 gives 1.5. The floor of 4 pixels keeps a drag that began on
        // the centre from dividing by nearly zero.
        factor = from(pointer) / std::max(from(tool.start_pointer), 4.0);
    }
    auto& nozzle = settings.particle_nozzle;
    // Value 3 is the width and value 4 the height. Locking axis 1 leaves the width alone and
    // locking axis 2 the height; otherwise both scale. The lower bound keeps a size above zero,
    // from which no factor could bring it back.
    if (tool.axis != 1) nozzle[3] = std::clamp(factor * start[3], 1e-4, 1.0);
    if (tool.axis != 2) nozzle[4] = std::clamp(factor * start[4], 1e-4, 1.0);
}

}  // namespace

// No target means the tool cannot start: there is no domain, or the view mode shows nothing it can
// move. In smoke mode the nozzle can be moved only for the three flow choices tested here.
std::optional<MoveTarget> move_tool_target(const Settings& settings, bool domain_exists) {
    if (!domain_exists) return std::nullopt;
    const auto mode = settings.view_mode.value();
    const auto flow = settings.particle_flow.value();
    if (mode == "slice") return MoveTarget::SlicePlane;
    if (mode == "lines") return MoveTarget::Nozzle;
    if (mode == "smoke" && (flow == "live" || flow == "flow1" || flow == "early")) return MoveTarget::Nozzle;
    return std::nullopt;
}

std::optional<MoveTool> start_move_tool(const Settings& settings, bool domain_exists,
                                        const std::optional<std::array<double, 2>>& pointer, bool scale) {
    const auto target = move_tool_target(settings, domain_exists);
    // Without a starting pointer there is nothing to measure the drag from. A plane has no size,
    // so a scale request for it is refused too.
    if (!target || !pointer) return std::nullopt;
    if (scale && *target == MoveTarget::SlicePlane) return std::nullopt;
    MoveTool tool;
    tool.start_pointer = *pointer;
    // Both settings are recorded whatever the target, so restoring needs no case for it.
    tool.start_position = settings.position;
    tool.start_nozzle = settings.particle_nozzle;
    tool.target = *target;
    tool.scale = scale;
    return tool;
}

void restore_move_tool_start(Settings& settings, const MoveTool& tool) {
    settings.position = tool.start_position;
    settings.particle_nozzle = tool.start_nozzle;
}

void type_into_move_tool(MoveTool& tool, char c) {
    if ((c >= '0' && c <= '9') || c == '.') {
        tool.typed.push_back(c);
    } else if (c == '-') {
        // A minus sign typed anywhere flips the sign of the whole number: 12 becomes -12, and a
        // second one makes it 12 again.
        if (!tool.typed.empty() && tool.typed.front() == '-') {
            tool.typed.erase(0, 1);
        } else {
            tool.typed.insert(0, 1, '-');
        }
    } else if ((c == 'x' || c == 'y' || c == 'z') && tool.target == MoveTarget::Nozzle) {
        // The keys follow the letters shown to the user, where Y is grid axis 2 and Z is grid axis
        // 1. Pressing the same letter again removes the lock.
        const int axis = c == 'x' ? 0 : c == 'y' ? 2 : 1;
        if (tool.axis == axis) {
            tool.axis.reset();
        } else {
            tool.axis = axis;
        }
    }
}

void erase_typed_character(MoveTool& tool) {
    if (!tool.typed.empty()) tool.typed.pop_back();
}

// The whole text must be one finite number. A lone minus sign, 1.2.3 or an empty text gives none,
// so the pointer keeps control while the user is still typing.
std::optional<double> typed_amount(std::string_view typed) {
    double value = 0.0;
    const char* end = typed.data() + typed.size();
    const auto [stop, error] = std::from_chars(typed.data(), end, value);
    if (typed.empty() || error != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::string move_tool_hint(const MoveTool& tool) {
    if (tool.scale) {
        // The axis numbers are grid axes: 1 is the height, locked with Z, and 2 the width, locked
        // with Y.
        const std::string_view what = tool.axis == 1 ? "height" : tool.axis == 2 ? "width" : "width + height";
        const std::string typed = tool.typed.empty() ? std::string() : fmt::format(" · ×{}", tool.typed);
        return fmt::format("Scale · {}{}{}", what, typed, kScaleTail);
    }
    const std::string mode = tool.axis ? fmt::format("axis {}", axis_letter(*tool.axis)) : std::string("free");
    const std::string typed = tool.typed.empty() ? std::string() : fmt::format(" · {} mm", tool.typed);
    return fmt::format("Move · {}{}{}", mode, typed, kMoveTail);
}

// Returns how far along the axis the drag reaches, in view units. A step that cannot be placed on
// the screen gives 0, which leaves the setting at its start.
double project_axis_offset(const ToolScreen& screen, const std::array<double, 3>& p, int axis, double step) {
    Point q = p;
    q[axis] += step;
    const auto a = screen_point(screen, p);
    const auto b = screen_point(screen, q);
    if (!a || !b) return 0.0;
    const double sx = (*b)[0] - (*a)[0], sy = (*b)[1] - (*a)[1];
    const double length2 = sx * sx + sy * sy;
    // A step shorter than 2 pixels on the screen cannot be followed.
    if (!(length2 >= 4.0)) return 0.0;
    // The dot product over the squared length counts how many steps the drag covers, ignoring
    // movement across the axis. If a step of 0.1 covers (50, 0) pixels, a drag of (100, 30) gives
    // 0.1 · 5000 / 2500 = 0.2.
    return step * (screen.offset[0] * sx + screen.offset[1] * sy) / length2;
}

// The nozzle's range runs between the centres of the outermost cells: 100 cells give 0.5 to 99.5,
// a span of 99. In a symmetric domain with 50 cells in z the range is -49.5 to 49.5, also 99. The
// tiny minimum keeps a domain one cell thick from causing a division by zero.
NozzleSpans nozzle_spans(const ViewDomain& domain) {
    NozzleSpans spans;
    const double nz = domain.dims[2];
    spans.z_low = domain.symmetric ? 0.5 - nz : 0.5;
    spans.span = {std::max(double(domain.dims[0]) - 1.0, 1e-9), std::max(double(domain.dims[1]) - 1.0, 1e-9),
                  std::max(nz - 0.5 - spans.z_low, 1e-9)};
    return spans;
}

// Turns a view-space distance into cells and then into a fraction of the span, added to the
// starting value. The clamp stops the nozzle's centre at the ends of its range.
void slider_fraction_from_drag(std::array<double, 5>& nozzle, const std::array<double, 5>& start,
                               const ViewDomain& domain, const NozzleSpans& spans, int axis, double distance) {
    nozzle.at(static_cast<std::size_t>(axis)) =
        std::clamp(start[axis] + distance / domain.scale / spans.span[axis], 0.0, 1.0);
}

void apply_move_tool(Settings& settings, const MoveTool& tool, const ViewDomain& domain, const Camera& camera,
                     const ToolScreen& screen, const std::array<double, 2>& pointer) {
    // Works on a copy of the screen, so the caller's offset is left alone and the helpers see the
    // drag measured from the tool's start.
    ToolScreen at = screen;
    at.offset = {pointer[0] - tool.start_pointer[0], pointer[1] - tool.start_pointer[1]};
    const std::optional<double> typed = typed_amount(tool.typed);
    if (tool.target == MoveTarget::SlicePlane) {
        move_slice_plane(settings, tool, domain, camera, at, typed);
    } else if (tool.scale) {
        scale_nozzle(settings, tool, domain, at, pointer, typed);
    } else {
        move_nozzle(settings, tool, domain, camera, at, typed);
    }
}

}  // namespace kestrum
