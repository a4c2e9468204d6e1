#pragma once
// The initial flow of a single-grid model: equilibrium populations of every cell, encoded
// and laid out as the step kernels expect them at step 0, and the packed macro fields.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "lbm/d3q19.hpp"
#include "lbm/flow_handover.hpp"

namespace kestrum {

struct InitialFlow {
    std::vector<std::uint16_t> codes;         // 19·s codes, slot k of cell i at k·s + i
    std::vector<PackedField> fields;          // one per cell
    std::vector<D3q19Populations> decoded;    // verification runs only: codes decoded back
};

// Cell states come from the continued flow when given (n records), else rest at density 1
// in solid cells and (0.001·u_lat, 0, 0, 1) elsewhere. Every code starts as 0x3555, so the
// padding slot of an odd grid keeps that value. For each opposite pair (q, q + 1) the code
// of q goes to slot q + 1 of the neighbour along c_q (periodic) and the code of q + 1 to
// slot q of the cell itself.
std::expected<InitialFlow, MacroFieldError> model_initial_flow(GridDims dims, std::span<const std::uint8_t> solid,
                                                               std::optional<std::span<const FlowRecord>> continued,
                                                               double u_lat, bool verification);

}  // namespace kestrum
