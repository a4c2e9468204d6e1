#pragma once
// The Spalart-Allmaras one-equation model of the Mid flow on the CPU: one update of the
// transported variable ν̃ for every cell of a grid, and the eddy viscosity ν_t = ν̃ f_v1
// it hands to the collision as binary16 pairs. Lattice units throughout: lengths in
// cells, times in flow steps. The GPU kernel ("Precise SA transport") computes the same
// rule in the same order of 32-bit operations, so the two can be compared cell by cell.
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "lbm/d3q19.hpp"
#include "lbm/wall_kinematics.hpp"

namespace kestrum {

enum class SaError { Invalid };
std::string_view message(SaError error);

// Model constants, 32-bit as the kernel uses them.
inline constexpr float kSaKappa = 0.41f;
inline constexpr float kSaCb1 = 0.1355f;
inline constexpr float kSaCb2 = 0.622f;
inline constexpr float kSaSigma = 0.6666667f;
inline constexpr float kSaCv1Cubed = 357.91098f;
inline constexpr float kSaCw1 = 3.2390676f;

struct SaSettings {
    std::uint32_t mode = 1;     // 1: length scale shielded as in DDES; 0: plain SA
    float ddes_length = 0.7f;   // L in cells, mode 1 only
    float dt = 8.0f;            // SA time step in steps of the grid
    float nu = 0.0f;            // molecular viscosity
    float limit = 0.05f;        // upper bound of ν̃
    float x_start = 0.0f;       // columns below it keep their ν̃
};

struct SaUpdate {
    std::vector<float> nu_tilde;       // one per cell
    std::vector<std::uint32_t> eddy;   // binary16 ν_t of cells 2i (low) and 2i + 1 (high)
};

// Dimensions from 1 to 2^31 − 2 each, at most 2^31 − 1 cells.
bool sa_grid_valid(GridDims dims);

// f_v1 of χ = ν̃ / ν.
float sa_fv1(float chi);

// One SA step of every cell. `distances` holds the wall-distance bytes (tenths of a cell,
// four cells to a word, low byte first); `mask` the plain mask words.
std::expected<SaUpdate, SaError> sa_update_cpu(GridDims dims, bool symmetry, std::span<const PackedField> fields,
                                               std::span<const std::uint32_t> mask,
                                               std::span<const std::uint32_t> distances,
                                               std::span<const float> previous, const SaSettings& settings);

}  // namespace kestrum
