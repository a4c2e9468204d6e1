/*
 * Advances the turbulence variable ν̃ by one explicit step on the CPU and derives the eddy
 * viscosity from it. The step first validates grid, settings and inputs and unpacks the
 * velocities, then sends each cell down one of three paths: kept or solid, wall-adjacent, or
 * fluid. Fluid cells combine a backward-traced sample with production, diffusion and destruction,
 * and read their surroundings through one grid view that handles the mirror and missing cells.
 * Results go to new arrays while reads use the old ones, so the order of cells doesn't matter.
 */
#include "lbm/sa.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>

namespace kestrum {

namespace {

constexpr float kKappa2 = kSaKappa * kSaKappa;

// Wall-distance byte of cell i, tenths of a cell.
std::uint32_t distance_byte(std::span<const std::uint32_t> words, std::size_t i) {
    // Cell 6 lies in word 1, shifted by 16 bits: its third byte.
    return (words[i / 4] >> (8 * (i % 4))) & 0xffu;
}

bool finite(float v) { return std::isfinite(v); }

// The comparisons are written so that NaN fails too. The limit may reach 65504, the largest finite
// binary16 value; since f_v1 stays below 1, an eddy viscosity bounded by it still fits its 16
// bits. The length L is checked in mode 1 only, because mode 0 never reads it.
bool settings_valid(const SaSettings& s) {
    if (!finite(s.dt) || !(s.dt > 0.0f)) return false;
    if (!finite(s.nu) || !(s.nu >= 1e-12f)) return false;
    if (!finite(s.limit) || !(s.limit > 0.0f) || !(s.limit <= 65504.0f)) return false;
    if (s.mode == 1 && (!finite(s.ddes_length) || !(s.ddes_length > 0.0f))) return false;
    return finite(s.x_start) && s.x_start >= 0.0f;
}

// Signed, because neighbours and departure points can lie at negative coordinates.
struct Point {
    std::int64_t x, y, z;
};

// Reads a grid the way the SA update sees it: the mirror at z = 0 when enabled, solid
// cells and cells outside the grid missing.
class SaGridView {
public:
    SaGridView(GridDims dims, bool symmetry, std::span<const std::uint32_t> mask)
        : dims_(dims), symmetry_(symmetry), mask_(mask) {}

    // A mirrored hit tells the caller that the z velocity read from this cell must change sign.
    struct Found {
        std::size_t cell;
        bool mirrored;
    };

    std::optional<Found> cell_at(Point p) const {
        bool mirrored = false;
        if (p.z < 0 && symmetry_) {
            // The mirror plane is the lower face of layer 0, so z = -1 reads layer 0 and z = -2
            // reads layer 1. Without symmetry a negative z is rejected by the bounds check below.
            p.z = -p.z - 1;
            mirrored = true;
        }
        if (p.x < 0 || p.y < 0 || p.z < 0 || p.x >= dims_.nx || p.y >= dims_.ny || p.z >= dims_.nz)
            return std::nullopt;
        const auto cell = static_cast<std::size_t>(p.x + std::int64_t{dims_.nx} * (p.y + std::int64_t{dims_.ny} * p.z));
        if (mask_[cell] == 1) return std::nullopt;
        return Found{cell, mirrored};
    }

private:
    GridDims dims_;
    bool symmetry_;
    std::span<const std::uint32_t> mask_;
};

struct CellResult {
    float nu_tilde;
    float eddy;
};

float magnitude(const Vec3f& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Sets ν̃ from the friction velocity instead of transporting it, so the old ν̃ of the cell has no
// influence. The limit is applied before f_v1, which keeps both results consistent.
CellResult boundary_update(const Vec3f& u, float yw, const SaSettings& s) {
    const float u_tau = wall_friction_velocity(std::max(magnitude(u), 1e-9f), yw, s.nu);
    const float nt = std::min(kSaKappa * u_tau * yw, s.limit);
    return {nt, nt * sa_fv1(nt / s.nu)};
}

// Trilinear sample of the old ν̃ at a departure point; corners outside the grid or solid
// are skipped and the rest renormalised.
float advected(const SaGridView& grid, std::span<const float> old, const std::array<float, 3>& p, float own) {
    // Floor, not truncation, keeps the fractions in 0 to 1 for negative coordinates: -0.25 gives
    // base -1 and fraction 0.75.
    const std::array<float, 3> base{std::floor(p[0]), std::floor(p[1]), std::floor(p[2])};
    const std::array<float, 3> f{p[0] - base[0], p[1] - base[1], p[2] - base[2]};
    float acc = 0.0f;
    float wsum = 0.0f;
    for (int k = 0; k < 8; ++k) {
        // The bits of k select the corner: k = 5 is +1 in x and z, 0 in y.
        const int ox = k & 1, oy = (k >> 1) & 1, oz = k >> 2;
        const float w = (ox ? f[0] : 1.0f - f[0]) * (oy ? f[1] : 1.0f - f[1]) * (oz ? f[2] : 1.0f - f[2]);
        const auto corner = grid.cell_at({static_cast<std::int64_t>(base[0]) + ox,
                                          static_cast<std::int64_t>(base[1]) + oy,
                                          static_cast<std::int64_t>(base[2]) + oz});
        if (!corner) continue;
        acc += w * old[corner->cell];
        wsum += w;
    }
    // If corners with half the weight are missing, the sum is divided by 0.5. With almost no
    // weight left, that quotient would be meaningless or 0/0, so the cell keeps its own value.
    return wsum < 0.001f ? own : acc / wsum;
}

// Velocity gradient rows, ν̃ gradient and diffusion from the ± neighbours on each axis;
// a missing neighbour stands in with the cell's own values.
struct NeighbourTerms {
    // grad[k][c] is the derivative of velocity component c along axis k.
    std::array<Vec3f, 3> grad{};
    std::array<float, 3> g{};
    float diffusion = 0.0f;
};

NeighbourTerms neighbour_terms(const SaGridView& grid, std::span<const Vec3f> velocity, std::span<const float> old,
                               Point at, std::size_t cell, const SaSettings& s) {
    const Vec3f& u = velocity[cell];
    const float nt = old[cell];
    // Bounds each face coefficient so that dt times the six faces adds up to at most 0.96, which
    // stops explicit diffusion from overshooting. With dt = 8 the cap is 0.02.
    const float cap = 0.16f / s.dt;
    NeighbourTerms t;
    for (int k = 0; k < 3; ++k) {
        float n_side[2] = {nt, nt};
        Vec3f u_side[2] = {u, u};
        int present = 0;
        for (int side = 0; side < 2; ++side) {
            Point p = at;
            (k == 0 ? p.x : k == 1 ? p.y : p.z) += side == 0 ? 1 : -1;
            const auto nb = grid.cell_at(p);
            if (!nb) continue;
            ++present;
            n_side[side] = old[nb->cell];
            u_side[side] = velocity[nb->cell];
            // Velocity normal to the mirror plane is odd across it, while ν̃ and the tangential
            // components are even.
            if (nb->mirrored) u_side[side][2] = -u_side[side][2];
        }
        // Two neighbours are 2 cells apart, one neighbour is 1 cell from the centre. With none the
        // difference is 0, and the minimum of 1 avoids 0/0.
        const float h = static_cast<float>(std::max(present, 1));
        for (int c = 0; c < 3; ++c) t.grad[k][c] = (u_side[0][c] - u_side[1][c]) / h;
        t.g[k] = (n_side[0] - n_side[1]) / h;
        // The face coefficient is the mean of ν + ν̃ on both sides over σ. A missing neighbour has
        // the cell's own ν̃, so its flux below is zero.
        const float cp = std::min(0.5f * (2.0f * s.nu + nt + n_side[0]) / kSaSigma, cap);
        const float cm = std::min(0.5f * (2.0f * s.nu + nt + n_side[1]) / kSaSigma, cap);
        t.diffusion += cp * (n_side[0] - nt) + cm * (n_side[1] - nt);
    }
    t.diffusion += (kSaCb2 / kSaSigma) * (t.g[0] * t.g[0] + t.g[1] * t.g[1] + t.g[2] * t.g[2]);
    return t;
}

// Length scale: the wall distance, shielded as in DDES in mode 1.
float length_scale(const std::array<Vec3f, 3>& grad, float nt, float fv1, float yw, const SaSettings& s) {
    if (s.mode != 1) return yw;
    float sum = 0.0f;
    for (const Vec3f& row : grad) sum += row[0] * row[0] + row[1] * row[1] + row[2] * row[2];
    // The floor on the gradient norm keeps uniform flow from dividing by zero.
    const float rd = (nt * fv1 + s.nu) / (std::max(std::sqrt(sum), 1e-10f) * kKappa2 * (yw * yw));
    const float t = std::min(8.0f * rd, 4.0f);
    const float fd = 1.0f - std::tanh(t * t * t);
    // With wall distance 5 and L = 0.7, full shielding (fd = 0) gives 5 and none (fd = 1) gives
    // 0.7. The floor of 0.25 keeps later divisions by d² bounded.
    return std::max(yw - fd * std::max(0.0f, yw - s.ddes_length), 0.25f);
}

// Modified vorticity S̃ with the correction for negative S̄.
float modified_vorticity(float omega, float nt, float chi, float fv1, float kd2) {
    const float fv2 = 1.0f - chi / (1.0f + chi * fv1);
    const float s_bar = nt / kd2 * fv2;
    float s_tilde = omega + s_bar;
    if (s_bar < -0.7f * omega) {
        // The denominator stays positive here, because S̄ is below -0.7 ω. With ω = 1 and S̄ = -1
        // the result is 1 - 0.41 / 0.5 = 0.18, where the plain sum would be 0. Both forms meet at
        // 0.3 for S̄ = -0.7.
        s_tilde = omega + omega * (0.49f * omega + 0.9f * s_bar) / ((0.9f - 1.4f) * omega - s_bar);
    }
    // Stays positive because destruction_fw divides by it.
    return std::max(s_tilde, 1e-10f);
}

// Gives 0 for ν̃ = 0 and 1 for r = 1; capping r at 10 bounds the sixth powers.
float destruction_fw(float nt, float s_tilde, float kd2) {
    const float r = std::min(nt / (s_tilde * kd2), 10.0f);
    const float r2 = r * r;
    const float g = r + 0.3f * (r2 * r2 * r2 - r);
    const float g2 = g * g;
    return g * std::pow(65.0f / (g2 * g2 * g2 + 64.0f), 1.0f / 6.0f);
}

CellResult fluid_update(const SaGridView& grid, std::span<const Vec3f> velocity, std::span<const float> old,
                        Point at, std::size_t cell, float yw, const SaSettings& s) {
    const Vec3f& u = velocity[cell];
    const float nt = old[cell];
    const NeighbourTerms t = neighbour_terms(grid, velocity, old, at, cell, s);
    const auto& grad = t.grad;
    const Vec3f curl{grad[1][2] - grad[2][1], grad[2][0] - grad[0][2], grad[0][1] - grad[1][0]};
    const float omega = magnitude(curl);
    const float chi = nt / s.nu;
    const float fv1 = sa_fv1(chi);
    const float d = length_scale(grad, nt, fv1, yw, s);
    const float kd2 = kKappa2 * (d * d);
    const float s_tilde = modified_vorticity(omega, nt, chi, fv1, kd2);
    const float fw = destruction_fw(nt, s_tilde, kd2);

    // Traces the cell centre back along its own velocity over one time step.
    const std::array<float, 3> departure{static_cast<float>(at.x) - u[0] * s.dt, static_cast<float>(at.y) - u[1] * s.dt,
                                         static_cast<float>(at.z) - u[2] * s.dt};
    const float na = advected(grid, old, departure, nt);
    // Destruction sits in the denominator, so a strong sink shrinks ν̃ towards zero instead of
    // driving it negative. Production and diffusion use the old values at the cell, not at the
    // departure point.
    const float updated = std::clamp(
        (na + s.dt * (kSaCb1 * s_tilde * nt + t.diffusion)) / (1.0f + s.dt * kSaCw1 * fw * nt / (d * d)), 0.0f,
        s.limit);
    return {updated, updated * sa_fv1(updated / s.nu)};
}

}  // namespace

std::string_view message(SaError) { return "SA grid, field lengths, settings or numerical values are invalid"; }

bool sa_grid_valid(GridDims dims) {
    constexpr std::uint32_t kMaxSide = 2147483646u;
    if (dims.nx < 1 || dims.ny < 1 || dims.nz < 1) return false;
    if (dims.nx > kMaxSide || dims.ny > kMaxSide || dims.nz > kMaxSide) return false;
    // Three sides near 2^31 multiply to about 2^93, beyond 64 bits.
    const unsigned __int128 n = static_cast<unsigned __int128>(dims.nx) * dims.ny * dims.nz;
    return n <= 2147483647u;
}

float sa_fv1(float chi) {
    // At the starting level χ = 3 this gives 27 / 384.9, about 0.07.
    const float chi3 = chi * chi * chi;
    return chi3 / (chi3 + kSaCv1Cubed);
}

std::expected<SaUpdate, SaError> sa_update_cpu(GridDims dims, bool symmetry, std::span<const PackedField> fields,
                                               std::span<const std::uint32_t> mask,
                                               std::span<const std::uint32_t> distances,
                                               std::span<const float> previous, const SaSettings& settings) {
    const auto fail = std::unexpected(SaError::Invalid);
    if (!sa_grid_valid(dims) || !settings_valid(settings)) return fail;
    const std::size_t n = std::size_t{dims.nx} * dims.ny * dims.nz;
    if (fields.size() != n || mask.size() != n || distances.size() != (n + 3) / 4 || previous.size() != n)
        return fail;
    if (!std::all_of(previous.begin(), previous.end(), finite)) return fail;

    std::vector<Vec3f> velocity(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Solid cells are unpacked as well, so one invalid field anywhere rejects the whole
        // update.
        const auto field = unpack_macro_field(fields[i]);
        if (!field) return fail;
        velocity[i] = {field->ux, field->uy, field->uz};
    }

    const SaGridView grid(dims, symmetry, mask);
    // Zero is the final value for solid cells in the updated columns, and the packing below relies
    // on cleared eddy words.
    SaUpdate out{std::vector<float>(n, 0.0f), std::vector<std::uint32_t>((n + 1) / 2, 0u)};
    for (std::size_t i = 0; i < n; ++i) {
        const Point at{static_cast<std::int64_t>(i % dims.nx), static_cast<std::int64_t>((i / dims.nx) % dims.ny),
                       static_cast<std::int64_t>(i / (std::size_t{dims.nx} * dims.ny))};
        // Tested before the mask, so even solid cells here keep their ν̃. Their eddy viscosity
        // stays 0.
        if (static_cast<float>(at.x) < settings.x_start) {
            out.nu_tilde[i] = previous[i];
            continue;
        }
        if (mask[i] == 1) continue;
        // Byte 23 means 2.3 cells; anything under 5 is raised to half a cell.
        const float yw = std::max(static_cast<float>(distance_byte(distances, i)) * 0.1f, 0.5f);
        const CellResult r = mask[i] >= 2 ? boundary_update(velocity[i], yw, settings)
                                          : fluid_update(grid, velocity, previous, at, i, yw, settings);
        if (!finite(r.nu_tilde) || !finite(r.eddy)) return fail;
        out.nu_tilde[i] = r.nu_tilde;
        // Cell 5 goes to the high half of word 2.
        out.eddy[i / 2] |= std::uint32_t{float_to_half_bits(r.eddy)} << (16 * (i % 2));
    }
    return out;
}

}  // namespace kestrum
