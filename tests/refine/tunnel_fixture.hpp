#pragma once
// A plain tunnel around a 1 m model, filled by hand as the run set-up would fill it.
#include "refine/physical_setup.hpp"

namespace kestrum {

inline TunnelSpec sample_tunnel() {
    TunnelSpec spec;
    spec.domain_front = 1.0;
    spec.domain_back = 2.0;
    spec.domain_side = 0.5;
    spec.domain_top = 0.5;
    spec.clearance_m = 0.0;
    spec.model_shift = {0.0, 0.0, 0.0};
    spec.ref_margin = 1.0;
    spec.ref_len = 1.0;
    spec.symmetry = false;
    spec.floor = 0;
    spec.reference_length = 1.0;
    spec.model_extents = {1.0, 0.3, 0.4};
    spec.speed_kmh = 100.0;
    spec.smallest_cell_mm = 10.0;
    spec.levels = 2;
    return spec;
}

// Free room on every side, so that no clamp touches the first two refinement levels.
inline TunnelSpec roomy_tunnel() {
    TunnelSpec spec = sample_tunnel();
    spec.domain_front = 3.0;
    spec.domain_back = 10.0;
    spec.domain_side = 3.0;
    spec.domain_top = 3.0;
    return spec;
}

}  // namespace kestrum
