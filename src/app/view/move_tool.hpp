#pragma once
// The keyboard tool that moves the slice plane along its normal, or moves and resizes the
// smoke nozzle: G starts moving, S scaling; the pointer or a typed number sets the amount;
// Enter or a click confirms, Escape or a right click cancels. The keys and clicks reach it
// through the view's key and pointer handling; every frame, before the GUI pass, the frame
// applies it to the settings and shows its hint line over the view.
//
// The letters the user sees follow a z-up convention: X along the flow (grid x), Y across
// (grid z), Z up (grid y).
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/settings.hpp"
#include "app/view/camera.hpp"
#include "app/view/view_domain.hpp"

namespace kestrum {

enum class MoveTarget { SlicePlane, Nozzle };

struct MoveTool {
    std::optional<int> axis{};  // the locked grid axis; none: free
    std::string typed{};        // digits, "." and an optional leading "-"
    std::array<double, 2> start_pointer{};  // window pixels
    double start_position = 0.0;            // the slice position, reference lengths
    std::array<double, 5> start_nozzle{};   // x, centre y, centre z, width, height
    MoveTarget target = MoveTarget::SlicePlane;
    bool scale = false;  // false: Move
};

// What the tool works on in the current view mode: the slice plane in the slice view, the
// nozzle in the streamline view and in the smoke view of a live or time-mean flow; none
// otherwise or without a tunnel domain.
std::optional<MoveTarget> move_tool_target(const Settings& settings, bool domain_exists);

// The tool G (`scale` false) or S starts, recording the pointer and the values it may change;
// none when there is no target, the pointer is not known, or for S on the slice plane.
std::optional<MoveTool> start_move_tool(const Settings& settings, bool domain_exists,
                                        const std::optional<std::array<double, 2>>& pointer, bool scale);

// Cancel: the slice position and the nozzle as they were when the tool started.
void restore_move_tool_start(Settings& settings, const MoveTool& tool);

// One typed character: a digit or "." is appended, "-" adds or removes the leading minus sign,
// "x", "y" and "z" lock grid axis 0, 2 and 1 on the nozzle (the locked axis frees it again).
// Anything else changes nothing.
void type_into_move_tool(MoveTool& tool, char c);

// Backspace: the last typed character goes.
void erase_typed_character(MoveTool& tool);

// The typed text as a number, when it reads as one whole and is finite.
std::optional<double> typed_amount(std::string_view typed);

// The hint line over the view while the tool is active.
std::string move_tool_hint(const MoveTool& tool);

// The screen the tool measures on: the view-projection matrix of the window, its size in
// pixels, and the pointer's offset from where the tool started.
struct ToolScreen {
    Mat4 view_proj{};
    double width = 1.0;
    double height = 1.0;
    std::array<double, 2> offset{};  // pixels
};

// The distance along grid axis `axis` that the pointer's offset stands for at view-space point
// `p`, measured with a step `step` along that axis: 0 when either end lies behind the camera
// or the step is shorter than 2 pixels on the screen.
double project_axis_offset(const ToolScreen& screen, const std::array<double, 3>& p, int axis, double step);

// The spans the nozzle's fractions cover (coarse cells), and the lower end of its z range.
struct NozzleSpans {
    std::array<double, 3> span{};  // each at least 1e-9
    double z_low = 0.5;            // 0.5, or 0.5 − nz under the symmetry plane
};
NozzleSpans nozzle_spans(const ViewDomain& domain);

// Moves the nozzle's fraction on `axis` (0 … 2) from its start value by `distance` view units,
// kept within 0 … 1.
void slider_fraction_from_drag(std::array<double, 5>& nozzle, const std::array<double, 5>& start,
                               const ViewDomain& domain, const NozzleSpans& spans, int axis, double distance);

// One frame of the active tool, with the pointer at `pointer` (window pixels): writes
// `position` or `particle_nozzle`.
void apply_move_tool(Settings& settings, const MoveTool& tool, const ViewDomain& domain, const Camera& camera,
                     const ToolScreen& screen, const std::array<double, 2>& pointer);

}  // namespace kestrum
