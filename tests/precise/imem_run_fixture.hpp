#pragma once
// What the iMEM tests share: the sample cube at unit 1 on one level with the symmetry plane, and
// the wall-step switches of a run whose tuning values and text switches are untouched.
#include "amr/cube_run_fixture.hpp"
#include "precise/physical_settings.hpp"
#include "precise/wall_step_reference.hpp"

namespace kestrum::test {

inline PhysicalSettings unit_cube_settings() {
    PhysicalSettings settings;
    settings.run = cube_run();
    settings.run.axes.unit_scale = 1.0;
    settings.run.tunnel.reference_length = 1.0;
    settings.run.tunnel.ref_len = 1.0;
    settings.run.tunnel.model_extents = {1.0, 1.0, 1.0};
    settings.run.tunnel.domain_back = 2.0;
    settings.run.tunnel.domain_top = 0.5;
    settings.run.tunnel.domain_side = 0.5;
    settings.run.tunnel.smallest_cell_mm = 1000.0 / 20.0;
    settings.run.tunnel.symmetry = true;
    return settings;
}

// iMEM without mass correction or dimple limit, Spalding's law, the default sharp-edge strength,
// the pressure part removed, the 3 × 3 solve, the probe at 2.5 cells and the velocity coupling
// (G 0.02, β 0.8).
inline WallStepSwitches imem_run_switches() {
    WallStepSwitches sw;
    sw.law.imem = true;
    sw.no_mass = true;
    sw.no_kuil = true;
    sw.spalding = true;
    sw.sharp.k = 0.45f;
    sw.imem.psub = true;
    sw.imem.m3 = true;
    sw.imem.ys = 2.5f;
    sw.imem.vel = true;
    sw.imem.vel_g = 0.02f;
    sw.imem.vel_mix = 0.8f;
    return sw;
}

}  // namespace kestrum::test
