/*
 * Builds the starting state of a flow in one pass over the cells: choose the state, form its
 * equilibrium, encode the 19 populations, scatter them into their slots and pack the macro fields.
 * Both outputs come from the same state, so the stored populations and fields agree at step 0.
 */
#include "lbm/model_initial_flow.hpp"

#include "core/grid_dims.hpp"
#include "lbm/d3q19_flow_gpu.hpp"

namespace kestrum {

std::expected<InitialFlow, MacroFieldError> model_initial_flow(GridDims dims, std::span<const std::uint8_t> solid,
                                                               std::optional<std::span<const FlowRecord>> continued,
                                                               double u_lat, bool verification) {
    // A cell count that can't be formed becomes 0; the loop then does nothing and the fields stay
    // empty.
    const std::uint64_t n = checked_cell_count(dims.nx, dims.ny, dims.nz).value_or(0);
    const std::uint64_t s = population_stride(n);
    InitialFlow flow;
    flow.codes.assign(19 * s, kModelStartCode);
    flow.fields.reserve(n);
    if (verification) flow.decoded.reserve(n);
    const FlowRecord rest{0.0f, 0.0f, 0.0f, 1.0f};
    const FlowRecord moving{static_cast<float>(0.001 * u_lat), 0.0f, 0.0f, 1.0f};
    for (std::uint64_t c = 0; c < n; ++c) {
        // A continued flow needs one record per cell; solid is then not consulted.
        const FlowRecord state = continued ? (*continued)[c] : (solid[c] == 1 ? rest : moving);
        const auto f = d3q19_equilibrium(state[3], Vec3f{state[0], state[1], state[2]});
        std::array<std::uint16_t, 19> code{};
        for (std::size_t q = 0; q < 19; ++q) code[q] = encode_population(q, f[q]);
        flow.codes[c] = code[0];
        // The periodic shift is one-to-one, so no two cells write the same slot.
        for (std::size_t q = 1; q < 19; q += 2) {
            const auto& v = D3q19Directions::vectors[q];
            const std::uint64_t to = wrapped_neighbour_index(dims.nx, dims.ny, dims.nz, c, v[0], v[1], v[2]);
            flow.codes[(q + 1) * s + to] = code[q];
            flow.codes[q * s + c] = code[q + 1];
        }
        if (verification) {
            D3q19Populations back{};
            // Decoding the codes, not f, keeps the encoding's rounding in the result.
            for (std::size_t q = 0; q < 19; ++q) back[q] = decode_population(q, code[q]);
            flow.decoded.push_back(back);
        }
        auto packed = pack_macro_field(state[0], state[1], state[2], state[3]);
        if (!packed) return std::unexpected(packed.error());
        flow.fields.push_back(*packed);
    }
    return flow;
}

}  // namespace kestrum
