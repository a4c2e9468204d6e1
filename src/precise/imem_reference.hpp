#pragma once
// The iMEM wall model of the Precise wall step on the CPU, with its variants (time filter, probe
// laws, 3 × 3 solve, velocity coupling, sharing, patches, blending factor, mixing zone) and the
// wall-diagnostic record; 32-bit floats in the kernel's order of operations. The wall model's state
// lies per wall record in one block of `WallStepLevel::imem_state`, a region per variant switched
// on, in the order velocity coupling, time filter, sharing, patches, profile.
#include <array>
#include <cstdint>

#include "precise/wall_function_reference.hpp"
#include "precise/wall_step_reference.hpp"

namespace kestrum {

// Entries (vec4) of the wall model's state per wall record, and where each region starts.
struct ImemLayout {
    std::uint32_t vel, tf, share, patch, profile;
    std::uint32_t stride() const { return vel + tf + share + patch + profile; }
};
ImemLayout precise_imem_layout(const ImemSwitches& k);

// What the model reports to the sharing record and the diagnostic record.
struct ImemReport {
    bool ran = false;
    bool free = false;
    float tw = -1.0f;   // wall stress as a force, after sharing
    float tw0 = -1.0f;  // before sharing
    float ft = 0.0f;
    Vec3f ui{};
    Vec3f t{};
    float beta = -1.0f;
    float meas = 0.0f;  // measured quantity of the blending modes 6 and above
};

// The controller gain and the probe height: the level's shared slot when positive, else the
// text's constants.
float precise_imem_gain(const PreciseParams& p, const ImemSwitches& k);
float precise_imem_probe(const PreciseParams& p, const ImemSwitches& k);
// Probe height h of a cell with unit normal n and wall distance yc.
float precise_imem_probe_height(const PreciseParams& p, const ImemSwitches& k, const Cell3& c, const Vec3f& n,
                                float yc);
// The mixing-zone weight of a cell: 0 on a level with a child box and with the zone off.
float precise_mix_weight(const PreciseParams& p, const ImemSwitches& k, const Cell3& c);
// The wall velocity a cell injects under the iMEM model (the mixing zone's only); records the
// weight and the velocity in the cell's state.
Vec3f precise_imem_wall_velocity(const WallStepLevel& level, const WallStepSwitches& sw, const Cell3& c,
                                 WallCellState& s);
// The blending factor of a wall cell with first normal word nw and tangent t; updates the blending
// state q (z, w) and the measured quantity.
float precise_beta_local(const WallStepLevel& level, const WallStepSwitches& sw, const Cell3& c, std::uint32_t i,
                         const WallWord& nw, const Vec3f& t, std::array<float, 4>& q, float& meas);
// The wall-model terms that come first in the corrections: the model, the sharing record and the
// mixing-zone limit.
ImemReport precise_imem_terms(WallStepLevel& level, const WallStepSwitches& sw, std::uint32_t i, std::uint32_t m,
                              WallCellState& s);
// The mixing zone's own mass correction (after the non-equilibrium correction).
void precise_mixing_zone_mass(const WallStepLevel& level, const WallStepSwitches& sw, WallCellState& s);
// The seven vec4 of the wall-diagnostic record of wall record m − 2, when the level has room.
void precise_wall_diag_record(WallStepLevel& level, const WallStepSwitches& sw, const Cell3& c, std::uint32_t m,
                              const WallCellState& s, const ImemReport& report, const Vec3f& u, float rho, float tau);

}  // namespace kestrum
