#pragma once
// Synthetic refinement levels for GPU tests of the code that reads a running model's level
// views: packed cells, the five mask forms and a level built from per-cell functions.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "gpu/gpu.hpp"
#include "lbm/flow_handover.hpp"

namespace kestrum::test {

std::uint32_t pack_half2(float low, float high);

// A cell's PackedField: (u_x, u_y) and (u_z, ρ − 1).
std::array<std::uint32_t, 2> packed(float ux, float uy, float uz, float rho_minus_one);

enum class MaskForm { M08, M01, M16, M32, Plain };

// The mask words of `values` (one per cell) in a given form; the tagged forms carry a header
// word after the tag that no reader may take for a cell.
std::vector<std::uint32_t> mask_words(MaskForm form, const std::vector<std::uint32_t>& values);

using CellField = std::function<std::array<std::uint32_t, 2>(std::uint32_t, std::uint32_t, std::uint32_t)>;
using CellMask = std::function<std::uint32_t(std::uint32_t, std::uint32_t, std::uint32_t)>;

struct LevelSpec {
    GridDims dims;
    std::array<double, 3> origin{};
    std::uint32_t scale = 1;
    CellField field;  // field of cell (i, j, k)
    CellMask mask = [](auto, auto, auto) { return 0u; };
    MaskForm form = MaskForm::Plain;
};

// A storage buffer (also a copy source and destination) holding `words`, at least 16 bytes.
gpu::Buffer storage_buffer(const gpu::Device& device, const gpu::Queue& queue, const char* label,
                           std::span<const std::uint32_t> words);

// The level's two field copies hold the same field unless `second` gives the second copy's cells.
ModelLevelView make_level_view(const gpu::Device& device, const gpu::Queue& queue, const LevelSpec& spec,
                               const CellField& second = nullptr);

}  // namespace kestrum::test
