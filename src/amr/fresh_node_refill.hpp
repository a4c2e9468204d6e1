#pragma once
// Cells that a model update turns from solid or boundary into fluid (fresh nodes) get the
// equilibrium populations and the packed field of the average of their known fluid
// neighbours, read back from the current field buffer; the populations reach the GPU through
// a scatter kernel that replaces single stored elements.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "amr/geometry_diff.hpp"
#include "core/grid_dims.hpp"
#include "gpu/gpu.hpp"
#include "lbm/d3q19.hpp"

namespace kestrum {

// ---- scatter ----------------------------------------------------------------------------

// Workgroups of the scatter for a list of `word_count` words (three per write): rows of at
// most 65535 groups of 64.
std::array<std::uint32_t, 3> scatter_dispatch_size(std::uint64_t word_count);

// Applies the writes {part, byte offset, bits} (three words each; one or two trailing words
// are ignored) to the three population buffers in one submission.
void build_fresh_node_scatter(const gpu::Device& device, const gpu::Queue& queue,
                              const std::array<gpu::Buffer, 3>& populations, std::vector<std::uint32_t> words);

// ---- refill -------------------------------------------------------------------------------

// The write record {part, byte offset, bits} of population code `code` at storage index L.
std::expected<std::array<std::uint32_t, 3>, std::string> population_write(std::uint16_t code, std::uint64_t index,
                                                                          std::uint64_t stride, bool native_half);

// The storage index of direction q of fresh node `cell` at step parity s: rest at the cell,
// an even direction in slot q − 1 + s at the cell, an odd one in slot q + 1 − s at its
// (periodically wrapped) neighbour along q.
std::uint64_t fresh_population_index(GridDims dims, std::uint64_t cell, std::size_t q, std::uint32_t parity);

// Cells of changes from solid or boundary to fluid, in change-list order, each once.
std::vector<std::uint64_t> fresh_node_cells(std::span<const CellChange> changes);

// The 26 neighbours of `cell` inside the grid that are plain fluid in the new mask, not fresh
// and, with covered marks, not covered; ascending offsets order (z, y, x from −1).
std::vector<std::uint64_t> known_fluid_neighbours(GridDims dims, std::uint64_t cell,
                                                  const std::vector<std::uint64_t>& fresh_sorted,
                                                  std::span<const std::uint32_t> mask,
                                                  std::optional<std::span<const std::uint32_t>> covered);

// One copy of consecutive neighbour fields into the staging buffer.
struct FieldCopy {
    std::uint64_t source = 0;       // bytes into the field buffer
    std::uint64_t destination = 0;  // bytes into the staging buffer
    std::uint64_t size = 0;
};
// The copies of an ascending neighbour list: one per run of consecutive cells.
std::vector<FieldCopy> neighbour_field_copies(std::span<const std::uint64_t> neighbours);

struct RefillInputs {
    gpu::Device device;
    gpu::Queue queue;
    GridDims dims;
    std::array<gpu::Buffer, 3> populations;
    gpu::Buffer fields;  // the current field buffer
    std::span<const CellChange> changes;
    std::uint32_t parity = 0;  // step parity that goes with `fields`
    std::span<const std::uint32_t> mask;  // the new geometry's
    std::optional<std::span<const std::uint32_t>> covered;
    MacroField fallback;  // for a fresh node without a known fluid neighbour
};

// The number of fresh nodes, or an error text; nothing is read, written or submitted without
// fresh nodes, and nothing is written on an error.
std::expected<std::uint64_t, std::string> refill_fresh_nodes(const RefillInputs& inputs);

}  // namespace kestrum
