/*
 * Reads the new grid's solid flags to refuse a model that sits on an enabled floor, and checks
 * cell counts before a stored flow is handed to continue_flow_field, with refusals returned as
 * text.
 */
#include "amr/single_grid_model_checks.hpp"

#include <algorithm>

namespace kestrum {

std::expected<void, std::string> check_floor_contact(GridDims dims, std::span<const std::uint8_t> solid,
                                                     FloorKind floor_kind, bool floor_contact) {
    if (!has_floor(floor_kind) || floor_contact) return {};
    // A grid one layer high has only that layer to scan.
    const std::uint64_t lowest = std::min<std::uint64_t>(dims.ny, 2);
    for (std::uint64_t z = 0; z < dims.nz; ++z) {
        for (std::uint64_t y = 0; y < lowest; ++y) {
            // Cells run along x, then y, then z: with nx 10 and ny 4, the row at y 1, z 2 starts
            // at 10 * (1 + 4 * 2) = 90.
            const std::uint64_t row = std::uint64_t{dims.nx} * (y + std::uint64_t{dims.ny} * z);
            for (std::uint64_t x = 0; x < dims.nx; ++x) {
                if (solid[row + x] == 1) return std::unexpected(std::string(kFloorContactRefused));
            }
        }
    }
    return {};
}

std::expected<std::vector<FlowRecord>, std::string> continue_level_flow(GridDims dims, const VelocityDensity& flow,
                                                                        std::span<const std::uint8_t> new_solid) {
    const std::uint64_t n = std::uint64_t{dims.nx} * dims.ny * dims.nz;
    // The two emptiness tests must come first, because element 0 is read right after them.
    if (flow.fields.empty() || flow.solid.empty() || flow.fields[0].size() != n || flow.solid[0].size() != n ||
        new_solid.size() != n) {
        return std::unexpected(std::string(kFlowDoesNotFit));
    }
    const FlowRecord fill{static_cast<float>(flow.inflow_speed), 0.0f, 0.0f, 1.0f};
    return continue_flow_field(dims, flow.fields[0], flow.solid[0], new_solid, fill);
}

}  // namespace kestrum
