/*
 * Adjusts a wall cell's populations so that the tangential force on its links approaches a
 * wall-law stress. precise_imem_wall_velocity has to run first, as it sets mix_w and mix_uw;
 * precise_imem_terms then solves for a slip velocity and injects it along the links, and
 * precise_mixing_zone_mass uses the sum left in inj. Memory between steps sits in
 * level.imem_state, indexed by the mask value minus 2, so m has to be at least 2. Sharing and
 * patch records have two halves chosen by sw.odd, which must flip each step.
 */
#include "precise/imem_reference.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/binary16.hpp"
#include "core/lattice_directions.hpp"
#include "lbm/d3q19.hpp"
#include "precise/wall_law_reference.hpp"

namespace kestrum {
namespace {

using Vec4 = std::array<float, 4>;

Vec3f dir_f(int q) {
    const auto& e = D3q27Directions[std::size_t(q)];
    return {float(e[0]), float(e[1]), float(e[2])};
}
float dot3(const Vec3f& a, const Vec3f& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
float length3(const Vec3f& a) { return std::sqrt(dot3(a, a)); }
Vec3f scale3(const Vec3f& a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
Vec3f sub3(const Vec3f& a, const Vec3f& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3f add3(const Vec3f& a, const Vec3f& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3f cross3(const Vec3f& a, const Vec3f& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// Divides by the length, so a zero vector has to be ruled out first; imem_model tests the wall
// normal against 0.3 for this.
Vec3f normalize3(const Vec3f& a) { return scale3(a, 1.0f / length3(a)); }
float mixf(float a, float b, float t) { return a * (1.0f - t) + b * t; }
float smooth01(float a, float b, float x) {
    // a and b must differ. With b below a the ramp falls instead of rising.
    const float t = std::clamp((x - a) / (b - a), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}
Cell3 add_cell(const Cell3& a, const Cell3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Cell3 sub_cell(const Cell3& a, const Cell3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Cell3 round_cell(const Vec3f& v) {
    // Ties go to even in the default rounding mode: (0.71, 0.71, 0) becomes the diagonal (1, 1,
    // 0), while a component of 0.5 becomes 0.
    return {int(std::nearbyint(v[0])), int(std::nearbyint(v[1])), int(std::nearbyint(v[2]))};
}
Vec3f cell_f(const Cell3& c) { return {float(c[0]), float(c[1]), float(c[2])}; }
bool is_zero(const Cell3& c) { return c[0] == 0 && c[1] == 0 && c[2] == 0; }

bool symmetry(const PreciseParams& p) { return p.test[0] > 0.5f; }
bool wall_moves(const PreciseParams& p) {
    const auto mode = precise_wall_mode(p);
    return mode == 1 || mode == 2 || mode == 5;
}
float u_ref(const PreciseParams& p) { return p.fluid[0]; }
// The level's shared slot: wh[16] below eight wheels.
Vec4 shared_slot(const PreciseParams& p) { return p.wh[0][0] < 7.5f ? p.wh[16] : Vec4{}; }

float previous_rho(const WallStepLevel& level, std::uint32_t i) {
    // The upper half of words[1] holds ρ − 1 as binary16, hence the added 1.
    return half_bits_to_float(std::uint16_t(level.previous[i].words[1] >> 16)) + 1.0f;
}
bool fluid_in(const WallStepLevel& level, const Cell3& c) { return level.inside(c) && !level.solid(c); }
std::uint32_t mask_at(const WallStepLevel& level, const Cell3& c) { return level.mask[level.index(c)]; }

template <class F>
void each_link(std::uint32_t links, F f) {
    for (int q = 1; q < 27; ++q)
        if ((links >> q) & 1u) f(q);
}

// Changes rho and j along with the population so that they stay in step with f, and takes the same
// momentum off the force.
void add_population(WallCellState& s, int q, float d) {
    const Vec3f e = dir_f(q);
    s.f[q] += d;
    s.rho += d;
    for (int a = 0; a < 3; ++a) {
        s.j[a] += d * e[a];
        s.force[a] -= d * e[a];
    }
}

// Σ a_q (e_q·u)(e_q·t) over the link mask.
float injected_along(const WallCellState& s, const Vec3f& u, const Vec3f& t) {
    float d = 0.0f;
    each_link(s.links, [&](int q) { d += s.coef[q] * dot3(dir_f(q), u) * dot3(dir_f(q), t); });
    return d;
}

struct Mat3C {
    Vec3f c0{}, c1{}, c2{};
};
// Builds M = Σ a_q e_q e_qᵀ by columns, so M·u is the momentum that a slip velocity u injects. M
// is symmetric, which patch_write relies on when it stores six of the nine entries.
Mat3C link_matrix(const WallCellState& s) {
    Mat3C m;
    each_link(s.links, [&](int q) {
        const Vec3f e = dir_f(q);
        const float a = s.coef[q];
        for (int r = 0; r < 3; ++r) {
            m.c0[r] += a * e[0] * e[r];
            m.c1[r] += a * e[1] * e[r];
            m.c2[r] += a * e[2] * e[r];
        }
    });
    return m;
}
float determinant(const Mat3C& m) { return dot3(m.c0, cross3(m.c1, m.c2)); }
// Cramer's rule written with cross products. The caller has to test det first, as it is divided
// by.
Vec3f solve3(const Mat3C& m, float det, const Vec3f& v) {
    return scale3({dot3(cross3(m.c1, m.c2), v), dot3(cross3(m.c2, m.c0), v), dot3(cross3(m.c0, m.c1), v)}, 1.0f / det);
}
Vec3f cap_slip(const Vec3f& u, float cap) {
    const float l = length3(u);
    return l > cap ? scale3(u, cap / l) : u;
}

// ---- State regions ------------------------------------------------------------------------

bool state_in(const WallStepLevel& level, std::uint32_t e) { return e < level.imem_state.size(); }
// An entry past the end of the store reads as zeros, which the flags in the records take as
// nothing stored; state_put drops the matching write.
Vec4 state_get(const WallStepLevel& level, std::uint32_t e) { return state_in(level, e) ? level.imem_state[e] : Vec4{}; }
void state_put(WallStepLevel& level, std::uint32_t e, const Vec4& v) {
    if (state_in(level, e)) level.imem_state[e] = v;
}
// The regions of a cell's record follow one another, and a disabled region has size 0. With just
// vel and patch on, vel is entry 0 of the record and patch entries 1 to 6.
std::uint32_t vel_at(const ImemLayout& l, std::uint32_t k) { return l.stride() * k; }
std::uint32_t tf_at(const ImemLayout& l, std::uint32_t k) { return vel_at(l, k) + l.vel; }
std::uint32_t share_at(const ImemLayout& l, std::uint32_t k) { return tf_at(l, k) + l.tf; }
std::uint32_t patch_at(const ImemLayout& l, std::uint32_t k) { return share_at(l, k) + l.share; }
std::uint32_t profile_at(const ImemLayout& l, std::uint32_t k) { return patch_at(l, k) + l.patch; }

// The sharing slot a neighbour wrote in the previous step.
std::array<float, 2> share_slot(const WallStepLevel& level, const ImemLayout& l, bool odd, std::uint32_t k) {
    // An odd step reads the first pair, which share_write fills on even steps, so the outcome does
    // not depend on the order in which cells are visited.
    const Vec4 v = state_get(level, share_at(l, k));
    return odd ? std::array<float, 2>{v[0], v[1]} : std::array<float, 2>{v[2], v[3]};
}
// Sum of the shares of capped wall neighbours and the number of free ones.
std::array<float, 2> share_neighbours(const WallStepLevel& level, const ImemLayout& l, bool odd, const Cell3& c) {
    std::array<float, 2> r{};
    for (int q = 1; q < 27; ++q) {
        const Cell3 b = add_cell(c, {D3q27Directions[std::size_t(q)][0], D3q27Directions[std::size_t(q)][1],
                                     D3q27Directions[std::size_t(q)][2]});
        if (!level.inside(b)) continue;
        const std::uint32_t mb = mask_at(level, b);
        // Mask values 0 and 1 have no wall record, and mb - 2 would wrap around for them.
        if (mb < 2 || !state_in(level, share_at(l, mb - 2))) continue;
        const auto s = share_slot(level, l, odd, mb - 2);
        if (s[1] > 0.5f) r[1] += 1.0f;
        else r[0] += s[0];
    }
    return r;
}
void share_write(WallStepLevel& level, const ImemLayout& l, bool odd, std::uint32_t k, float x, float y) {
    Vec4 v = state_get(level, share_at(l, k));
    if (odd) {
        v[2] = x;
        v[3] = y;
    } else {
        v[0] = x;
        v[1] = y;
    }
    state_put(level, share_at(l, k), v);
}

// The first entry of a patch record: this step's half, or the half of the previous step.
std::uint32_t patch_half(const ImemLayout& l, bool odd, std::uint32_t k, bool previous) {
    const bool second = previous ? !odd : odd;
    return patch_at(l, k) + (second ? 3u : 0u);
}
void patch_write(WallStepLevel& level, const ImemLayout& l, bool odd, std::uint32_t k, const Mat3C& m, const Vec3f& kv) {
    const std::uint32_t e = patch_half(l, odd, k, false);
    // The record takes three consecutive entries, so testing the last one covers the others.
    if (!state_in(level, e + 2)) return;
    level.imem_state[e] = {m.c0[0], m.c1[0], m.c2[0], m.c1[1]};
    level.imem_state[e + 1] = {m.c2[1], m.c2[2], kv[0], kv[1]};
    // The 1 marks the record as filled; patch_solve passes over a record without it.
    level.imem_state[e + 2] = {kv[2], 1.0f, 0.0f, 0.0f};
}
struct PatchResult {
    Vec3f u{};
    bool ok = false;
};
// Adds the previous step's matrices and right-hand sides of the neighbouring wall cells to the
// cell's own and solves the sum, so that one slip velocity fits the neighbourhood.
PatchResult patch_solve(const WallStepLevel& level, const ImemLayout& l, bool odd, const Cell3& c, Mat3C m, Vec3f kv) {
    for (int q = 1; q < 27; ++q) {
        const auto& d = D3q27Directions[std::size_t(q)];
        const Cell3 b{c[0] + d[0], c[1] + d[1], c[2] + d[2]};
        if (!level.inside(b)) continue;
        const std::uint32_t mb = mask_at(level, b);
        if (mb < 2) continue;
        const std::uint32_t e = patch_half(l, odd, mb - 2, true);
        if (!state_in(level, e + 2)) continue;
        const Vec4 r0 = level.imem_state[e], r1 = level.imem_state[e + 1], r2 = level.imem_state[e + 2];
        if (r2[1] < 0.5f) continue;
        m.c0 = add3(m.c0, {r0[0], r0[1], r0[2]});
        m.c1 = add3(m.c1, {r0[1], r0[3], r1[0]});
        m.c2 = add3(m.c2, {r0[2], r1[0], r1[1]});
        kv = add3(kv, {r1[2], r1[3], r2[0]});
    }
    const float det = determinant(m);
    const float tr = m.c0[0] + m.c1[1] + m.c2[2];
    // Comparing with the cubed trace makes the test independent of the size of the coefficients.
    // For a multiple of the identity, det is 1/27 of it.
    if (std::fabs(det) <= 1e-6f * tr * tr * tr) return {};
    return {solve3(m, det, kv), true};
}

// ---- Friction velocity at the probe --------------------------------------------------------

// Pressure gradient along d rounded to a lattice vector from the previous densities; 0 when either
// side is missing.
float pressure_gradient(const WallStepLevel& level, const Cell3& c, const Vec3f& d) {
    const Cell3 e = round_cell(d);
    if (is_zero(e)) return 0.0f;
    const Cell3 up = add_cell(c, e), dn = sub_cell(c, e);
    if (!(fluid_in(level, up) && fluid_in(level, dn))) return 0.0f;
    // With pressure ρ/3, a central difference over 2|e| gives the 6. Densities of 1.003 and 1.000
    // along x give 0.003 / 6 = 0.0005.
    return (previous_rho(level, level.index(up)) - previous_rho(level, level.index(dn))) / (6.0f * length3(cell_f(e)));
}

float profile_step(WallStepLevel& level, const ImemLayout& l, std::uint32_t k, float us, float f, float h, float nu,
                   float fallback) {
    const std::uint32_t e = profile_at(l, k);
    // Without room for the four entries of the profile the caller's value is handed back and
    // nothing is stored.
    if (l.profile == 0 || !state_in(level, e + 3)) return fallback;
    TbleProfile rec{};
    for (std::uint32_t j = 0; j < 4; ++j)
        for (std::uint32_t a = 0; a < 4; ++a) rec[4 * j + a] = level.imem_state[e + j][a];
    const float t2 = precise_tble_step(rec, us, f, h, nu);
    for (std::uint32_t j = 0; j < 4; ++j)
        for (std::uint32_t a = 0; a < 4; ++a) level.imem_state[e + j][a] = rec[4 * j + a];
    // The square root turns the result into a friction velocity; a negative one counts as zero.
    return std::sqrt(std::max(t2, 0.0f));
}

struct Friction {
    float ut;
    bool reverse;
};
Friction probe_friction(WallStepLevel& level, const WallStepSwitches& sw, const Cell3& c, std::uint32_t m, float speed,
                        const Vec3f& t) {
    const PreciseParams& p = level.params;
    const float nu = precise_level_nu(p);
    // Friction velocity from the cell's own speed at half a cell from the wall. It stands when
    // probing is off or the normal is too short to give a direction.
    Friction r{precise_utau(speed, 0.5f, nu, sw.spalding), false};
    const WallWord nw = precise_wall_normal4(level, sw, m);
    if (!(sw.imem.ys > 0.0f) || length3(nw.xyz) <= 0.3f) return r;
    const Vec3f n = normalize3(nw.xyz);
    const float yc = precise_wall_distance(level, c, m, n);
    const float h = precise_imem_probe_height(p, sw.imem, c, n, yc);
    // Moves along the normal from the cell's height yc to height h: with yc = 0.5 and h = 2.5 the
    // probe lies two cells further out.
    const Vec3f xp = add3(cell_f(c), scale3(n, h - yc));
    const Vec3f up = precise_vel_tri(level, xp);
    const Vec3f upt = sub3(up, scale3(n, dot3(up, n)));
    const float s = std::max(length3(upt), 1e-9f);
    r.reverse = upt[0] < 0.0f;
    r.ut = precise_utau(s, h, nu, sw.spalding);
    // A later match overwrites an earlier one, with the wm models last, so the order of these
    // lines decides which law wins.
    if (sw.imem.duprat) r.ut = precise_dup_tau(s, h, pressure_gradient(level, c, t), nu);
    if (sw.imem.wlaw == 3) r.ut = precise_wl_tau3(s, h, pressure_gradient(level, c, t), nu, sw.spalding);
    if (sw.imem.wlaw == 4) r.ut = precise_wl_tau4(s, h, pressure_gradient(level, c, t), nu, sw.spalding);
    if (sw.imem.wm > 0) {
        const Vec3f ts = scale3(upt, 1.0f / s);
        const float dsu =
            0.5f * (dot3(precise_vel_tri(level, add3(xp, ts)), ts) - dot3(precise_vel_tri(level, sub3(xp, ts)), ts));
        const float dnu =
            0.5f * (dot3(precise_vel_tri(level, add3(xp, n)), ts) - dot3(precise_vel_tri(level, sub3(xp, n)), ts));
        // Adds the convection at the probe to the pressure gradient: the speed times its change
        // along the flow, plus the normal velocity times its change along the normal.
        const float f = pressure_gradient(level, c, ts) + s * dsu + dot3(up, n) * dnu;
        if (sw.imem.wm == 1) r.ut = precise_dup_tau(s, h, f, nu);
        else r.ut = profile_step(level, precise_imem_layout(sw.imem), m - 2, s, f, h, nu, r.ut);
    }
    return r;
}

// ---- Blending factor ------------------------------------------------------------------------

float beta_mix(const ImemSwitches& k, float x) { return mixf(k.beta_lo, k.beta_hi, smooth01(k.beta_a, k.beta_b, x)); }

float curvature(const WallStepLevel& level, const WallStepSwitches& sw, const Cell3& c, const WallWord& nw,
                const Vec3f& n) {
    // A wall word with w above 0.5 gets a fixed large value without any averaging.
    if (nw.w > 0.5f) return 99.0f;
    float sum = 0.0f, count = 0.0f;
    for (int dz = -2; dz <= 2; ++dz)
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx) {
                const Cell3 b{c[0] + dx, c[1] + dy, c[2] + dz};
                if (!level.inside(b)) continue;
                const std::uint32_t mb = mask_at(level, b);
                if (mb < 2) continue;
                const WallWord na = precise_wall_normal4(level, sw, mb);
                if (na.w > 0.5f || length3(na.xyz) < 0.3f) continue;
                const Vec3f d{float(dx), float(dy), float(dz)};
                // The distance is taken within the tangent plane. Cells closer than 0.9, the cell
                // itself among them, are left out because the division would inflate them. A
                // normal that differs by 0.1 at distance 2 counts 0.05.
                const float len = length3(sub3(d, scale3(n, dot3(d, n))));
                if (len < 0.9f) continue;
                sum += length3(sub3(normalize3(na.xyz), n)) / len;
                count += 1.0f;
            }
    if (count < 0.5f) return 0.0f;
    return sum / count * level.params.fluid[3];
}

// 2 + the solid cells upstream of the body cell under a wall cell (at most 8001).
float front_run(const WallStepLevel& level, const Cell3& c, const Vec3f& n) {
    Cell3 a = sub_cell(c, round_cell(n));
    if (!level.solid(a)) {
        Cell3 s{};
        // Rounding drops components below 0.5, so the normal (0.45, 0.89, 0) leads to the step (0,
        // 1, 0). If that cell is not solid, the lower threshold turns the step into (1, 1, 0).
        for (int k = 0; k < 3; ++k) s[k] = std::fabs(n[k]) > 0.38f ? (n[k] > 0.0f ? 1 : (n[k] < 0.0f ? -1 : 0)) : 0;
        a = sub_cell(c, s);
    }
    int k = 0;
    if (level.solid(a)) {
        while (k <= 8000 && level.solid({a[0] - (k + 1), a[1], a[2]})) ++k;
    }
    return 2.0f + float(k);
}

}  // namespace

ImemLayout precise_imem_layout(const ImemSwitches& k) {
    // The patch region holds two halves of three entries, one for each value of sw.odd; the
    // profile's four entries hold 16 values.
    return {k.vel ? 1u : 0u, k.tf > 0.0f ? 1u : 0u, k.share ? 1u : 0u, k.patch ? 6u : 0u, k.wm == 2 ? 4u : 0u};
}

// A positive value in the shared slot takes precedence over the switch; zero counts as not set.
float precise_imem_gain(const PreciseParams& p, const ImemSwitches& k) {
    const float g = shared_slot(p)[2];
    return g > 0.0f ? g : k.vel_g;
}
float precise_imem_probe(const PreciseParams& p, const ImemSwitches& k) {
    const float y = shared_slot(p)[3];
    return y > 0.0f ? y : k.ys;
}

float precise_imem_probe_height(const PreciseParams& p, const ImemSwitches& k, const Cell3& c, const Vec3f& n,
                                float yc) {
    const float ys = precise_imem_probe(p, k);
    const Vec3f x = cell_f(c);
    const Vec3f hi{float(p.dims[0]) - 0.5f, float(p.dims[1]) - 0.5f, float(p.dims[2]) - 0.5f};
    float s = 3.0e38f;
    // Finds how far the cell can go along n before it leaves the box, whose faces lie half a cell
    // beyond the outer cell centres. The lower z face does not count under symmetry.
    for (int a = 0; a < 3; ++a) {
        if (std::fabs(n[a]) <= 1e-6f) continue;
        if (n[a] > 0.0f) s = std::min(s, (hi[a] - x[a]) / n[a]);
        else if (!(a == 2 && symmetry(p))) s = std::min(s, (-0.5f - x[a]) / n[a]);
    }
    s = std::max(s, 0.0f);
    // Keeps the probe at most halfway to the box face, but not below the cell unless ys is lower
    // still: yc = 0.5, s = 3.5 and ys = 2.5 give 2.0, while s = 0 gives 0.25, raised to 0.5.
    return std::clamp((yc + s) * 0.5f, std::min(yc, ys), ys);
}

float precise_mix_weight(const PreciseParams& p, const ImemSwitches& k, const Cell3& c) {
    if (k.mix_mode == 0 || p.clo[3] > 0.5f) return 0.0f;
    // Distance from the front to the cell centre. The floor of 0.5 keeps cells ahead of the front
    // from giving a zero or negative length.
    const float x = std::max(float(c[0]) + 0.5f - k.mix_front, 0.5f);
    if (k.mix_mode == 1) {
        // The usual flat-plate estimate of turbulent boundary-layer thickness, with the Reynolds
        // number held at 1000 or more. The weight falls from 1 to 0 as the thickness goes from
        // mix_a0 to mix_a1.
        const float d = 0.37f * x * std::pow(std::max(k.mix_re * x, 1000.0f), -0.2f);
        return 1.0f - smooth01(k.mix_a0, k.mix_a1, d);
    }
    const float xr = x / k.mix_len;
    // With mix_amp the factor mix_s lowers the height of the ramp; without it mix_s moves both
    // ends of the ramp.
    if (k.mix_amp) return std::min(k.mix_s, 1.0f) * (1.0f - smooth01(k.mix_p0, k.mix_p1, xr));
    return 1.0f - smooth01(k.mix_p0 * k.mix_s, k.mix_p1 * k.mix_s, xr);
}

Vec3f precise_imem_wall_velocity(const WallStepLevel& level, const WallStepSwitches& sw, const Cell3& c,
                                 WallCellState& s) {
    // Both fields are set even when the weight is zero, since precise_imem_terms reads them later
    // from the same state.
    s.mix_w = precise_mix_weight(level.params, sw.imem, c);
    s.mix_uw = {};
    if (s.mix_w <= 0.0f) return {};
    const Vec3f uf = cap_slip(precise_wall_vel_t(level.params, sw, precise_wall_tangent(level, sw, c)),
                              1.5f * u_ref(level.params));
    s.mix_uw = scale3(uf, s.mix_w);
    return s.mix_uw;
}

// Returns the share β that the force-based slip gets in the blend of imem_model. q[2] and q[3]
// carry running values between steps, but their meaning depends on the mode, so a state written
// under one mode does not fit another. The caller has to store q afterwards.
float precise_beta_local(const WallStepLevel& level, const WallStepSwitches& sw, const Cell3& c, std::uint32_t i,
                         const WallWord& nw, const Vec3f& t, std::array<float, 4>& q, float& meas) {
    const ImemSwitches& k = sw.imem;
    const PreciseParams& p = level.params;
    const Vec3f n = normalize3(nw.xyz);
    const float U = std::max(u_ref(p), 1e-6f);
    const std::uint32_t mode = k.beta_mode;
    if (mode == 0) return k.vel_mix;
    if (mode == 3) return mixf(k.beta_hi, k.beta_lo, smooth01(k.beta_a, k.beta_b, n[0]));
    if (mode >= 6) {
        const float yc = precise_wall_distance(level, c, level.mask[i], n);
        const Vec3f xp = add3(cell_f(c), scale3(n, 2.5f - yc));
        if (mode == 6) {
            const Cell3 xb = round_cell(xp);
            const float nuw = fluid_in(level, xb) ? precise_wale_nu(precise_velocity_gradient(level, xb), 0.5f) : 0.0f;
            // A running average in which beta_tf is the share of the new value, so 1 keeps no
            // history.
            q[2] = mixf(q[2], nuw / U, k.beta_tf);
            meas = q[2];
        } else {
            const Vec3f up = precise_vel_tri(level, xp);
            const Vec3f upt = sub3(up, scale3(n, dot3(up, n)));
            const float s = length3(upt);
            if (mode == 7) {
                q[2] = mixf(q[2], s, k.beta_tf);
                q[3] = mixf(q[3], s * s, k.beta_tf);
                // The averaged speed and squared speed give the fluctuation: 0.1 and 0.0104 give
                // √0.0004 = 0.02, and U = 0.1 turns that into 0.2. The max catches a small
                // negative difference from rounding.
                meas = std::sqrt(std::max(q[3] - q[2] * q[2], 0.0f)) / U;
            } else {
                // Gives 0 for flow along +x, 1 for flow across it or at rest, and 2 for flow
                // straight back.
                const float a = s > 1e-6f ? 1.0f - upt[0] / s : 1.0f;
                q[2] = mixf(q[2], a, k.beta_tf);
                meas = q[2];
            }
        }
        return beta_mix(k, meas);
    }
    if (mode == 5) {
        // front_run returns at least 2, so a value below 0.5 means not computed yet, and the walk
        // is not repeated while the state is kept.
        if (q[3] < 0.5f) q[3] = front_run(level, c, n);
        const float x = q[3] - 1.0f;
        const float rex = std::max(U * x / precise_level_nu(p), 1.0f);
        // The same thickness estimate as in precise_mix_weight; the floor of 0.05 limits 1 / d to
        // 20.
        const float d = std::max(0.37f * x * std::pow(rex, -0.2f), 0.05f);
        return beta_mix(k, 1.0f / d);
    }
    if (mode == 2) {
        const Cell3 e = round_cell(t);
        if (!is_zero(e)) {
            const float le = length3(cell_f(e));
            const Cell3 up = add_cell(c, e), dn = sub_cell(c, e);
            const bool has_up = fluid_in(level, up), has_dn = fluid_in(level, dn);
            bool found = true;
            float g = 0.0f;
            // Central difference where both neighbours are fluid, one-sided where one is. With
            // neither, q[2] keeps its old value.
            if (has_up && has_dn) g = (previous_rho(level, level.index(up)) - previous_rho(level, level.index(dn))) / (2.0f * le);
            else if (has_up) g = (previous_rho(level, level.index(up)) - previous_rho(level, i)) / le;
            else if (has_dn) g = (previous_rho(level, i) - previous_rho(level, level.index(dn))) / le;
            else found = false;
            // Divides the pressure gradient g / 3 by the dynamic pressure U² / 2 and scales it
            // with fluid[3] before averaging.
            if (found) q[2] = mixf(q[2], g / 3.0f / (0.5f * U * U) * p.fluid[3], k.beta_tf);
        }
        return beta_mix(k, q[2]);
    }
    // The added 1 tells a flat wall of curvature 0 apart from a cell that has not been computed
    // yet.
    if (q[3] < 0.5f) q[3] = 1.0f + curvature(level, sw, c, nw, n);
    const float sc = smooth01(k.beta_a, k.beta_b, q[3] - 1.0f);
    // The larger of the two ramps wins, so either the curvature or the direction of the normal can
    // raise the blend on its own.
    if (mode == 4) return mixf(k.beta_lo, k.beta_hi, std::max(sc, 1.0f - smooth01(k.beta_a2, k.beta_b2, n[0])));
    return mixf(k.beta_lo, k.beta_hi, sc);
}

namespace {

ImemReport imem_model(WallStepLevel& level, const WallStepSwitches& sw, std::uint32_t i, std::uint32_t m,
                      WallCellState& s) {
    const ImemSwitches& k = sw.imem;
    const PreciseParams& p = level.params;
    const ImemLayout layout = precise_imem_layout(k);
    const std::uint32_t r = m - 2;
    const Cell3 c = level.cell(i);
    ImemReport out;
    const Vec3f ut = precise_own_tangent(level, sw, c);
    const float speed = length3(ut);
    if (speed <= 1e-9f) return out;
    const Vec3f t = scale3(ut, 1.0f / speed);
    // Tangential momentum injected per unit of slip along t. It is a divisor below, so a cell
    // whose links barely act in this direction is left out.
    const float T = injected_along(s, t, t);
    if (T <= 1e-9f) return out;
    const float cap = 1.5f * u_ref(p);
    const Friction fr = probe_friction(level, sw, c, m, speed, t);
    const float tw0 = s.rho * fr.ut * fr.ut * 3.0f * length3(s.av);
    // tw0 is kept without the neighbours' shares, because share_record passes on the shortfall
    // against the cell's own target.
    float tw = tw0;
    if (k.share && share_slot(level, layout, sw.odd, r)[1] > 0.5f) tw += share_neighbours(level, layout, sw.odd, c)[0];
    Vec3f f = s.force;
    if (k.psub) f = add3(f, scale3(s.av, s.rho - 1.0f));
    const float ft = dot3(f, t);
    // Injecting α takes αT off the force, so this α brings ft down to tw: ft = 0.03, tw = 0.01 and
    // T = 0.4 give 0.05. A force already below the target gives 0 rather than a negative slip.
    float alpha = std::clamp((ft - tw) / T, 0.0f, cap);
    if (k.tf > 0.0f) {
        const Vec4 prev = state_get(level, tf_at(layout, r));
        // prev[3] marks a stored value, so the first step takes the new α without averaging it
        // with zero.
        if (prev[3] > 0.5f) alpha = mixf(prev[0], alpha, k.tf);
        state_put(level, tf_at(layout, r), {alpha, 0.0f, 0.0f, 1.0f});
    }
    Vec3f ui = scale3(t, alpha);
    bool capped = false;
    bool free = false;
    PatchResult patch;
    if (k.m3) {
        const Mat3C mat = link_matrix(s);
        const float det = determinant(mat);
        if (k.patch) {
            const Vec3f kv = scale3(t, ft - tw);
            // Written before the cell's own solve and regardless of its outcome, because
            // neighbours can use the record in the next step even if this matrix alone is
            // singular.
            patch_write(level, layout, sw.odd, r, mat, kv);
            patch = patch_solve(level, layout, sw.odd, c, mat, kv);
        }
        if (std::fabs(det) > 1e-6f * T * T * T) {
            const float kappa = std::max(ft - tw, 0.0f);
            ui = scale3(solve3(mat, det, t), kappa);
            // With full, the solve cancels the force in all directions except the drag tw along t.
            // The min keeps it from raising a tangential force that is already below tw.
            if (k.full) ui = solve3(mat, det, sub3(f, scale3(t, std::min(tw, ft))));
            const float l = length3(ui);
            if (l > cap) {
                capped = true;
                // At the cap, slip or share mode takes the cell's own tangential velocity, itself
                // limited to the cap; otherwise the solved direction is kept and shortened.
                ui = k.slip || k.share ? scale3(ut, std::min(1.0f, cap / speed)) : scale3(ui, cap / l);
            }
            free = !capped && kappa > 0.0f;
        } else {
            // A singular matrix leaves ui at the α estimate and counts as capped, so the cell is
            // not reported as free.
            capped = true;
        }
    }
    bool coupled = false;
    Vec3f phi{};
    const WallWord nw = precise_wall_normal4(level, sw, m);
    if (k.vel && length3(nw.xyz) > 0.3f) {
        const Vec3f n = normalize3(nw.xyz);
        const float yc = precise_wall_distance(level, c, m, n);
        // The speed the wall law expects at the cell's height: yc u_τ / ν goes in, and the result
        // is scaled back by u_τ.
        float target = precise_spald_up(yc * fr.ut / precise_level_nu(p)) * fr.ut;
        if (k.vel_rev && fr.reverse) target = 0.0f;
        Vec4 q = state_get(level, vel_at(layout, r));
        // An integrating controller: the stored slip moves by the gain times the speed error. With
        // q[0] = 0.02, gain 0.5, target 0.06 and speed 0.05 it becomes 0.025.
        const float uv = std::clamp(q[0] + precise_imem_gain(p, k) * (target - speed), 0.0f, cap);
        q[0] = uv;
        q[1] = target;
        const float beta = precise_beta_local(level, sw, c, i, nw, t, q, out.meas);
        // The store has to follow precise_beta_local, which updates q[2] and q[3].
        state_put(level, vel_at(layout, r), q);
        out.beta = beta;
        ui = add3(scale3(t, (1.0f - beta) * uv), scale3(ui, beta));
        coupled = true;
        if (k.vel_f) {
            const float d = injected_along(s, ui, t);
            // The injection leaves the force ft − d; φ makes up the difference to tw, limited to
            // half of ρ times the speed so that it cannot reverse the cell's flow by itself.
            phi = scale3(t, std::clamp(tw - (ft - d), -0.5f * s.rho * speed, 0.5f * s.rho * speed));
        }
    }
    // The patch slip replaces the cell's own one when the velocity coupling did not run, and with
    // patch_cap just on capped cells and along t.
    if (k.patch && patch.ok && !coupled && (!k.patch_cap || capped)) {
        Vec3f up = patch.u;
        if (k.patch_cap) up = scale3(t, dot3(up, t));
        ui = cap_slip(up, cap);
    }
    if (k.edge_brake > 0.0f && sw.sharp.two) ui = scale3(ui, 1.0f - k.edge_brake * std::clamp(nw.w, 0.0f, 1.0f));
    each_link(s.links, [&](int q) {
        // Scaled by 1 − mix_w, so a cell with mixing weight 1 gets nothing from this solve.
        const float d = (1.0f - s.mix_w) * s.coef[q] * dot3(dir_f(q), ui) * k.wall_k;
        add_population(s, q, d);
        s.inj += d;
    });
    if (k.vel_f) {
        // Over the 27 directions 3 w_q e_q·φ sums to zero mass and to momentum φ, so rho stays as
        // it is while j and force change by φ.
        for (int q = 0; q < 27; ++q) s.f[q] -= 3.0f * d3q27_weight(q) * dot3(dir_f(q), phi);
        s.j = sub3(s.j, phi);
        s.force = add3(s.force, phi);
    }
    // The early returns above leave ran false, which share_record takes as nothing to share.
    out.ran = true;
    out.free = free;
    out.tw = tw;
    out.tw0 = tw0;
    out.ft = ft;
    out.ui = ui;
    out.t = t;
    return out;
}

void share_record(WallStepLevel& level, const WallStepSwitches& sw, std::uint32_t m, const Cell3& c,
                  const WallCellState& s, const ImemReport& out) {
    const ImemLayout layout = precise_imem_layout(sw.imem);
    float x = 0.0f, y = 0.0f;
    if (out.ran) {
        if (out.free) {
            y = 1.0f;
        } else {
            const float nf = share_neighbours(level, layout, sw.odd, c)[1];
            // A capped cell splits its remaining shortfall over the neighbours that were free in
            // the previous step. With tw0 = 0.010, ft = 0.030, 0.012 injected and two free
            // neighbours, x is (0.010 − 0.018) / 2 = −0.004, which lowers their target in the next
            // step.
            if (nf >= 1.0f) x = (out.tw0 - (out.ft - injected_along(s, out.ui, out.t))) / nf;
        }
    }
    share_write(level, layout, sw.odd, m - 2, x, y);
}

}  // namespace

ImemReport precise_imem_terms(WallStepLevel& level, const WallStepSwitches& sw, std::uint32_t i, std::uint32_t m,
                              WallCellState& s) {
    ImemReport out;
    if (!sw.law.imem || !wall_moves(level.params)) return out;
    // A cell that does not reach the solve this step leaves no record, not the one of two steps ago.
    if (sw.imem.patch) {
        const std::uint32_t e = patch_half(precise_imem_layout(sw.imem), sw.odd, m - 2, false);
        for (std::uint32_t j = 0; j < 3; ++j) state_put(level, e + j, {});
    }
    if (s.links != 0) out = imem_model(level, sw, i, m, s);
    // Runs even when the model did not, so that zeros replace the record of two steps ago.
    if (sw.imem.share) share_record(level, sw, m, level.cell(i), s, out);
    if (s.mix_w > 0.0f && s.kq > sw.kuil_t) {
        // Takes back part of the momentum that mix_uw stands for once kq exceeds kuil_t: at kq = 2
        // kuil_t the factor is half of mix_w.
        const float sc = s.mix_w * (1.0f - sw.kuil_t / s.kq);
        each_link(s.links, [&](int q) {
            const float d = sc * s.coef[q] * dot3(dir_f(q), s.mix_uw);
            add_population(s, q, -d);
            s.inj -= d;
        });
    }
    return out;
}

// Has to run after precise_imem_terms, which sets the final inj. It takes 0.4 of the injected sum,
// times mix_w, off the links in proportion to their weights; a negative inj adds mass instead.
void precise_mixing_zone_mass(const WallStepLevel& level, const WallStepSwitches& sw, WallCellState& s) {
    if (!sw.law.imem || !sw.no_mass || s.mix_w <= 0.0f || !wall_moves(level.params) || !(s.wsum > 0.0f) ||
        s.inj == 0.0f)
        return;
    const float dm = s.mix_w * 0.4f * s.inj / s.wsum;
    each_link(s.links, [&](int q) {
        const float d = dm * d3q27_weight(q);
        const Vec3f e = dir_f(q);
        // The same bookkeeping as add_population with −d: rho and j follow the population, and the
        // force takes the opposite momentum.
        s.f[q] -= d;
        s.rho -= d;
        for (int a = 0; a < 3; ++a) {
            s.j[a] -= d * e[a];
            s.force[a] += d * e[a];
        }
    });
}

void precise_wall_diag_record(WallStepLevel& level, const WallStepSwitches& sw, const Cell3& c, std::uint32_t m,
                              const WallCellState& s, const ImemReport& report, const Vec3f& u, float rho, float tau) {
    const std::size_t e = 7 * std::size_t(m - 2);
    // A wall cell owns seven entries. If the last one does not fit, nothing is written, so a
    // partial record cannot occur.
    if (e + 6 >= level.wall_diag.size()) return;
    const PreciseParams& p = level.params;
    const Vec3f ut = sw.law.imem ? precise_own_tangent(level, sw, c) : precise_wall_tangent(level, sw, c);
    const float speed = length3(ut);
    // Friction velocity from the cell's own speed, not from the probe, so it can differ from the
    // one behind report.tw.
    const float ta = speed > 1e-9f ? precise_utau(speed, 0.5f, precise_level_nu(p), sw.spalding) : 0.0f;
    const WallWord nw = precise_wall_normal4(level, sw, m);
    const float nut = p.wall[2] > 1.5f ? packed_half_at(level.wlm, level.index(c)) : 0.0f;
    level.wall_diag[e] = {float(c[0]), float(c[1]), float(c[2]), float(std::popcount(s.links))};
    level.wall_diag[e + 1] = {ut[0], ut[1], ut[2], speed};
    level.wall_diag[e + 2] = {s.av[0], s.av[1], s.av[2], ta};
    level.wall_diag[e + 3] = {s.force[0], s.force[1], s.force[2], s.inj};
    level.wall_diag[e + 4] = {u[0], u[1], u[2], rho};
    level.wall_diag[e + 5] = {nw.xyz[0], nw.xyz[1], nw.xyz[2], nw.w};
    // The four values of the last entry depend on the switches, so a reader of wall_diag needs the
    // same switches to tell them apart.
    if (sw.imem.wdiag_imem) {
        const float last = sw.imem.beta_mode > 0 ? report.beta : length3(report.ui);
        level.wall_diag[e + 6] = {report.tw, tau, report.ft, last};
    } else if (sw.imem.beta_mode >= 6) {
        level.wall_diag[e + 6] = {nut, tau, report.meas, report.beta};
    } else {
        level.wall_diag[e + 6] = {nut, tau, s.wsum, s.kq};
    }
}

}  // namespace kestrum
