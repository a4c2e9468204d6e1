#pragma once
// One pass of the finest level's Spalart-Allmaras transport on the CPU, in the order of 32-bit
// operations of the GPU kernel, so the two can be compared cell by cell.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/grid_dims.hpp"
#include "lbm/d3q19.hpp"
#include "precise/precise_lr_tables.hpp"

namespace kestrum {

// What one pass reads: the uniform values, the macro field, the plain mask values (one per
// cell: 0 fluid, 1 solid, 2 or more wall), the distance bytes and, when `rans_factor` > 0,
// the RANS-layer bytes (one per cell), and the SA variable of every cell as the read half
// holds it. With `bricks` the level is sparse: every per-cell span is in slot order, 64 cells
// per slot.
struct Sa3dReferenceInput {
    GridDims dims;
    bool mirror = false;
    float dt = 1.0f;
    float nu = 0.0f;
    float c_des = 0.65f;
    float limit = 0.05f;
    bool iddes = false;
    float rans_factor = 0.0f;  // minus `o.w`
    bool sla = false;
    std::span<const PackedField> field;
    std::span<const std::uint32_t> mask;
    std::span<const std::uint8_t> distance;
    std::span<const std::uint8_t> rans;
    std::span<const float> nu_tilde;
    const LrBricks* bricks = nullptr;
};

struct Sa3dCellResult {
    float nu_t = 0.0f;
    float nu_tilde = 0.0f;
};

Sa3dCellResult sa3d_reference_cell(const Sa3dReferenceInput& in, std::uint32_t i);

struct Sa3dPassResult {
    std::vector<float> nu_tilde;    // one per cell
    std::vector<std::uint32_t> wlm; // binary16 ν_t pairs, the high half of an odd count's last word 0
};

Sa3dPassResult sa3d_reference_pass(const Sa3dReferenceInput& in);

}  // namespace kestrum
