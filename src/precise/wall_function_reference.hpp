#pragma once
// The Precise wall functions on the CPU, as the wall step computes them per wall cell: the
// near-wall velocity measurements and the wall distance, the sharp-edge rules for the tangential
// velocity the laws see, the slip velocities of the wall-function modes and the wall-mode-3
// damping. 32-bit floats in the kernel's order of operations.
#include <cstdint>

#include "precise/wall_step_reference.hpp"

namespace kestrum {

// A decoded normal word: four signed bytes over 127.
struct WallWord {
    Vec3f xyz{};
    float w = 0.0f;
};
WallWord decode_wall_word(std::uint32_t word);
// The first normal word of wall record m − 2 (zero without a record), and the edge direction of the
// two-word layout.
WallWord precise_wall_normal4(const WallStepLevel& level, const WallStepSwitches& sw, std::uint32_t m);
Vec3f precise_edge_direction(const WallStepLevel& level, std::uint32_t m);

std::uint32_t precise_wall_mode(const PreciseParams& p);

// Weighted mean of the fluid neighbourhood's previous velocities (the cell's own when too few).
Vec3f precise_vel_wall(const WallStepLevel& level, const Cell3& c);
// The velocity the wall law sees by `wv_mode`.
Vec3f precise_vel_wall_m(const WallStepLevel& level, const WallStepSwitches& sw, const Cell3& c);
// Trilinear previous velocity at x (cell centres at whole coordinates) over the fluid corners.
Vec3f precise_vel_tri(const WallStepLevel& level, const Vec3f& x);
// Wall distance of a cell along its unit normal n from its solid links and link fractions.
float precise_wall_distance(const WallStepLevel& level, const Cell3& c, std::uint32_t m, const Vec3f& n);

Vec3f precise_body_dir(const WallStepLevel& level, const Cell3& c);
float precise_app_weight(const WallStepLevel& level, const SharpEdgeSwitches& sharp, const Cell3& c, std::uint32_t m);
float precise_sharp_res_weight(const PreciseParams& p, const SharpEdgeSwitches& sharp);
Vec3f precise_tan_w(const WallStepLevel& level, const WallStepSwitches& sw, const Cell3& c);
// The tangential velocity the wall laws see, with the sharp-edge rules.
Vec3f precise_wall_tangent(const WallStepLevel& level, const WallStepSwitches& sw, const Cell3& c);
// The cell's own previous tangential velocity (iMEM and the viscosity-based slip).
Vec3f precise_own_tangent(const WallStepLevel& level, const WallStepSwitches& sw, const Cell3& c);
// Weight of the non-equilibrium correction for a cell whose first normal word has weight w.
float precise_nc_edge_weight(const PreciseParams& p, const SharpEdgeSwitches& sharp, float w);

// Slip velocities of tangential velocity ut.
Vec3f precise_wall_vel_t(const PreciseParams& p, const WallStepSwitches& sw, const Vec3f& ut);
Vec3f precise_wall_vel_yc(const WallStepLevel& level, const WallStepSwitches& sw, const Vec3f& ut, const Cell3& c);
Vec3f precise_wall_vel_fix(const WallStepLevel& level, const WallStepSwitches& sw, const Vec3f& ut, const Cell3& c);
Vec3f precise_wall_vel_p(const WallStepLevel& level, const WallStepSwitches& sw, const Vec3f& ut, const Cell3& c);
// The wall velocity a moving-wall cell injects: zero under the iMEM model, else the slip of the
// wall-function mode.
Vec3f precise_cell_wall_velocity(const WallStepLevel& level, const WallStepSwitches& sw, const Cell3& c);
// Wall mode 3: the van Driest factor on the Smagorinsky constant of a cell with a body link.
float precise_wall_cs_damping(const WallStepLevel& level, const WallStepSwitches& sw, const Cell3& c);

}  // namespace kestrum
