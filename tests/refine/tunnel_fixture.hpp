#pragma once
// A plain tunnel around a 1 m model, filled by hand as the run set-up would fill it.
#include "refine/plan/physical_setup.hpp"

namespace kestrum {

inline TunnelSpec sample_tunnel() {
    TunnelSpec tunnel;
    tunnel.domain_front = 1.0;
    tunnel.domain_back = 2.0;
    tunnel.domain_side = 0.5;
    tunnel.domain_top = 0.5;
    tunnel.clearance_m = 0.0;
    tunnel.model_shift = {0.0, 0.0, 0.0};
    tunnel.ref_margin = 1.0;
    tunnel.ref_len = 1.0;
    tunnel.symmetry = false;
    tunnel.floor = FloorKind::none;
    tunnel.reference_length = 1.0;
    tunnel.model_extents = {1.0, 0.3, 0.4};
    tunnel.speed_kmh = 100.0;
    tunnel.smallest_cell_mm = 10.0;
    tunnel.levels = 2;
    return tunnel;
}

// Free room on every side, so that no clamp touches the first two refinement levels.
inline TunnelSpec roomy_tunnel() {
    TunnelSpec tunnel = sample_tunnel();
    tunnel.domain_front = 3.0;
    tunnel.domain_back = 10.0;
    tunnel.domain_side = 3.0;
    tunnel.domain_top = 3.0;
    return tunnel;
}

}  // namespace kestrum
