#pragma once
// Synthetic solver levels for the view's GPU tests: a level's packed field and mask built on
// the CPU from per-cell functions, in any of the mask forms the view reads, uploaded as the
// storage buffers the view binds (and the two-device publication copies from).
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/grid_dims.hpp"
#include "gpu/gpu.hpp"
#include "lbm/flow_handover.hpp"

namespace kestrum::test {

// Two halves in one word, the low one first.
std::uint32_t pack_half2(float low, float high);

// A cell's PackedField: (u_x, u_y) and (u_z, ρ − 1) as halves.
std::array<std::uint32_t, 2> packed(float ux, float uy, float uz, float rho_minus_one);

enum class MaskForm { M08, M01, M16, M32, Plain };

// The mask words of `values` (one per cell) in a given form; the tagged forms carry a header
// word after the tag that the shader must not read as a cell.
std::vector<std::uint32_t> mask_words(MaskForm form, const std::vector<std::uint32_t>& values);

using CellField = std::function<std::array<std::uint32_t, 2>(std::uint32_t, std::uint32_t, std::uint32_t)>;
using CellMask = std::function<std::uint32_t(std::uint32_t, std::uint32_t, std::uint32_t)>;

struct LevelSpec {
    GridDims dims;
    std::array<double, 3> origin{};
    std::uint32_t scale = 1;
    CellField field;  // field of cell (i, j, k)
    CellMask mask = [](std::uint32_t, std::uint32_t, std::uint32_t) { return 0u; };  // 1 = solid
    MaskForm form = MaskForm::Plain;
};

// An 8³ level (or `dims`) of fluid moving at (speed, 0, 0) with density 1 + rho_minus_one.
LevelSpec uniform_level(float speed, float rho_minus_one = 0.0f, GridDims dims = {8, 8, 8});

// An 8³ level at (speed, 0, 0) with a 3 × 3 column of solid cells through every z (cells 2..4
// in x and y), boundary cells (mask value 7, in every form but the one-bit one) around it, and
// three times the speed stored in the solid cells, which must never show.
LevelSpec block_level(MaskForm form, float speed);

// The level's buffers: both field copies hold `spec.field` unless `second` gives the second
// copy's cells.
ModelLevelView make_level(const gpu::Device& device, const gpu::Queue& queue, const LevelSpec& spec,
                          const CellField& second = nullptr);

}  // namespace kestrum::test
