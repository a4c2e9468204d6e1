#pragma once
// The smoke nozzle's gizmo in the viewport: the nozzle's rectangle across the flow with three
// axis arrows (move along x, y or z), two plane squares (move in the y–z or x–y plane) and two
// edge squares (width and height). Dragging a handle edits `particle_nozzle`: x, centre y,
// centre z, width and height, all fractions of the tunnel.
#include <imgui.h>

#include <array>
#include <optional>

#include "app/shell/settings.hpp"
#include "app/view/viewport.hpp"

namespace kestrum {

using NozzleValues = std::array<double, 5>;

// The nozzle in grid coordinates (cell centres): the spans it moves over, its centre and half
// sizes.
struct NozzlePlacement {
    std::array<double, 3> span{};  // x, y and z span (cells, at least 0)
    double z_low = 0.0;            // 0.5, or 0.5 − nz under the symmetry plane
    double z_span_raw = 0.0;       // before the floor at 0
    GridPoint centre{};
    double half_width = 0.0;   // along z
    double half_height = 0.0;  // along y
};
NozzlePlacement nozzle_placement(const ViewDomain& domain, const NozzleValues& nozzle);

enum class NozzleHandleKind { None, Axis, Width, Height, Plane };
struct NozzleHandle {
    NozzleHandleKind kind = NozzleHandleKind::None;
    int a = 0;  // the axis, or the plane's first axis
    int b = 0;  // the plane's second axis
    friend bool operator==(const NozzleHandle&, const NozzleHandle&) = default;
};

// The projection the gizmo works in, with its arm length (grid cells; 6.5 % of the view's
// width on the screen). It refers to the matrix and the domain it was made from, which must
// outlive it.
struct NozzleView {
    const Mat4* view_proj = nullptr;
    const ViewDomain* domain = nullptr;
    ScreenRect rect{};
    NozzlePlacement placement{};
    double arm = 0.0;
};
std::optional<NozzleView> nozzle_view(const Mat4& view_proj, const ViewDomain& domain, const ScreenRect& rect,
                                      const NozzleValues& nozzle);

// The handle under the pointer: the edge squares within 11 points (in x and in y) first, then
// the nearest of the edge squares, the plane squares and the arrows within reach; on a tie the
// earlier stays.
NozzleHandle nozzle_hot_handle(const NozzleView& view, ImVec2 pointer);

// A drag in progress: its handle, the nozzle at its start and the drag so far (cells).
struct NozzleDrag {
    NozzleHandle handle{};
    NozzleValues start{};
    std::array<double, 2> amount{};
};

// Moves the nozzle by one frame's pointer movement `delta`: one fifth of the pointer's speed
// along the handle's directions, sizes kept between 0.002 reference lengths and the span.
void drag_nozzle(NozzleValues& nozzle, NozzleDrag& drag, const NozzleView& view, ImVec2 delta);

// Paints the nozzle and its gizmo and handles its drags.
void paint_nozzle_gizmo(Settings& settings, const ViewDomain& domain, const Mat4& view_proj);

}  // namespace kestrum
