#pragma once
// One Precise level stepped on the CPU by the lean kernels, in the kernels' order of operations:
// the relaxation time with its eddy viscosity, the bulk cells and the face-list cells, and the
// force reduction that folds a level into its eight values. GPU kernels are checked against it.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "lbm/d3q19.hpp"
#include "precise/ab_storage_reference.hpp"
#include "precise/d3q27_reference.hpp"
#include "precise/precise_params.hpp"
#include "precise/wall_step_reference.hpp"

namespace kestrum {

// The override constants of one bulk or face pipeline.
struct PreciseKernelConstants {
    std::uint32_t coll = 0;
    float hrr_sigma = 0.98f;
    bool hrr_bulk1 = true;
    bool hrr_coarse = false;
    float coarse_cs = 0.0f;
    bool coarse_all = false;
    bool tunnel2 = false;
    bool p_out = false;
    bool fout = true;
    std::uint32_t bkd = 0;
    // Cf² of WALE's Smagorinsky floor as the text holds it: 0.01, or model.z² once the WALE switch
    // has rewritten it.
    float wale_floor_cs2 = 0.01f;
    // lesScale flattened to 1, as the text has it unless KESTRUM_LES_FLAT is "0".
    bool les_flat = true;
    // The base variant's side modes (any tunnel-wall code also closes the top and bottom faces).
    bool base_sides = false;
};

// What the kernels of a level read and write besides the populations. `mask` holds one plain
// value per cell (0 fluid, 1 solid, 2 and up wall); `wlm` one binary16 SA eddy viscosity per
// cell, two per word (may be empty when the SA coupling is off); `floor_posts` the floor block of
// the boundary posts, 27 floats per column x + n_x z (may be empty without a slip floor).
struct PreciseLevelState {
    PreciseParams params;
    std::vector<std::uint32_t> mask;
    std::vector<PackedField> previous;
    std::vector<PackedField> field;
    std::vector<std::uint32_t> wlm;
    std::vector<float> floor_posts;

    Cell3 dims() const;
    std::uint32_t index(const Cell3& c) const;
};

// (u, ρ) as the kernels pack them: u_x | u_y << 16, then u_z | (ρ − 1) << 16, binary16 each.
PackedField pack_precise_field(const Vec3f& u, float rho);
std::array<float, 4> unpack_precise_field(const PackedField& f);

// Column k: the central difference of the previous velocity along axis k (G[k][m] = ∂u_m/∂x_k).
Gradient3 previous_velocity_gradient(const PreciseLevelState& level, const Cell3& c);
// The relaxation time of a bulk or face cell from its non-equilibrium second moments; `g` is the
// gradient the eddy viscosity sees (zero when the level's flags leave it off).
float precise_eddy_tau(const PreciseLevelState& level, const Cell3& c, float rho, const StressMoments& stress,
                       const Gradient3& g, const PreciseKernelConstants& k);

// Whether a cell is stepped by the bulk kernel: fluid (mask 0) and not on the box surface.
bool precise_bulk_cell(const PreciseLevelState& level, const Cell3& c);

// One pass of the bulk kernel of parity `parity` over every bulk cell: pulls, stores the row and,
// unless `FOUT` is off, the cell's field entry.
void bulk_step_reference(PopulationStorageReference& pops, int parity, PreciseLevelState& level, const PreciseKernelConstants& k);


// One pass of the face kernel over the face list (fluid cells on the box surface, then solid
// cells): wall cells are left, solid cells get the field (0, 0, 0, 1), fluid cells are pulled (or
// set to the inflow equilibrium), take the floor friction and the face conditions, collide and
// are stored. `spalding` picks the floor's wall law.
void face_step_reference(PopulationStorageReference& pops, int parity, PreciseLevelState& level,
                         std::span<const std::uint32_t> face_list, const PreciseKernelConstants& k, bool spalding);

// The force reduction of a level: per group of 128 cells the sum of (F, unhealthy) and the maximum
// of (|u|, τ, −ρ, ρ), in the kernel's folding order, then the level's eight values. `forces` holds
// one (F, τ) per wall record (mask value − 2).
struct ForceReduction {
    std::vector<std::array<float, 4>> summary;  // sum, maximum, per group
    std::array<float, 8> values{};
};
ForceReduction force_reduction_reference(std::span<const PackedField> field,
                                         std::span<const std::array<float, 4>> forces,
                                         std::span<const std::uint32_t> mask);

}  // namespace kestrum
