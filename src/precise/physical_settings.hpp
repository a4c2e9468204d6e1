#pragma once
// The settings of a Precise run: the record the Fast/Mid builders take, with the two values
// only the Precise solver reads.
#include <optional>

#include "amr/run_settings.hpp"

namespace kestrum {

struct PhysicalSettings {
    RunSettings run;
    std::optional<float> ddes_length;  // the detached-eddy length scale, when one is given
    bool no_gpu_voxels = false;        // keeps the GPU re-voxelisation of moving parts off
};

}  // namespace kestrum
