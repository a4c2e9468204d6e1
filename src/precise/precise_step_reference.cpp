/*
 * Steps one refinement level on the CPU, cell by cell. The bulk pass takes interior fluid cells
 * and the face pass takes the cells of a given list; both gather 27 populations, form density and
 * velocity, relax them in collide_lean, blend in the sponge and store the row at the same parity.
 * Gradients come from level.previous while results go to level.field, so a cell does not see
 * velocities written earlier in the same pass. The force reduction then folds field entries, wall
 * forces and the mask into sums and maxima.
 */
#include "precise/precise_step_reference.hpp"

#include <algorithm>
#include <cmath>

#include "core/binary16.hpp"
#include "core/lattice_directions.hpp"

namespace kestrum {
namespace {

const std::array<int, 3>& dir(int q) { return D3q27Directions[static_cast<std::size_t>(q)]; }

Cell3 shifted(const Cell3& c, const std::array<int, 3>& e, int sign) {
    return {c[0] + sign * e[0], c[1] + sign * e[1], c[2] + sign * e[2]};
}

bool symmetry(const PreciseLevelState& l) { return l.params.test[0] > 0.5f; }

// The flags travel as a float, so 0.5 is added before truncation to round it: 2.9999 becomes 3,
// whose bit 0 is set, while 2.0 leaves the gradient off.
bool gradient_on(const PreciseLevelState& level) { return (static_cast<std::uint32_t>(level.params.model[3] + 0.5f) & 1u) != 0; }
bool wale_on(const PreciseLevelState& level) { return static_cast<std::uint32_t>(level.params.model[0] + 0.5f) == 1u; }

// Collision 1 uses HRR at each level. Collision 2 uses it only where hrr_coarse and the level's
// clo[3] flag agree, and otherwise falls through to MRT in collide_lean.
bool uses_hrr(const PreciseLevelState& level, const PreciseKernelConstants& k) {
    return k.coll == 1 || (k.coll == 2 && k.hrr_coarse && level.params.clo[3] > 0.5f);
}

// Central second moments about u, ρ/3 taken off the diagonal.
StressMoments central_stress(const Populations27& f, float rho, const Vec3f& u) {
    Populations27 k{};
    for (int q = 0; q < 27; ++q) k[d3q27_lattice_index(q)] = f[q];
    cm_forward(k, u);
    // The moment index reads as three base-three exponents: 18, 6 and 2 are 200, 020 and 002, the
    // diagonal; 12, 10 and 4 are 110, 101 and 011, the mixed moments.
    return {{k[18] - rho / 3.0f, k[6] - rho / 3.0f, k[2] - rho / 3.0f}, {k[12], k[10], k[4]}};
}

// The sponge over the last L cells of the coarse level, towards the inflow equilibrium (the
// cell's own velocity with TUNNEL2).
void sponge(Populations27& out, const PreciseLevelState& level, int x, const Vec3f& u, const PreciseKernelConstants& k) {
    const float s = precise_sponge_weight(level.params, x);
    if (s <= 0.0f) return;
    const Vec3f target = k.tunnel2 ? u : Vec3f{level.params.fluid[0], 0.0f, 0.0f};
    // A linear blend of the relaxed row: a weight of 0.25 keeps three quarters of it and takes one
    // quarter of the equilibrium at density 1. It must follow the collision, since it overwrites
    // out in place.
    for (int q = 0; q < 27; ++q) out[q] = (1.0f - s) * out[q] + s * eq_population(q, 1.0f, target);
}

// Relaxes one cell's gathered populations with the pipeline's collision model.
Populations27 collide_lean(const PreciseLevelState& level, const Cell3& c, const Populations27& f, float rho,
                           const Vec3f& u, const PreciseKernelConstants& k) {
    const bool hrr = uses_hrr(level, k);
    // The neighbour differences are taken only when something reads them: HRR needs the gradient
    // for its stress, WALE only while the level's gradient flag is set.
    const Gradient3 g = hrr || (wale_on(level) && gradient_on(level)) ? previous_velocity_gradient(level, c) : Gradient3{};
    // HRR may have computed a gradient on a level whose flag is off. The eddy viscosity must still
    // see zero there, hence the second copy.
    const Gradient3 eddy = gradient_on(level) ? g : Gradient3{};
    // The cumulant path measures stress from central moments, the HRR and MRT paths from the raw
    // non-equilibrium part. Each tau therefore has to be computed from its own stress, inside its
    // branch.
    if (k.coll == 0) {
        const float tau = precise_eddy_tau(level, c, rho, central_stress(f, rho, u), eddy, k);
        return collide_cumulant_reduced(f, rho, u, tau);
    }
    const StressMoments stress = pi_neq_raw(f, rho, u);
    const float tau = precise_eddy_tau(level, c, rho, stress, eddy, k);
    if (hrr) return collide_hrr(f, rho, u, tau, HrrInputs{stress, g, k.hrr_sigma, k.hrr_bulk1});
    return collide_mrt(f, rho, u, tau);
}

// test[1] is graded: above 0.5 the floor handles the pulls from below, and face_step_reference
// also asks for more than 1.5 before it adds friction. A value of 1 thus gives a floor without
// friction.
bool floor_on(const PreciseLevelState& l) { return l.params.test[1] > 0.5f; }

Populations27 eq_row(float rho, const Vec3f& u) {
    Populations27 f{};
    for (int q = 0; q < 27; ++q) f[q] = eq_population(q, rho, u);
    return f;
}

struct FaceCell {
    Populations27 f{};
    float rho = 1.0f;
    Vec3f u{};
};

// Recomputes density and velocity from the populations, overwriting what the cell held. The sum
// must not be zero, because the momentum is divided by it.
void moments(FaceCell& s) {
    s.rho = 0.0f;
    Vec3f j{0.0f, 0.0f, 0.0f};
    for (int q = 0; q < 27; ++q) {
        s.rho += s.f[q];
        for (int m = 0; m < 3; ++m) j[m] += s.f[q] * float(dir(q)[m]);
    }
    s.u = {j[0] / s.rho, j[1] / s.rho, j[2] / s.rho};
}

}  // namespace

Cell3 PreciseLevelState::dims() const {
    return {int(params.dims[0]), int(params.dims[1]), int(params.dims[2])};
}

// x runs fastest, then y, then z. On a 10 by 8 layer, cell (3, 2, 1) has index 3 + 10 * (2 + 8 *
// 1) = 103. The cell must lie inside the box, as nothing is checked here.
std::uint32_t PreciseLevelState::index(const Cell3& c) const {
    return std::uint32_t(c[0]) + params.dims[0] * (std::uint32_t(c[1]) + params.dims[1] * std::uint32_t(c[2]));
}

// Density is stored as its distance from 1 because binary16 is much finer near zero: steps just
// above 1 are about 0.001, but around 0.01 they are below 0.00001.
PackedField pack_precise_field(const Vec3f& u, float rho) {
    PackedField f;
    f.words[0] = std::uint32_t(float_to_half_bits(u[0])) | (std::uint32_t(float_to_half_bits(u[1])) << 16);
    f.words[1] = std::uint32_t(float_to_half_bits(u[2])) | (std::uint32_t(float_to_half_bits(rho - 1.0f)) << 16);
    return f;
}

// Adds the 1 back to the density, so an entry of two zero words reads as fluid at rest with
// density 1.
std::array<float, 4> unpack_precise_field(const PackedField& f) {
    const auto half = [](std::uint32_t w, int high) { return half_bits_to_float(std::uint16_t(high ? w >> 16 : w & 0xffffu)); };
    return {half(f.words[0], 0), half(f.words[0], 1), half(f.words[1], 0), half(f.words[1], 1) + 1.0f};
}

Gradient3 previous_velocity_gradient(const PreciseLevelState& level, const Cell3& c) {
    return previous_field_gradient(level.previous, level.dims(), c, symmetry(level));
}

float precise_eddy_tau(const PreciseLevelState& level, const Cell3& c, float rho, const StressMoments& stress,
                       const Gradient3& g, const PreciseKernelConstants& k) {
    return precise_tau_block(level.params, level.wlm, TauInputs{c, level.index(c), rho, stress, g},
                             TauBlockConstants{k.coarse_cs, k.coarse_all, k.les_flat, k.wale_floor_cs2});
}

// The surface test comes before the mask lookup, so a cell outside the box returns false without
// indexing the mask. A box with an axis of two cells or fewer has no bulk cells.
bool precise_bulk_cell(const PreciseLevelState& level, const Cell3& c) {
    const Cell3 n = level.dims();
    for (int a = 0; a < 3; ++a) {
        if (c[a] <= 0 || c[a] >= n[a] - 1) return false;
    }
    return level.mask[level.index(c)] == 0;
}

void bulk_step_reference(PopulationStorageReference& pops, int parity, PreciseLevelState& level, const PreciseKernelConstants& k) {
    const Cell3 n = level.dims();
    for (int z = 0; z < n[2]; ++z) {
        for (int y = 0; y < n[1]; ++y) {
            for (int x = 0; x < n[0]; ++x) {
                const Cell3 c{x, y, z};
                if (!precise_bulk_cell(level, c)) continue;
                Populations27 f{};
                float rho = 0.0f;
                Vec3f j{0.0f, 0.0f, 0.0f};
                // Density and momentum are summed in the order of the directions while pulling.
                // Floating-point sums depend on that order, so changing it can change the last
                // bits compared with the kernels.
                for (int q = 0; q < 27; ++q) {
                    const float a = pops.pull(parity, q, c);
                    f[q] = a;
                    rho += a;
                    for (int m = 0; m < 3; ++m) j[m] += a * float(dir(q)[m]);
                }
                const Vec3f u{j[0] / rho, j[1] / rho, j[2] / rho};
                Populations27 out = collide_lean(level, c, f, rho, u, k);
                sponge(out, level, x, u, k);
                // With bkd at 1 the cell is still pulled and relaxed, but neither its row nor its
                // field entry is written.
                if (k.bkd == 1) continue;
                pops.store_row(parity, c, out);
                if (k.fout) level.field[level.index(c)] = pack_precise_field(u, rho);
            }
        }
    }
}

namespace {

// What a face cell pulls in direction q: the slip floor from the floor records, the no-slip floor
// by half-way bounce-back, tunnel walls and the symmetry plane by specular reflection, else the
// stream (a face cell has no solid neighbour, so only the outside can be dead).
float face_pull(const PopulationStorageReference& pops, int parity, const PreciseLevelState& level, int q, const Cell3& c,
                bool base_sides) {
    // The cell the population comes from, one step against direction q. Its coordinates may lie
    // outside the box, which is what the tests below look for.
    const Cell3 s = shifted(c, dir(q), -1);
    // The floor is tested first, so a source that is both below the floor and beyond a side wall
    // is handled by the floor.
    if (s[1] < 0 && floor_on(level)) return precise_floor_pull(level.params, pops, parity, level.mask, level.floor_posts, q, c);
    // Reflections combine by axis: a source outside a flipped tunnel wall and behind the symmetry
    // plane is mirrored in both. Only a flip of (1, 1, 1) means an ordinary pull.
    Cell3 flip = precise_tunnel_flip(level.params, s, base_sides);
    if (symmetry(level) && s[2] < 0) flip[2] = -1;
    if (flip != Cell3{1, 1, 1}) return precise_flip_pull(pops, parity, q, c, s, flip);
    return pops.pull(parity, q, c);
}

// Adds 3 w (e · F) to each population. Over the lattice these terms sum to zero mass and to
// momentum F, so density stays as it was and the velocity is corrected by F / rho to match the new
// populations.
void floor_friction(FaceCell& s, const PreciseLevelState& level, bool spalding) {
    const Vec3f F = precise_floor_shear(level.params, s.rho, s.u, spalding);
    for (int q = 0; q < 27; ++q) {
        s.f[q] += 3.0f * d3q27_weight(q) * (float(dir(q)[0]) * F[0] + float(dir(q)[1]) * F[1] + float(dir(q)[2]) * F[2]);
    }
    for (int m = 0; m < 3; ++m) s.u[m] += F[m] / s.rho;
}

void face_conditions(FaceCell& s, const PreciseLevelState& level, const Cell3& c, const PreciseKernelConstants& k) {
    // Momentum is rebuilt from the current velocity, so it includes any floor friction already
    // applied.
    Vec3f j{s.u[0] * s.rho, s.u[1] * s.rho, s.u[2] * s.rho};
    s.u = precise_tunnel_faces_on(level.params, level.previous, k.tunnel2, k.p_out, c, s.f, s.rho, j, s.u, k.base_sides);
}

}  // namespace

void face_step_reference(PopulationStorageReference& pops, int parity, PreciseLevelState& level,
                         std::span<const std::uint32_t> face_list, const PreciseKernelConstants& k, bool spalding) {
    const Cell3 n = level.dims();
    const bool coarse = level.params.dims[3] == 0;
    for (const std::uint32_t i : face_list) {
        // Inverts the level's index: on a 10 by 8 layer, 103 gives x = 3, y = 10 mod 8 = 2 and z =
        // 103 / 80 = 1.
        const Cell3 c{int(i % std::uint32_t(n[0])), int((i / std::uint32_t(n[0])) % std::uint32_t(n[1])),
                      int(i / std::uint32_t(n[0] * n[1]))};
        const std::uint32_t m = level.mask[i];
        if (m >= 2) continue;
        if (m == 1) {
            level.field[i] = pack_precise_field({0.0f, 0.0f, 0.0f}, 1.0f);
            continue;
        }
        FaceCell s;
        // An inflow cell of the coarse level pulls nothing: it starts from the equilibrium at
        // density 1 and inflow speed, and skips the friction as well.
        if (coarse && precise_inflow_face(level.params, c, k.tunnel2, k.base_sides)) {
            s.u = {level.params.fluid[0], 0.0f, 0.0f};
            s.f = eq_row(1.0f, s.u);
        } else {
            for (int q = 0; q < 27; ++q) s.f[q] = face_pull(pops, parity, level, q, c, k.base_sides);
            moments(s);
            // Friction acts on the bottom row only. The first column is left out except on a level
            // whose dims[3] is 3.
            if (c[1] == 0 && level.params.test[1] > 1.5f && (c[0] > 0 || level.params.dims[3] == 3)) floor_friction(s, level, spalding);
        }
        // Runs after the friction and before the collision, so the relaxation and the stored field
        // both use the velocity the face conditions return.
        if (coarse) face_conditions(s, level, c, k);
        Populations27 out = collide_lean(level, c, s.f, s.rho, s.u, k);
        sponge(out, level, c[0], s.u, k);
        pops.store_row(parity, c, out);
        level.field[i] = pack_precise_field(s.u, s.rho);
    }
}

// The mask must cover the field, and forces must hold a record for each wall value met. Folding
// order matters for the sums, since float addition is not associative.
ForceReduction force_reduction_reference(std::span<const PackedField> field,
                                         std::span<const std::array<float, 4>> forces,
                                         std::span<const std::uint32_t> mask) {
    using V4 = std::array<float, 4>;
    const auto add = [](const V4& a, const V4& b) { return V4{a[0] + b[0], a[1] + b[1], a[2] + b[2], a[3] + b[3]}; };
    const auto top = [](const V4& a, const V4& b) {
        return V4{std::max(a[0], b[0]), std::max(a[1], b[1]), std::max(a[2], b[2]), std::max(a[3], b[3])};
    };
    const std::size_t count = field.size();
    const auto cell = [&](std::size_t i) -> std::array<V4, 2> {
        // Pads the last group with entries that leave the result alone: zero for the sums and for
        // speed, and -1e10 for both density slots, which real densities exceed.
        if (i >= count) return {V4{0, 0, 0, 0}, V4{0, 0, -1e10f, -1e10f}};
        const std::array<float, 4> f = unpack_precise_field(field[i]);
        const V4 force = mask[i] >= 2 ? forces[mask[i] - 2] : V4{0, 0, 0, 0};
        const float speed = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
        // The test is written for the healthy case, so a NaN density or speed fails the
        // comparisons and counts as unhealthy.
        const float unhealthy = f[3] > 0.5f && f[3] < 1.5f && speed < 0.25f ? 0.0f : 1.0f;
        // Storing minus the density lets one maximum find both extremes: densities 0.98 and 1.01
        // give -0.98 and 1.01.
        return {V4{force[0], force[1], force[2], unhealthy}, V4{speed, force[3], -f[3], f[3]}};
    };
    ForceReduction r;
    // Rounds up, so 129 cells make two groups and an empty field makes none.
    const std::size_t groups = (count + 127) / 128;
    for (std::size_t g = 0; g < groups; ++g) {
        std::array<V4, 32> s{}, m{};
        for (std::size_t t = 0; t < 32; ++t) {
            const auto a0 = cell(128 * g + t), a1 = cell(128 * g + t + 32), a2 = cell(128 * g + t + 64), a3 = cell(128 * g + t + 96);
            // Each of the 32 lanes takes four cells 32 apart, pairing offsets 0 with 64 and 32
            // with 96 before joining the pairs.
            s[t] = add(add(a0[0], a2[0]), add(a1[0], a3[0]));
            m[t] = top(top(a0[1], a2[1]), top(a1[1], a3[1]));
        }
        // Halves the live lanes each round, 16, 8, 4, 2, 1, adding the upper half onto the lower
        // until lane 0 holds the group.
        for (std::size_t stride = 16; stride > 0; stride /= 2) {
            for (std::size_t t = 0; t < stride; ++t) {
                s[t] = add(s[t], s[t + stride]);
                m[t] = top(m[t], m[t + stride]);
            }
        }
        r.summary.push_back(s[0]);
        r.summary.push_back(m[0]);
    }
    // The second stage: 256 lanes over the groups, then a tree.
    std::array<V4, 256> s{}, m{};
    for (std::size_t i = 0; i < 256; ++i) {
        s[i] = V4{0, 0, 0, 0};
        m[i] = V4{-3.4e38f, -3.4e38f, -3.4e38f, -3.4e38f};
        // Group k lands in lane k mod 256, so lane 3 takes groups 3, 259, 515 and so on. Lanes
        // without a group keep their starting values, and with no groups the maxima stay at
        // -3.4e38.
        for (std::size_t k = i; k < groups; k += 256) {
            s[i] = add(s[i], r.summary[2 * k]);
            m[i] = top(m[i], r.summary[2 * k + 1]);
        }
    }
    for (std::size_t stride = 128; stride > 0; stride /= 2) {
        for (std::size_t i = 0; i < stride; ++i) {
            s[i] = add(s[i], s[i + stride]);
            m[i] = top(m[i], m[i + stride]);
        }
    }
    // Sums fill values 0 to 3 and maxima 4 to 7, so the lowest density is minus values[6].
    for (int a = 0; a < 4; ++a) {
        r.values[std::size_t(a)] = s[0][std::size_t(a)];
        r.values[std::size_t(a) + 4] = m[0][std::size_t(a)];
    }
    return r;
}

}  // namespace kestrum
