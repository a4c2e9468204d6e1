/*
 * Turns the previous step's velocities around one wall cell into the velocity to impose at the
 * wall, reading the level, its packed normal words and its link fractions without changing them. A
 * measurement (weighted neighbourhood mean or the cell's own value) is reduced to a tangential
 * velocity, where sharp edges swap "remove the normal part" for "keep the part along the edge".
 * That tangent is then scaled by a factor from the friction velocity and limited by a speed cap.
 * precise_cell_wall_velocity runs this chain and picks the variant. The functions keep no state
 * between calls.
 */
#include "precise/wall_function_reference.hpp"

#include <algorithm>
#include <cmath>

#include "core/lattice_directions.hpp"
#include "lbm/d3q19.hpp"

namespace kestrum {
namespace {

float dot3(const Vec3f& a, const Vec3f& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
float length3(const Vec3f& a) { return std::sqrt(dot3(a, a)); }
Vec3f scale3(const Vec3f& a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
Vec3f sub3(const Vec3f& a, const Vec3f& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3f mix3(const Vec3f& a, const Vec3f& b, float t) {
    return {a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t};
}
float mixf(float a, float b, float t) { return a + (b - a) * t; }
float clamp01(float x) { return std::clamp(x, 0.0f, 1.0f); }
// Exact comparison is enough because unit_normal returns a literal zero vector when there is no
// usable normal.
bool is_zero(const Vec3f& a) { return a[0] == 0.0f && a[1] == 0.0f && a[2] == 0.0f; }

bool symmetry(const PreciseParams& p) { return p.test[0] > 0.5f; }

Vec3f own_velocity(const WallStepLevel& level, std::uint32_t i) {
    return velocity_at(level.previous, level.dims(), level.cell(i), false);
}

// Previous velocity of a fluid cell of the level, mirrored across the symmetry plane; false
// outside the level and for solid cells.
bool near_velocity(const WallStepLevel& level, Cell3 c, Vec3f& u) {
    float sz = 1.0f;
    if (symmetry(level.params) && c[2] < 0) {
        // Layers below the plane fold back onto the first ones: z = -1 reads cell 0 and z = -2
        // reads cell 1, with the z velocity negated on return.
        c[2] = -c[2] - 1;
        sz = -1.0f;
    }
    if (!level.inside(c) || level.solid(c)) return false;
    u = own_velocity(level, level.index(c));
    u[2] *= sz;
    return true;
}

// Sums the 27 cells around c with weights 8 for the centre, 4 for faces, 2 for edges and 1 for
// corners, then divides by the weight actually found, so skipped solid or outside cells do not
// drag the mean towards zero.
Vec3f velocity_mean(const WallStepLevel& level, const Cell3& c, const Vec3f& n, bool plane) {
    Vec3f sum{};
    float wt = 0.0f;
    for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                // Keeps only offsets within half a cell of the plane through c. With n = (0, 0, 1)
                // the layers dz = ±1 drop out and the nine cells of dz = 0 remain.
                if (plane && std::fabs(dot3({float(dx), float(dy), float(dz)}, n)) > 0.5f) continue;
                Vec3f u{};
                if (!near_velocity(level, {c[0] + dx, c[1] + dy, c[2] + dz}, u)) continue;
                const float w = float((2 - std::abs(dx)) * (2 - std::abs(dy)) * (2 - std::abs(dz)));
                for (int a = 0; a < 3; ++a) sum[a] += w * u[a];
                wt += w;
            }
    // The smallest single weight is 1, so this holds only when no neighbour contributed.
    if (wt < 0.5f) return own_velocity(level, level.index(c));
    return scale3(sum, 1.0f / wt);
}

// Short normals give a zero vector, which callers test with is_zero to choose their fallback.
Vec3f unit_normal(const WallStepLevel& level, const WallStepSwitches& sw, std::uint32_t m) {
    const Vec3f n = precise_wall_normal4(level, sw, m).xyz;
    const float l = length3(n);
    if (l < 0.3f) return {};
    return scale3(n, 1.0f / l);
}

// A factor on the velocity, not a speed. With cap_u = 1.5, fluid[0] = 0.05 and s = 0.1 it is 0.75,
// which limits the speed to 0.075. The callers have already returned for s near zero, so the
// division holds.
float slip_cap(const PreciseParams& p, const WallLawSwitches& law, float s) {
    return law.no_cap ? 1.0f : std::min(1.0f, law.cap_u * p.fluid[0] / s);
}
Vec3f slip_at(const PreciseParams& p, const WallStepSwitches& sw, const Vec3f& ut, float s, float y) {
    const float t = precise_utau(s, y, precise_level_nu(p), sw.spalding);
    // With s = 0.1 and t = 0.01 the factor is 1 - 0.0003 / 0.1 = 0.997. The floor at zero stops a
    // large friction velocity from reversing the slip.
    return scale3(ut, slip_cap(p, sw.law, s) * std::max(0.0f, 1.0f - 3.0f * t * t / s));
}
float attach_weight(const PreciseParams& p, const SharpEdgeSwitches& k, const Vec3f& u) {
    // A ramp from 0 at att_lo to 1 at att_hi. The minimum width turns equal limits into a steep
    // step instead of a division by zero.
    return clamp01((u[0] / std::max(p.fluid[0], 1e-6f) - k.att_lo) / std::max(k.att_hi - k.att_lo, 1e-3f));
}
// For a unit e this is the squared sine of the angle between u and e: 0 when the flow runs along
// e, 0.75 at 60 degrees. uu must be positive, so callers floor it at 1e-20.
float flow_weight(const Vec3f& u, const Vec3f& e, float uu) {
    const float a = dot3(u, e);
    return clamp01(1.0f - a * a / uu);
}
float log10f(float x) { return std::log(x) / std::log(10.0f); }
std::uint32_t mask_of(const WallStepLevel& level, const Cell3& c) { return level.mask[level.index(c)]; }

}  // namespace

WallWord decode_wall_word(std::uint32_t word) {
    std::array<float, 4> v{};
    for (int k = 0; k < 4; ++k) {
        const auto b = static_cast<std::int8_t>((word >> (8 * k)) & 0xffu);
        // Byte 127 gives 1, while -128 would give about -1.008 and is raised to -1.
        v[std::size_t(k)] = std::max(float(b) / 127.0f, -1.0f);
    }
    return {{v[0], v[1], v[2]}, v[3]};
}

WallWord precise_wall_normal4(const WallStepLevel& level, const WallStepSwitches& sw, std::uint32_t m) {
    if (m < 2) return {};
    // Mask values 0 and 1 own no record, so records start at m = 2. For m = 5 the word is 3 in the
    // one-word layout and 6 in the two-word layout, where word 7 holds the edge direction.
    const std::uint32_t k = sw.sharp.two_words() ? 2 * (m - 2) : m - 2;
    return decode_wall_word(level.normals[k]);
}

// Indexes with the two-word stride without looking at the switches, so the normals must be stored
// in that layout.
Vec3f precise_edge_direction(const WallStepLevel& level, std::uint32_t m) {
    if (m < 2) return {};
    return decode_wall_word(level.normals[2 * (m - 2) + 1]).xyz;
}

std::uint32_t precise_wall_mode(const PreciseParams& p) {
    // The parameter is a float; negative values become mode 0 before the cast, since converting a
    // negative float to unsigned is undefined.
    return static_cast<std::uint32_t>(std::nearbyint(std::max(p.wall[0], 0.0f)));
}

Vec3f precise_vel_wall(const WallStepLevel& level, const Cell3& c) { return velocity_mean(level, c, {}, false); }

Vec3f precise_vel_wall_m(const WallStepLevel& level, const WallStepSwitches& sw, const Cell3& c) {
    if (sw.law.wv_mode == 1) return own_velocity(level, level.index(c));
    if (sw.law.wv_mode == 2) {
        const Vec3f n = precise_wall_normal4(level, sw, mask_of(level, c)).xyz;
        // A normal too short to define a plane falls through to the full neighbourhood mean.
        if (length3(n) >= 0.3f) return velocity_mean(level, c, scale3(n, 1.0f / length3(n)), true);
    }
    return precise_vel_wall(level, c);
}

// Blends the eight cells around x and divides by the weight of those kept, so a corner lost to the
// body is replaced by the others in proportion. An x fraction of 0.25 with y and z whole weighs
// two corners 0.75 and 0.25.
Vec3f precise_vel_tri(const WallStepLevel& level, const Vec3f& x) {
    const Cell3 b{int(std::floor(x[0])), int(std::floor(x[1])), int(std::floor(x[2]))};
    const Vec3f f{x[0] - std::floor(x[0]), x[1] - std::floor(x[1]), x[2] - std::floor(x[2])};
    const Cell3 n = level.dims();
    Vec3f sum{};
    float wt = 0.0f;
    for (int k = 0; k < 8; ++k) {
        const Cell3 o{k & 1, (k >> 1) & 1, (k >> 2) & 1};
        float w = 1.0f;
        for (int a = 0; a < 3; ++a) w *= o[a] == 1 ? f[a] : 1.0f - f[a];
        Cell3 cc{b[0] + o[0], b[1] + o[1], b[2] + o[2]};
        const Cell3 corner = cc;
        // The folded and clamped index serves only the mask lookup; velocity_at receives the
        // original corner together with the symmetry flag.
        if (symmetry(level.params) && cc[2] < 0) cc[2] = -cc[2] - 1;
        for (int a = 0; a < 3; ++a) cc[a] = std::clamp(cc[a], 0, n[a] - 1);
        if (level.mask[level.index(cc)] == 1) continue;
        const Vec3f u = velocity_at(level.previous, n, corner, symmetry(level.params));
        for (int a = 0; a < 3; ++a) sum[a] += w * u[a];
        wt += w;
    }
    // Practically all the weight lies on skipped corners, and dividing by it would amplify
    // rounding noise.
    if (wt < 1e-4f) return {};
    return scale3(sum, 1.0f / wt);
}

// Takes the smallest projection on the normal over the links that end in a solid cell. A straight
// link cut halfway with n along it gives 0.5 * 1 = 0.5.
float precise_wall_distance(const WallStepLevel& level, const Cell3& c, std::uint32_t m, const Vec3f& n) {
    float y = 9.0f;
    bool found = false;
    // Tests bit 1 of the rounded number, so 2 and 3 enable the stored fractions and 1 does not.
    const bool smooth = ((std::uint32_t(level.params.model[3] + 0.5f) >> 1) & 1u) != 0;
    for (int q = 1; q < 27; ++q) {
        const auto& e = D3q27Directions[std::size_t(q)];
        const float en = -(float(e[0]) * n[0] + float(e[1]) * n[1] + float(e[2]) * n[2]);
        // Links that run away from the wall or nearly parallel to it say little about its distance
        // and are skipped.
        if (en < 0.3f) continue;
        Cell3 nb{c[0] + e[0], c[1] + e[1], c[2] + e[2]};
        if (symmetry(level.params) && nb[2] < 0) nb[2] = -nb[2] - 1;
        if (!level.solid(nb)) continue;
        float fraction = 0.5f;
        if (m >= 2 && smooth) {
            const int qb = d3q27_opposite(q);
            // Each record has seven words of four bytes, one byte per direction, indexed by the
            // opposite of q. Direction 14 is byte 2 of word 3, and a byte of 128 means a fraction
            // of 128.5 / 256, about 0.502.
            const std::uint32_t w = level.links[7 * (m - 2) + std::uint32_t(qb) / 4];
            fraction = (float((w >> (8 * (qb % 4))) & 0xffu) + 0.5f) / 256.0f;
        }
        y = std::min(y, fraction * en);
        found = true;
    }
    if (!found) return 0.5f;
    // The bounds keep the distance positive for the laws and stop it growing beyond 1.5 cells.
    return std::clamp(y, 0.05f, 1.5f);
}

// Adds up the offsets to solid neighbours, so the result points into the body. A full solid layer
// below gives (0, 0, -9), hence (0, 0, -1); solids on opposite sides cancel and give zero.
Vec3f precise_body_dir(const WallStepLevel& level, const Cell3& c) {
    Vec3f s{};
    for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (level.solid({c[0] + dx, c[1] + dy, c[2] + dz})) {
                    s[0] += float(dx);
                    s[1] += float(dy);
                    s[2] += float(dz);
                }
    const float l = length3(s);
    if (l < 1e-6f) return {};
    return scale3(s, 1.0f / l);
}

// Averages the x velocity of the fluid cells met at steps app_j0 to app_j1 along the edge
// direction, then ramps its ratio to fluid[0] between app_lo and app_hi. Without an edge direction
// or a usable sample it returns 1, which leaves the caller's strength unchanged.
float precise_app_weight(const WallStepLevel& level, const SharpEdgeSwitches& k, const Cell3& c, std::uint32_t m) {
    const Vec3f t = precise_edge_direction(level, m);
    if (dot3(t, t) < 0.25f) return 1.0f;
    float sum = 0.0f;
    int n = 0;
    for (int j = int(k.app_j0); j <= int(k.app_j1); ++j) {
        const Cell3 x{c[0] + int(std::nearbyint(float(j) * t[0])), c[1] + int(std::nearbyint(float(j) * t[1])),
                      c[2] + int(std::nearbyint(float(j) * t[2]))};
        if (!level.inside(x) || level.solid(x)) continue;
        sum += own_velocity(level, level.index(x))[0];
        ++n;
    }
    if (n == 0) return 1.0f;
    return clamp01((sum / float(n) / std::max(level.params.fluid[0], 1e-6f) - k.app_lo) /
                   std::max(k.app_hi - k.app_lo, 1e-3f));
}

float precise_sharp_res_weight(const PreciseParams& p, const SharpEdgeSwitches& k) {
    if (!k.res) return 1.0f;
    // Falls from 1 at n0 to 0 at n1: with limits 100 and 200, a fluid[3] of 150 gives 0.5.
    return clamp01((k.n1 - p.fluid[3]) / std::max(k.n1 - k.n0, 1.0f));
}

// Blends between the velocity without its normal part and the part along the edge, with the normal
// word's w as local sharpness. The switches only scale the blend factor, so at zero the plain
// tangential velocity comes back.
Vec3f precise_tan_w(const WallStepLevel& level, const WallStepSwitches& sw, const Cell3& c) {
    const SharpEdgeSwitches& k = sw.sharp;
    const std::uint32_t i = level.index(c);
    const std::uint32_t m = level.mask[i];
    const Vec3f u = precise_vel_wall(level, c);
    const WallWord w0 = precise_wall_normal4(level, sw, m);
    const Vec3f n = w0.xyz;
    const float s = clamp01(w0.w);
    const Vec3f e = precise_edge_direction(level, m);
    const Vec3f un = sub3(u, scale3(n, dot3(u, n)));
    if (s <= 0.0f) return un;
    float kk = std::min(k.k, 1.0f) * s;
    const float uu = std::max(dot3(u, u), 1e-20f);
    const Vec3f along = scale3(e, dot3(u, e));
    // A non-negative mix takes over completely: the attach, dir and turb factors below do not
    // apply to it.
    if (k.mix >= 0.0f) {
        float k0 = k.k;
        if (k.flow) k0 *= flow_weight(u, e, uu);
        Vec3f r = mix3(u, along, std::min(k0, 1.0f));
        // With no edge direction the target is zero, so the result fades from un by the share mix
        // * s.
        if (dot3(e, e) < 0.25f) r = {};
        return mix3(un, r, clamp01(k.mix * s));
    }
    if (k.flow) kk *= flow_weight(u, e, uu);
    if (k.attach) kk *= attach_weight(level.params, k, u);
    if (k.dir) kk *= clamp01((u[0] / std::sqrt(uu) - k.dir_lo) / std::max(k.dir_hi - k.dir_lo, 1e-3f));
    if (k.turb) {
        const float nut = level.params.wall[2] > 1.5f ? packed_half_at(level.wlm, i) : 0.0f;
        const float rt = std::max(nut, 0.0f) / std::max(precise_level_nu(level.params), 1e-12f);
        const float a = log10f(std::max(rt, 1e-6f));
        // Measures the viscosity ratio in decades. With limits 1 and 100, a ratio of 10 lies
        // halfway and halves kk; at 100 or more the edge rule is off.
        kk *= 1.0f - clamp01((a - log10f(k.turb_lo)) / std::max(log10f(k.turb_hi) - log10f(k.turb_lo), 1e-3f));
    }
    return mix3(un, along, clamp01(kk));
}

Vec3f precise_wall_tangent(const WallStepLevel& level, const WallStepSwitches& sw, const Cell3& c) {
    const SharpEdgeSwitches& k = sw.sharp;
    const std::uint32_t m = mask_of(level, c);
    if (k.two && m >= 2) return precise_tan_w(level, sw, c);
    const WallWord w4 = precise_wall_normal4(level, sw, m);
    const Vec3f d = w4.xyz;
    if (dot3(d, d) < 0.25f) return {};
    const Vec3f u = precise_vel_wall_m(level, sw, c);
    const Vec3f ud = scale3(d, dot3(u, d));
    // Here w also says what d means: up to 0.5 it is a normal whose part is removed, above that it
    // is a direction whose part is kept.
    if (w4.w <= 0.5f) return sub3(u, ud);
    if (k.knik_on || k.flow || k.ramp || k.attach || k.app || k.lead >= 0.0f) {
        // Maps w bytes 64 to 127 onto 0 to 180 degrees; byte 96 gives about 91.
        const float th = (w4.w * 127.0f - 64.0f) / 63.0f * 180.0f;
        float kk = k.k;
        if (k.attach) kk *= attach_weight(level.params, k, u);
        if (k.ramp) kk *= clamp01((w4.w * 127.0f - 64.0f) / 63.0f);
        // Replaces kk instead of scaling it, so the attach and ramp factors above have no effect
        // when this switch is on. The lead, app and flow steps must follow it to count.
        if (k.knik_on) kk = mixf(k.k_a, k.k_b, clamp01((th - k.knik_a) / std::max(k.knik_b - k.knik_a, 1.0f)));
        if (k.lead >= 0.0f) {
            const float wk = k.lead_deg > 0.0f ? clamp01((th - k.lead_deg) / 20.0f) : 1.0f;
            kk = mixf(kk, k.lead, clamp01(2.0f * precise_body_dir(level, c)[0]) * wk);
        }
        if (k.app) kk *= precise_app_weight(level, k, c, m);
        if (k.flow) kk *= flow_weight(u, d, std::max(dot3(u, u), 1e-20f));
        return mix3(u, ud, std::min(kk, 1.0f));
    }
    if (k.k >= 1.0f) return ud;
    return mix3(u, ud, k.k);
}

// Uses the cell's own velocity without neighbours and normalises the direction first, unlike
// precise_wall_tangent, which projects on the decoded word as stored.
Vec3f precise_own_tangent(const WallStepLevel& level, const WallStepSwitches& sw, const Cell3& c) {
    const std::uint32_t i = level.index(c);
    const Vec3f uo = own_velocity(level, i);
    const WallWord w4 = precise_wall_normal4(level, sw, level.mask[i]);
    if (dot3(w4.xyz, w4.xyz) < 0.25f) return {};
    const Vec3f d = scale3(w4.xyz, 1.0f / length3(w4.xyz));
    const Vec3f tangential = sub3(uo, scale3(d, dot3(uo, d)));
    if (sw.sharp.res && sw.sharp.two) {
        const Vec3f e = precise_edge_direction(level, level.mask[i]);
        return mix3(tangential, scale3(e, dot3(uo, e)), clamp01(w4.w) * precise_sharp_res_weight(level.params, sw.sharp));
    }
    if (w4.w > 0.5f) return scale3(d, dot3(uo, d));
    return tangential;
}

// Reduces the correction only where w marks an edge in the two-word layout. The sign of mix
// selects the rule; mix = 0.3 leaves a weight of 0.7.
float precise_nc_edge_weight(const PreciseParams& p, const SharpEdgeSwitches& k, float w) {
    if (k.two && k.mix >= 0.0f && w > 0.0f) return 1.0f - clamp01(k.mix);
    if (k.res && k.two && k.mix < 0.0f && w > 0.0f) return 1.0f - clamp01(w) * precise_sharp_res_weight(p, k);
    return 1.0f;
}

// Mode 5 keeps the whole tangential velocity and mode 2 a fixed share of it, both capped; the
// other modes evaluate the law at y_log.
Vec3f precise_wall_vel_t(const PreciseParams& p, const WallStepSwitches& sw, const Vec3f& ut) {
    const float s = length3(ut);
    if (s < 1e-9f) return {};
    const std::uint32_t mode = precise_wall_mode(p);
    if (mode == 5) return scale3(ut, slip_cap(p, sw.law, s));
    if (mode == 2) return scale3(ut, p.wall[1] * slip_cap(p, sw.law, s));
    return slip_at(p, sw, ut, s, sw.law.y_log);
}

Vec3f precise_wall_vel_yc(const WallStepLevel& level, const WallStepSwitches& sw, const Vec3f& ut, const Cell3& c) {
    const std::uint32_t m = mask_of(level, c);
    const Vec3f n = unit_normal(level, sw, m);
    // Without a normal no distance can be measured, so the fixed-height version takes over,
    // including its handling of modes 2 and 5. With a normal those modes are not consulted here.
    if (is_zero(n)) return precise_wall_vel_t(level.params, sw, ut);
    const float s = length3(ut);
    if (s < 1e-9f) return {};
    return slip_at(level.params, sw, ut, s, precise_wall_distance(level, c, m, n));
}

Vec3f precise_wall_vel_fix(const WallStepLevel& level, const WallStepSwitches& sw, const Vec3f& ut, const Cell3& c) {
    const std::uint32_t m = mask_of(level, c);
    const Vec3f n = unit_normal(level, sw, m);
    if (is_zero(n)) return precise_wall_vel_t(level.params, sw, ut);
    const float s = length3(ut);
    if (s < 1e-9f) return {};
    const float yc = precise_wall_distance(level, c, m, n);
    // Moves the sampling point along the normal until it lies y_fix from the wall: with y_fix = 2
    // and yc = 0.4 it is 1.6 cells out from the cell centre. The friction velocity comes from that
    // sample, while the slip still scales the cell's own ut.
    const float h = sw.law.y_fix - yc;
    const Vec3f up = precise_vel_tri(level, {float(c[0]) + n[0] * h, float(c[1]) + n[1] * h, float(c[2]) + n[2] * h});
    const Vec3f upt = sub3(up, scale3(n, dot3(up, n)));
    const float t = precise_utau(std::max(length3(upt), 1e-9f), sw.law.y_fix, precise_level_nu(level.params), sw.spalding);
    return scale3(ut, slip_cap(level.params, sw.law, s) * std::max(0.0f, 1.0f - 3.0f * t * t / s));
}

Vec3f precise_wall_vel_p(const WallStepLevel& level, const WallStepSwitches& sw, const Vec3f& ut, const Cell3& c) {
    const PreciseParams& p = level.params;
    const float s = length3(ut);
    if (s < 1e-9f) return {};
    const std::uint32_t i = level.index(c);
    const float nut = p.wall[2] > 1.5f ? packed_half_at(level.wlm, i) : 0.0f;
    const float nue = std::max(precise_level_nu(p) + nut, 1e-12f);
    float y = 0.5f;
    const Vec3f n = unit_normal(level, sw, level.mask[i]);
    if (sw.law.yc_own && !is_zero(n)) y = precise_wall_distance(level, c, level.mask[i], n);
    const float t = precise_utau(s, sw.law.yc_own ? y : sw.law.y_log, precise_level_nu(p), sw.spalding);
    // The loss is wall stress times distance over total viscosity. With pc = 1, y = 0.5, t =
    // 0.005, nue = 0.001 and s = 0.05 it is 0.25, leaving 0.75 of ut before the cap.
    return scale3(ut, slip_cap(p, sw.law, s) * std::max(0.0f, 1.0f - sw.law.pc * y * t * t / (nue * s)));
}

// The order of the tests is the precedence: imem overrides everything, ponsin overrides both
// distance variants, and a positive y_fix overrides log_yc.
Vec3f precise_cell_wall_velocity(const WallStepLevel& level, const WallStepSwitches& sw, const Cell3& c) {
    if (sw.law.imem) return {};
    if (sw.law.ponsin) {
        const Vec3f ut = sw.law.ponsin_own ? precise_own_tangent(level, sw, c) : precise_wall_tangent(level, sw, c);
        return precise_wall_vel_p(level, sw, ut, c);
    }
    const Vec3f ut = precise_wall_tangent(level, sw, c);
    if (sw.law.y_fix > 0.0f) return precise_wall_vel_fix(level, sw, ut, c);
    if (sw.law.log_yc) return precise_wall_vel_yc(level, sw, ut, c);
    return precise_wall_vel_t(level.params, sw, ut);
}

float precise_wall_cs_damping(const WallStepLevel& level, const WallStepSwitches& sw, const Cell3& c) {
    const float s = length3(precise_wall_tangent(level, sw, c));
    const float nu = precise_level_nu(level.params);
    // Takes the wall half a cell away. A y⁺ of 26 gives 1 - exp(-1), about 0.63, and a cell almost
    // at rest gives nearly 0.
    const float yp = 0.5f * precise_utau(std::max(s, 1e-9f), 0.5f, nu, sw.spalding) / nu;
    return 1.0f - std::exp(-yp / 26.0f);
}

}  // namespace kestrum
