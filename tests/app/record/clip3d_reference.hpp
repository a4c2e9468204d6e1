#pragma once
// The three "CLIP3D" kernels on the CPU, with binary16 rounding to nearest even, and the
// comparison of packed cells by their decoded values within one binary16 step (WGSL leaves
// the rounding of pack2x16float open).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum::test {

using Words = std::vector<std::uint32_t>;  // two words a cell
using Dims = std::array<std::uint32_t, 3>;
using Cell = std::array<float, 4>;  // u_x, u_y, u_z, density

Cell unpack_cell(const Words& words, std::size_t cell);
void pack_cell(Words& words, std::size_t cell, const Cell& value);

// The block means of the fine field at factor f, coarse cells in order.
Words reference_record(const Words& fine, Dims fine_dims, std::uint32_t factor);
// Σ w[k] × frame k over the inputs with a weight that is not 0, density included.
Words reference_blend(const std::array<Words, 4>& frames, std::array<float, 4> weights, std::size_t coarse_cells);
// Trilinear interpolation of the coarse frame at each fine cell centre, coordinates clamped
// into the level; solid cells (flag 1) at rest.
Words reference_upsample(const Words& coarse, Dims coarse_dims, Dims fine_dims, std::uint32_t factor,
                         const std::vector<std::uint8_t>& solid);

// Every half of `got` within one binary16 step of the same half of `want`.
::testing::AssertionResult packed_near(const Words& got, const Words& want);

}  // namespace kestrum::test
