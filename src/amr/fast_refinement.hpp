#pragma once
// CPU reference of the Fast/Mid coarse–fine transfer between a parent level and the
// child box refined inside it: saveE, explode and collect for both child sub-steps,
// gather and restrictC, on CPU copies of the two levels, plus the index rules the GPU
// transfer shares (storage index with step parity, shell order, box border, mirrors).
// It is single-threaded and allocates only when built; a stage byte enforces the order.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/floor_kind.hpp"
#include "core/grid_dims.hpp"
#include "lbm/d3q19.hpp"

namespace kestrum {

using FastRefinementCell = std::array<std::int32_t, 3>;

struct FastRefinementLayout {
    GridDims parent_dims{};
    std::array<std::uint32_t, 3> box_lo{};  // the child box, in parent cells
    GridDims box_size{};
    GridDims fine_dims{};
    std::array<std::uint8_t, 3> face_flags{};  // x (always 0), y: on the floor, z: on the symmetry plane
};

struct FastLevelState {
    std::vector<std::uint16_t> populations;  // 19 · N′ codes, addressed by refinement_cell_index
    std::vector<PackedField> fields;
    std::vector<std::uint32_t> mask;  // 1 = solid
    std::uint64_t parity = 0;
    GridDims dims{};
};

enum class FastRefinementError { Layout, Data, Order };
std::string_view message(FastRefinementError error);
std::string_view debug_name(FastRefinementError error);

struct FastRefinementReference {
    std::vector<float> saved;                    // 19 per border cell
    std::vector<float> collected;                // 38 per fine shell cell
    std::vector<std::array<float, 4>> gathered;  // (u, ρ) per cell of the box and its border
    float floor_speed = 0.0f;
    bool floor_mirror = false;
    FastRefinementLayout layout;
    std::uint8_t stage = 0;
};

// Checks the layout invariants; a broken one is FastRefinementError::Layout.
std::expected<void, FastRefinementError> validate_fast_refinement_layout(
    const FastRefinementLayout& layout);

// The reference of one parent/child pair with its buffers sized once. The floor mirrors
// (instead of bouncing back) when the child rests on the floor and the floor is a
// log-law wall (kinds 2 and 3).
FastRefinementReference make_fast_refinement_reference(const FastRefinementLayout& layout,
                                                       FloorKind floor_kind);

std::uint64_t refinement_cell_index(const FastRefinementCell& cell, const GridDims& dims,
                                    std::size_t q, std::uint32_t parity);
FastRefinementCell unravel_cell_index(std::uint64_t index, std::uint32_t nx, std::uint32_t ny);
FastRefinementCell shell_index_to_cell(std::uint64_t shell_index, const GridDims& dims);
std::optional<std::uint64_t> cell_to_shell_index(const FastRefinementCell& cell,
                                                 const GridDims& dims);
std::uint64_t shell_size(const GridDims& dims);

std::expected<FastLevelState, MacroFieldError> fast_refinement_build_step(
    const GridDims& dims, std::span<const std::uint8_t> solid, float inflow_speed,
    std::optional<std::span<const std::array<float, 4>>> initial_fields);

std::vector<std::uint32_t> fast_refinement_covered_table(const FastRefinementLayout& layout);
std::vector<std::uint32_t> fast_refinement_halo_table(const FastRefinementLayout& layout);

bool fast_level_is_solid(const FastLevelState& level, const FastRefinementCell& cell);
std::expected<void, FastRefinementError> fast_refinement_store_cell(
    FastLevelState& level, const FastRefinementCell& cell, const std::array<float, 4>& field);

std::expected<void, FastRefinementError> fast_refinement_save_e(FastRefinementReference& ref,
                                                                const FastLevelState& parent);
std::expected<void, FastRefinementError> fast_refinement_explode(FastRefinementReference& ref,
                                                                 FastLevelState& child);
std::expected<void, FastRefinementError> fast_refinement_collect(FastRefinementReference& ref,
                                                                 const FastLevelState& child,
                                                                 std::uint32_t substep);
std::expected<void, FastRefinementError> fast_refinement_gather(FastRefinementReference& ref,
                                                                const FastLevelState& child);
std::expected<void, FastRefinementError> fast_refinement_restrict_c(FastRefinementReference& ref,
                                                                    FastLevelState& parent,
                                                                    bool with_fields);

}  // namespace kestrum
