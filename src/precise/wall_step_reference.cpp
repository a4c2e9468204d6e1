/*
 * Steps the wall cells of one D3Q27 lattice Boltzmann level on the CPU. precise_wall_step walks
 * the cell list kept in level.links; each cell gathers its incoming populations, takes wall
 * corrections, floor friction and tunnel faces, gets a relaxation time, collides and is stored.
 * WallCellState carries populations, density, momentum, wall force and link sums through these
 * stages, and later stages rely on the earlier ones having kept them consistent. level.posts must
 * hold the preceding post-collision values before a step: step_cell rewrites a wall cell's record
 * after use, while precise_snap_wall and precise_snap_floor fill records from the population
 * storage. Velocities of neighbours are read from level.previous and written to level.field.
 */
#include "precise/wall_step_reference.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/binary16.hpp"
#include "core/lattice_directions.hpp"
#include "precise/imem_reference.hpp"
#include "precise/wall_function_reference.hpp"
#include "precise/wall_law_reference.hpp"

namespace kestrum {
namespace {

// Directions saved per column for the slip floor. A pull from below the floor has e_y = +1 and
// asks for its y mirror, so only the nine downward directions are read back.
constexpr std::array<int, 9> kDownward{4, 8, 9, 16, 18, 20, 22, 23, 26};

Vec3f dir_f(int q) {
    const auto& e = D3q27Directions[static_cast<std::size_t>(q)];
    return {float(e[0]), float(e[1]), float(e[2])};
}
Cell3 shift(const Cell3& c, int q, int sign) {
    const auto& e = D3q27Directions[static_cast<std::size_t>(q)];
    return {c[0] + sign * e[0], c[1] + sign * e[1], c[2] + sign * e[2]};
}
float dot3(const Vec3f& a, const Vec3f& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3f scale3(const Vec3f& a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
float length3(const Vec3f& a) { return std::sqrt(dot3(a, a)); }
// Divides by the length, so the vector must not be zero. precise_nc_correct rejects normals
// shorter than 0.5 before it calls this.
Vec3f normalize3(const Vec3f& a) { return scale3(a, 1.0f / length3(a)); }
Vec3f cross3(const Vec3f& a, const Vec3f& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
void add_to(Vec3f& a, const Vec3f& b, float s) {
    for (int k = 0; k < 3; ++k) a[k] += s * b[k];
}

struct Field4 {
    Vec3f u;
    float rho;
};
// Word 0 holds u_x in the low half and u_y in the high half, word 1 holds u_z and the density
// minus 1. pack must keep the same layout.
Field4 unpack(const PackedField& f) {
    return {{half_bits_to_float(std::uint16_t(f.words[0] & 0xffffu)), half_bits_to_float(std::uint16_t(f.words[0] >> 16)),
             half_bits_to_float(std::uint16_t(f.words[1] & 0xffffu))},
            half_bits_to_float(std::uint16_t(f.words[1] >> 16)) + 1.0f};
}
// The density goes in as its distance from 1 because a 16-bit float is coarse near 1: 1.001 would
// be kept in steps of about 0.001, while 0.001 is kept in steps of about 0.000001.
PackedField pack(const Vec3f& u, float rho) {
    return {{std::uint32_t(float_to_half_bits(u[0])) | std::uint32_t(float_to_half_bits(u[1])) << 16,
             std::uint32_t(float_to_half_bits(u[2])) | std::uint32_t(float_to_half_bits(rho - 1.0f)) << 16}};
}

bool symmetry(const PreciseParams& p) { return p.test[0] > 0.5f; }
// test[1] is a graded flag: above 0.5 there is a floor, above 1.5 that floor is a slip floor. A
// slip floor therefore also passes has_floor.
bool has_floor(const PreciseParams& p) { return p.test[1] > 0.5f; }
bool slip_floor(const PreciseParams& p) { return p.test[1] > 1.5f; }
// The mode is a rounded float with negatives taken as 0. Modes 1, 2 and 5 give the wall a
// velocity, which turns on the moving-wall terms in body_link.
bool wall_moves(const PreciseParams& p) {
    const auto mode = static_cast<std::uint32_t>(std::nearbyint(std::max(p.wall[0], 0.0f)));
    return mode == 1 || mode == 2 || mode == 5;
}
std::uint32_t wheel_count(const PreciseParams& p) { return static_cast<std::uint32_t>(p.wh[0][0] + 0.5f); }
bool is_child(const PreciseParams& p) { return p.plo[3] > 0.5f; }
bool has_child(const PreciseParams& p) { return p.clo[3] > 0.5f; }

// Encodes and decodes a population around its direction's weight, so level.posts gets the value as
// the encoding represents it and not the full float.
float qz(int q, float v) { return ab_encode(q, v) / 32768.0f + d3q27_weight(q); }

// Floor records fill the last 27*nx*nz floats of posts, behind the wall-cell records. With nx = 10
// the column x = 2, z = 1 is number 12 and starts 324 floats into that block.
std::uint32_t floor_record(const WallStepLevel& level, std::uint32_t column) {
    const Cell3 n = level.dims();
    return std::uint32_t(level.posts.size()) - 27u * std::uint32_t(n[0] * n[2]) + 27u * column;
}

// Distance from the cell to the wall along link q, in link lengths. Seven words per wall cell hold
// one byte per direction: q = 9 is the second byte of word 2. Byte 0 reads as about 0.002 and byte
// 255 as about 0.998. Without bit 1 of model[3], or for a non-wall cell, each wall sits halfway.
float link_fraction(const WallStepLevel& level, int q, std::uint32_t m) {
    const bool smooth = ((std::uint32_t(level.params.model[3] + 0.5f) >> 1) & 1u) != 0;
    if (m < 2 || !smooth) return 0.5f;
    const std::uint32_t w = level.links[7 * (m - 2) + std::uint32_t(q) / 4];
    return (float((w >> (8 * (q % 4))) & 0xffu) + 0.5f) / 256.0f;
}


bool upstream_solid(const WallStepLevel& level, Cell3 prev) {
    // The symmetry plane lies on the face below z = 0, so z = -1 mirrors to 0 and z = -2 to 1.
    if (symmetry(level.params) && prev[2] < 0) prev[2] = -prev[2] - 1;
    return level.solid(prev);
}

float own_post(const WallStepLevel& level, int parity, int q, const Cell3& c) { return level.pops().own_post(parity, q, c); }

std::span<const float> floor_posts(const WallStepLevel& level) {
    return std::span<const float>(level.posts).subspan(floor_record(level, 0));
}

Cell3 upstream_cell(const PreciseParams& p, const Cell3& c, int q) {
    Cell3 s = shift(c, q, -1);
    if (symmetry(p) && s[2] < 0) s[2] = -s[2] - 1;
    return s;
}

Vec3f cell_position(const Cell3& c) { return {float(c[0]), float(c[1]), float(c[2])}; }

struct WheelAxis {
    Vec3f r;
    Vec3f a;
    float h;
};

// The cell relative to wheel j's centre, the wheel's axis and the position along it.
WheelAxis wheel_axis(const PreciseParams& p, int j, const Vec3f& c, float w) {
    // Wheel j owns two rows after the count row: centre with radius at 1 + 2j, spin vector with
    // half width at 2 + 2j. Wheel 2 uses rows 5 and 6. w must be the non-zero wheel_spin, or the
    // axis is not a unit vector.
    const auto& centre = p.wh[std::size_t(1 + 2 * j)];
    const auto& spin = p.wh[std::size_t(2 + 2 * j)];
    const Vec3f r{c[0] - centre[0], c[1] - centre[1], c[2] - centre[2]};
    const Vec3f a{spin[0] / w, spin[1] / w, spin[2] / w};
    return {r, a, dot3(r, a)};
}

float wheel_spin(const PreciseParams& p, int j) {
    const auto& b = p.wh[std::size_t(2 + 2 * j)];
    return length3({b[0], b[1], b[2]});
}

// Distance to the axis: the part of r along the axis is taken out and the length of the rest
// remains.
float off_axis(const WheelAxis& x) {
    return length3({x.r[0] - x.h * x.a[0], x.r[1] - x.h * x.a[1], x.r[2] - x.h * x.a[2]});
}

// At most eight wheels are looked at, however large the count field is.
int wheels_in_table(const PreciseParams& p) { return int(std::min<std::uint32_t>(wheel_count(p), 8)); }

// A link into a tyre turns with its wheel at the wall point c - d e_q; another link of a moving
// cell moves with its part; else the cell's own wall velocity.
Vec3f link_velocity(const WallStepLevel& level, const WallCellState& s, int q, const Cell3& c, float d,
                    const Vec3f& uw) {
    const PreciseParams& p = level.params;
    if (s.moving.wheel[3] > 0.5f) {
        // The wheel is looked up from the solid cell behind the link. If that cell is in no tyre,
        // the link falls through to the part velocity or to uw.
        const int j = precise_wheel_at(p, cell_position(upstream_cell(p, c, q)));
        if (j >= 0) {
            const auto& centre = p.wh[std::size_t(1 + 2 * j)];
            const auto& spin = p.wh[std::size_t(2 + 2 * j)];
            const Vec3f e = dir_f(q);
            // Lever arm from the wheel centre to the wall point. For c_x = 10, e_x = 1 and d =
            // 0.25 the wall is at x = 9.75. The cross product with the spin then gives the surface
            // velocity.
            const Vec3f at{float(c[0]) - d * e[0] - centre[0], float(c[1]) - d * e[1] - centre[1],
                           float(c[2]) - d * e[2] - centre[2]};
            return cross3({spin[0], spin[1], spin[2]}, at);
        }
    }
    if (s.moving.part[3] > 0.5f) return {s.moving.part[0], s.moving.part[1], s.moving.part[2]};
    return uw;
}

// Interpolated bounce-back for a link that comes out of a solid cell. The result is built from the
// population the cell itself sent towards the wall, corrected for the wall distance d, plus a
// moving-wall term. It also adds the link's share to the sums in s that the corrections after the
// gather use.
float body_link(const WallStepLevel& level, const WallStepSwitches& sw, WallCellState& s, int q, const Cell3& c,
                std::uint32_t m, const Vec3f& uw, bool moves) {
    const int parity = sw.odd ? 1 : 0;
    const int qb = d3q27_opposite(q);
    const float own = own_post(level, parity, qb, c);
    float d = std::clamp(link_fraction(level, q, m), 0.001f, 1.0f);
    Cell3 nb = shift(c, q, 1);
    int qn = qb;
    // Past the symmetry plane the neighbour is its mirror cell, and the direction read there has
    // its z component flipped too.
    if (symmetry(level.params) && nb[2] < 0) {
        nb[2] = -nb[2] - 1;
        qn = d3q27_mirror(qb, {1, 1, -1});
    }
    // The cell on the far side is solid and has no population to interpolate with, so the link
    // falls back to plain halfway bounce-back.
    if (level.solid(nb)) d = 0.5f;
    float a = own;
    float k = 1.0f;
    if (d < 0.5f) {
        // A near wall blends with the next cell out: d = 0.25 takes half from this cell and half
        // from the neighbour.
        a = 2.0f * d * own + (1.0f - 2.0f * d) * level.pops().own_post(parity, qn, nb);
    } else if (d > 0.5f) {
        // A far wall uses this cell's own saved outgoing value: d = 0.75 gives (own + 0.5 * saved)
        // / 1.5. The wall term below needs the same divisor 2d, which k carries.
        a = (own + (2.0f * d - 1.0f) * level.posts[(m - 2) * 27 + std::uint32_t(q)]) / (2.0f * d);
        k = 1.0f / (2.0f * d);
    }
    s.touch = true;
    const float w = d3q27_weight(q);
    const Vec3f e = dir_f(q);
    if (moves) {
        const Vec3f ul = link_velocity(level, s, q, c, d, uw);
        const float dq = 6.0f * w * dot3(e, ul) * k;
        a += dq;
        s.delta[q] = dq;
        // With the iMEM law the coefficient is kept without the velocity, so a velocity can still
        // be multiplied in later; otherwise it holds the finished term.
        s.coef[q] = sw.law.imem ? 6.0f * w * k : dq;
        add_to(s.av, e, 2.0f * w);
        s.wsum += w;
        s.inj += dq;
        s.links |= 1u << q;
        const float ulen = length3(ul);
        // A wall at rest has no direction to project on. For the rest, kq sums how strongly the
        // links feed the wall velocity back along itself, and precise_dimple_limit compares that
        // sum with its threshold.
        if (ulen > 1e-12f) {
            const float ce = dot3(e, ul) / ulen;
            s.kq += 6.0f * w * ce * ce * k;
        }
    }
    // Momentum exchange: the cell sent own into the wall and gets a back, and both push the wall
    // against e. Subtracting 2w removes the share of a fluid at rest with density 1.
    add_to(s.force, e, -(a + own - 2.0f * w));
    return a;
}

float wall_pull(const WallStepLevel& level, const WallStepSwitches& sw, WallCellState& s, int q, const Cell3& c,
                std::uint32_t m, const Vec3f& uw, bool moves) {
    const PreciseParams& p = level.params;
    const int parity = sw.odd ? 1 : 0;
    const Cell3 prev = shift(c, q, -1);
    // The cases are tried in a fixed order. The floor comes first, so a link from below it is not
    // taken for a body link or a tunnel mirror.
    if (prev[1] < 0 && has_floor(p)) return precise_floor_pull(p, level.pops(), parity, level.mask, floor_posts(level), q, c);
    Cell3 f = precise_tunnel_flip(p, prev, sw.base_sides);
    if (m != 0 && f == Cell3{1, 1, 1} && upstream_solid(level, prev)) return body_link(level, sw, s, q, c, m, uw, moves);
    // Symmetry is added only after the body test, because upstream_solid has already mirrored the
    // cell. A link whose mirror cell is solid is thus a wall link, and the others are reflected.
    if (symmetry(p) && prev[2] < 0) f[2] = -1;
    if (f != Cell3{1, 1, 1}) return precise_flip_pull(level.pops(), parity, q, c, prev, f);
    return level.pops().pull(parity, q, c);
}

// Changes one population and keeps density, momentum and wall force in step with it. A correction
// that wrote s.f alone would leave the velocity and the reported force behind.
void add_population(WallCellState& s, int q, float d) {
    const Vec3f e = dir_f(q);
    s.f[q] += d;
    s.rho += d;
    add_to(s.j, e, d);
    add_to(s.force, e, -d);
}

float component(const Vec3f& e, const Vec3f& t, const Vec3f& b, int j) {
    return j == 0 ? 1.0f : j == 1 ? dot3(e, t) : dot3(e, b);
}

using Basis = std::array<Populations27, 3>;

// Orthonormal vectors over the wall links for the functions 1, e.t and e.b, each weighted by the
// square root of the lattice weight. The return value is how many are independent; fewer than
// three means the links cannot separate mass and both tangential momenta.
std::uint32_t build_basis(std::uint32_t links, const Vec3f& t, const Vec3f& b, Basis& basis) {
    std::uint32_t rank = 0;
    for (int j = 0; j < 3; ++j) {
        Populations27 v{};
        float n0 = 0.0f;
        for (int q = 1; q < 27; ++q) {
            if ((links >> q) & 1u) {
                v[q] = std::sqrt(d3q27_weight(q)) * component(dir_f(q), t, b, j);
                n0 += v[q] * v[q];
            }
        }
        // The second pass removes what rounding in the first left along the earlier vectors.
        for (int pass = 0; pass < 2; ++pass) {
            std::array<float, 3> cf{};
            for (std::uint32_t k = 0; k < rank; ++k)
                for (int q = 1; q < 27; ++q) cf[k] += v[q] * basis[k][q];
            for (std::uint32_t k = 0; k < rank; ++k)
                for (int q = 1; q < 27; ++q) v[q] -= cf[k] * basis[k][q];
        }
        float nn = 0.0f;
        for (int q = 1; q < 27; ++q) nn += v[q] * v[q];
        // A vector that nearly vanishes after projection depends on the earlier ones and is
        // dropped. The inner floor keeps the threshold above zero when there are no links at all.
        if (nn > 1e-12f * std::max(n0, 1e-24f)) {
            const float sc = 1.0f / std::sqrt(nn);
            for (int q = 0; q < 27; ++q) basis[rank][q] = v[q] * sc;
            ++rank;
        }
    }
    return rank;
}

// Each wall cell has 80 words: word 0 is the rank, words 1 to 78 hold three values for each of the
// 26 moving directions. For r = 0, q = 2 and j = 1 this gives word 5.
std::uint32_t nc_word(std::uint32_t r, int q, int j) { return 80 * r + 1 + 3 * std::uint32_t(q - 1) + std::uint32_t(j); }

}  // namespace

void precise_dimple_limit(const PreciseParams& p, const WallStepSwitches& sw, WallCellState& s) {
    const bool moves = wall_moves(p) || s.moving.wheel[3] > 0.5f;
    if (sw.no_kuil || !moves || !(s.kq > sw.kuil_t)) return;
    // Scales the moving-wall terms back until their gain equals the threshold: with kq = 2 and
    // kuil_t = 1.5 each link gives up a quarter of its term. inj shrinks along, so the later mass
    // correction sees only what was left in.
    const float sc = 1.0f - sw.kuil_t / s.kq;
    for (int q = 1; q < 27; ++q) {
        if ((s.links >> q) & 1u) {
            add_population(s, q, -sc * s.delta[q]);
            s.inj -= sc * s.delta[q];
        }
    }
}

// Friction on the fluid from its slip over a floor moving at test[3] in x; the vertical velocity
// plays no part. Almost no slip returns zero and avoids the division by sp.
Vec3f precise_floor_shear(const PreciseParams& p, float rho, const Vec3f& u, bool spalding) {
    const Vec3f ut{u[0] - p.test[3], 0.0f, u[2]};
    const float sp = length3(ut);
    if (sp <= 1e-9f) return {};
    const float ta = precise_utau(sp, 0.5f, precise_level_nu(p), spalding);
    // The cap limits the change to a quarter of the slip velocity per step, so friction cannot
    // turn the slip around. The 0.5 passed to precise_utau is the height of the cell centre above
    // the floor.
    return scale3(ut, -rho * std::min(ta * ta, 0.25f * sp) / sp);
}

Vec3f precise_floor_friction(const WallStepLevel& level, const WallStepSwitches& sw, WallCellState& s, const Cell3& c,
                             Vec3f u) {
    const PreciseParams& p = level.params;
    // Applies to the bottom row only, not to cells that touch a body, and at x = 0 only when
    // dims[3] is 3.
    if (!slip_floor(p) || c[1] != 0 || s.touch || (c[0] == 0 && p.dims[3] != 3)) return u;
    const Vec3f force = precise_floor_shear(p, s.rho, u, sw.spalding);
    // Over the 27 directions these terms sum to no mass and exactly the momentum of the force.
    // That is why rho stays as it is while j and u are updated by hand.
    for (int q = 0; q < 27; ++q) s.f[q] += 3.0f * d3q27_weight(q) * dot3(dir_f(q), force);
    add_to(s.j, force, 1.0f);
    add_to(u, force, 1.0f / s.rho);
    return u;
}

namespace {

// Replaces populations, density and momentum together, so the stages after the tunnel faces do not
// mix old moments with new populations.
void set_equilibrium(Populations27& f, float& rho, Vec3f& j, float rho_new, const Vec3f& u) {
    for (int q = 0; q < 27; ++q) f[q] = eq_population(q, rho_new, u);
    rho = rho_new;
    j = scale3(u, rho_new);
}

Field4 previous_at(const PreciseParams& p, std::span<const PackedField> previous, const Cell3& c) {
    return unpack(previous[std::uint32_t(c[0]) + p.dims[0] * (std::uint32_t(c[1]) + p.dims[1] * std::uint32_t(c[2]))]);
}

}  // namespace

// Tells whether a cell takes the free-stream state. With test[2] = 2 and base_sides off, the z
// sides are closed but the top is still an inflow face. A floor or a symmetry plane takes its own
// side out of the test.
bool precise_inflow_face(const PreciseParams& p, const Cell3& c, bool tunnel2, bool base_sides) {
    const Cell3 n{int(p.dims[0]), int(p.dims[1]), int(p.dims[2])};
    const bool closed = p.test[2] > 0.5f;
    const bool y_walls = closed && (base_sides || p.test[2] < 1.5f);
    const bool z_face = (c[2] == 0 && !symmetry(p)) || c[2] == n[2] - 1;
    const bool y_face = c[1] == n[1] - 1 || (c[1] == 0 && !has_floor(p));
    return (c[0] == 0 && !(tunnel2 && closed)) || (!closed && z_face) || (!y_walls && y_face);
}

Vec3f precise_tunnel_faces_on(const PreciseParams& p, std::span<const PackedField> previous, bool tunnel2, bool p_out,
                              const Cell3& c, Populations27& f, float& rho, Vec3f& j, Vec3f u, bool base_sides) {
    if (p.dims[3] != 0) return u;
    const Cell3 n{int(p.dims[0]), int(p.dims[1]), int(p.dims[2])};
    const bool closed = p.test[2] > 0.5f;
    const bool y_walls = closed && (base_sides || p.test[2] < 1.5f);
    const bool z_face = (c[2] == 0 && !symmetry(p)) || c[2] == n[2] - 1;
    const bool top = c[1] == n[1] - 1;
    const bool bottom = c[1] == 0 && !has_floor(p);
    const Vec3f uin{p.fluid[0], 0.0f, 0.0f};
    if (precise_inflow_face(p, c, tunnel2, base_sides)) {
        set_equilibrium(f, rho, j, 1.0f, uin);
        u = uin;
    } else if (closed && !tunnel2 && ((y_walls && (top || bottom)) || z_face)) {
        if (y_walls && (c[1] == 0 || c[1] == n[1] - 1)) u[1] = 0.0f;
        if (z_face) u[2] = 0.0f;
        set_equilibrium(f, rho, j, rho, u);
    }
    // In this variant the inlet fixes only the velocity. The density is copied from the neighbour
    // at x = 1 in the previous field, so the pressure there can adjust.
    if (tunnel2 && closed && c[0] == 0) {
        set_equilibrium(f, rho, j, previous_at(p, previous, {1, c[1], c[2]}).rho, uin);
        u = uin;
    }
    if (c[0] == n[0] - 1) {
        const Field4 pr = previous_at(p, previous, {n[0] - 2, c[1], c[2]});
        const float ro = p_out || tunnel2 ? 1.0f : pr.rho;
        for (int q = 1; q < 27; ++q) {
            if (D3q27Directions[std::size_t(q)][0] < 0) {
                const int o = d3q27_opposite(q);
                // Populations pointing back into the domain are rebuilt: equilibrium at the
                // neighbour's velocity plus the non-equilibrium part of the opposite direction.
                // With equilibria 0.020 and 0.030 and an opposite value of 0.031, the result is
                // 0.021. The opposite ones have e_x > 0 and are not changed by this loop.
                f[q] = eq_population(q, ro, pr.u) + f[o] - eq_population(o, ro, pr.u);
            }
        }
        // Nine populations have changed, so density, momentum and velocity are summed again from
        // all 27.
        rho = 0.0f;
        j = {};
        for (int q = 0; q < 27; ++q) {
            rho += f[q];
            add_to(j, dir_f(q), f[q]);
        }
        u = scale3(j, 1.0f / rho);
    }
    return u;
}

Vec3f precise_tunnel_faces(const WallStepLevel& level, const WallStepSwitches& sw, WallCellState& s, const Cell3& c,
                           Vec3f u) {
    return precise_tunnel_faces_on(level.params, level.previous, sw.tunnel2, sw.p_out, c, s.f, s.rho, s.j, u, sw.base_sides);
}

namespace {

// Both branches return the non-equilibrium part of the second moments, which precise_tau_block
// needs. The subtracted rho / 3 is the equilibrium value on the diagonal.
StressMoments wall_moments(const WallStepSwitches& sw, const Populations27& f, float rho, const Vec3f& u) {
    if (sw.coll != 0) return pi_neq_raw(f, rho, u);
    Populations27 k{};
    for (int q = 0; q < 27; ++q) k[d3q27_lattice_index(q)] = f[q];
    cm_forward(k, u);
    return {{k[18] - rho / 3.0f, k[6] - rho / 3.0f, k[2] - rho / 3.0f}, {k[12], k[10], k[4]}};
}

// Collision 2 uses HRR only on a level that has a child, and only with hrr_coarse set; elsewhere
// it falls to MRT in step_cell.
bool use_hrr(const WallStepLevel& level, const WallStepSwitches& sw) {
    return sw.coll == 1 || (sw.coll == 2 && sw.hrr_coarse && level.params.clo[3] > 0.5f);
}

void sponge(const WallStepLevel& level, const WallStepSwitches& sw, Populations27& post, const Cell3& c, const Vec3f& u) {
    const PreciseParams& p = level.params;
    const float s = precise_sponge_weight(p, c[0]);
    if (s <= 0.0f) return;
    // With tunnel2 the cell relaxes towards its own velocity, so the sponge damps density and
    // stress but does not pull the flow to the inlet speed.
    const Vec3f target = sw.tunnel2 ? u : Vec3f{p.fluid[0], 0.0f, 0.0f};
    for (int q = 0; q < 27; ++q) post[q] = (1.0f - s) * post[q] + s * eq_population(q, 1.0f, target);
}

ImemReport wall_corrections(WallStepLevel& level, const WallStepSwitches& sw, std::uint32_t i, std::uint32_t m,
                            WallCellState& s) {
    const bool moves = wall_moves(level.params) || s.moving.wheel[3] > 0.5f;
    // The order counts: each correction works on the populations and sums the one before it left
    // in s. The mass correction comes last because it needs inj as the dimple limit left it.
    const ImemReport report = precise_imem_terms(level, sw, i, m, s);
    precise_dimple_limit(level.params, sw, s);
    if (wall_moves(level.params) && s.links != 0) precise_nc_correct(level, sw, i, m, s, sw.nc_cache);
    precise_mixing_zone_mass(level, sw, s);
    if (!sw.no_mass && moves && s.wsum > 0.0f && s.inj != 0.0f) {
        // Takes back the mass the moving wall put in, spread over the links by weight. With inj =
        // 0.006, wsum = 0.2 and mass_f = 1, dm is 0.03 and the links together lose exactly 0.006.
        const float dm = sw.mass_f * s.inj / s.wsum;
        for (int q = 1; q < 27; ++q)
            if ((s.links >> q) & 1u) add_population(s, q, -dm * d3q27_weight(q));
    }
    return report;
}

void step_cell(WallStepLevel& level, const WallStepSwitches& sw, std::uint32_t i) {
    const std::uint32_t m = level.mask[i];
    // Plain fluid is left alone; a solid cell only gets a field at rest. From here on m is at
    // least 2, so m - 2 is a valid record number.
    if (m == 0) return;
    if (m == 1) {
        level.field[i] = pack({0.0f, 0.0f, 0.0f}, 1.0f);
        return;  // a solid cell has no force entry to clear
    }
    const Cell3 c = level.cell(i);
    WallCellState s = precise_wall_gather(level, sw, c);
    const ImemReport report = wall_corrections(level, sw, i, m, s);
    Vec3f u = precise_floor_friction(level, sw, s, c, scale3(s.j, 1.0f / s.rho));
    // The faces come after friction because they may overwrite the whole state. Density, moments
    // and tau are therefore taken only after this call.
    u = precise_tunnel_faces(level, sw, s, c, u);
    const float rho = s.rho;
    TauInputs in{c, i, rho, wall_moments(sw, s.f, rho, u), precise_velocity_gradient(level, c)};
    // The wall damping of Cs applies in wall mode 3 and only to cells that had a body link; others
    // keep the default in TauInputs.
    if (precise_wall_mode(level.params) == 3 && s.touch) in.cs_damp = precise_wall_cs_damping(level, sw, c);
    const float tau = precise_wall_tau(level, sw, in);
    Populations27 post{};
    if (sw.coll == 0) {
        post = collide_cumulant_full(s.f, rho, u, tau, sw.pcum);
    } else if (use_hrr(level, sw)) {
        post = collide_hrr(s.f, rho, u, tau, HrrInputs{pi_neq_raw(s.f, rho, u), in.gradient, sw.hrr_sigma_wall, sw.hrr_bulk1});
    } else {
        post = collide_mrt(s.f, rho, u, tau);
    }
    sponge(level, sw, post, c, u);
    // The next step's far-wall links read this record. It may be overwritten now because this
    // cell's gather, the one place that interpolates with it, is done.
    for (int q = 0; q < 27; ++q) level.posts[(m - 2) * 27 + std::uint32_t(q)] = qz(q, post[q]);
    level.pops().store_row(sw.odd ? 1 : 0, c, post);
    if (sw.imem.wdiag) precise_wall_diag_record(level, sw, c, m, s, report, u, rho, tau);
    level.field[i] = pack(u, rho);
    if (!sw.out) return;
    std::array<float, 4> entry{s.force[0], s.force[1], s.force[2], tau};
    if (sw.acc) {
        // Averages force and tau with the entry already stored, so that entry must come from an
        // earlier step.
        for (int k = 0; k < 4; ++k) entry[k] = 0.5f * (level.forces[m - 2][k] + entry[k]);
    }
    level.forces[m - 2] = entry;
}

// The list shares the links array with the wall distances: the count stands at this offset and the
// cell indices follow it.
std::uint32_t list_start(const WallStepLevel& level) { return level.params.off2[3]; }

}  // namespace

PopulationStorageReference& WallStepLevel::pops() {
    if (base_storage) return *base_storage;
    return storage;
}
const PopulationStorageReference& WallStepLevel::pops() const {
    if (base_storage) return *base_storage;
    return storage;
}

Cell3 WallStepLevel::dims() const {
    return {int(params.dims[0]), int(params.dims[1]), int(params.dims[2])};
}
std::uint32_t WallStepLevel::index(const Cell3& c) const {
    return std::uint32_t(c[0]) + params.dims[0] * (std::uint32_t(c[1]) + params.dims[1] * std::uint32_t(c[2]));
}
// Inverse of index. In a 10 by 5 layer, i = 123 is x = 3, y = 2, z = 2.
Cell3 WallStepLevel::cell(std::uint32_t i) const {
    const std::uint32_t nx = params.dims[0], ny = params.dims[1];
    return {int(i % nx), int((i / nx) % ny), int(i / (nx * ny))};
}
bool WallStepLevel::inside(const Cell3& c) const {
    const Cell3 n = dims();
    for (int a = 0; a < 3; ++a)
        if (c[a] < 0 || c[a] >= n[a]) return false;
    return true;
}
// Cells outside the level count as not solid, which lets callers pass an upstream cell without a
// range check.
bool WallStepLevel::solid(const Cell3& c) const { return inside(c) && mask[index(c)] == 1; }

float precise_sponge_weight(const PreciseParams& p, int x) {
    if (p.dims[3] != 0) return 0.0f;
    const float length = p.fluid[3];
    // The ramp is 0 at nx - length and 1 in the last column, so the weight grows quadratically to
    // 0.08 there and is 0.02 halfway. The length must not be 1.
    const float r = std::max(0.0f, (float(x) - (float(p.dims[0]) - length)) / (length - 1.0f));
    return 0.08f * r * r;
}

// Marks with -1 each axis on which a link crosses a closed side; in a corner both can flip. The y
// sides take part only when base_sides is set or test[2] is below 1.5.
Cell3 precise_tunnel_flip(const PreciseParams& p, const Cell3& prev, bool base_sides) {
    const Cell3 n{int(p.dims[0]), int(p.dims[1]), int(p.dims[2])};
    const float sm = p.test[2];
    Cell3 f{1, 1, 1};
    if (sm > 0.5f && (base_sides || sm < 1.5f) && (prev[1] >= n[1] || (prev[1] < 0 && !has_floor(p)))) f[1] = -1;
    if (sm > 0.5f && (prev[2] < 0 || prev[2] >= n[2])) f[2] = -1;
    return f;
}

float precise_floor_pull(const PreciseParams& p, const PopulationStorageReference& pops, int parity,
                         std::span<const std::uint32_t> mask, std::span<const float> floor_posts, int q, const Cell3& c) {
    const auto& e = D3q27Directions[std::size_t(q)];
    // A floor without slip sends the cell's own population back, with a term for the floor's speed
    // test[3] along x.
    if (!slip_floor(p)) return pops.own_post(parity, d3q27_opposite(q), c) + 6.0f * d3q27_weight(q) * float(e[0]) * p.test[3];
    // A slip floor reflects: the link with e = (1, 1, 0) at x = 5 takes what (1, -1, 0) sent off
    // from x = 4. That value is read from the saved floor records.
    const int qs = d3q27_mirror(q, {1, -1, 1});
    const int sx = c[0] - e[0];
    int sz = c[2] - e[2];
    int qq = qs;
    if (symmetry(p) && sz < 0) {
        sz = -sz - 1;
        qq = d3q27_mirror(qs, {1, 1, -1});
    }
    const int nx = int(p.dims[0]);
    const int nz = int(p.dims[2]);
    if (sx >= 0 && sx < nx && sz >= 0 && sz < nz && mask[std::size_t(sx) + p.dims[0] * p.dims[1] * std::size_t(sz)] != 1) {
        return floor_posts[std::size_t(sx + nx * sz) * 27 + std::size_t(qq)];
    }
    // The mirror column lies outside the level or is solid, so the link bounces back within its
    // own cell.
    return pops.own_post(parity, d3q27_opposite(q), c);
}

float precise_flip_pull(const PopulationStorageReference& pops, int parity, int q, const Cell3& c, const Cell3& prev,
                        const Cell3& f) {
    const int qm = d3q27_mirror(q, f);
    Cell3 from = prev;
    // On a flipped axis the reflected population comes from the cell's own layer. Since pull reads
    // one step upstream, it is asked at from + e of the mirrored direction and thereby lands on
    // from.
    for (int a = 0; a < 3; ++a)
        if (f[a] < 0) from[a] = c[a];
    const auto& e = D3q27Directions[std::size_t(qm)];
    return pops.pull(parity, qm, {from[0] + e[0], from[1] + e[1], from[2] + e[2]});
}

// Viscosity from the relaxation time: 0.506 gives 0.002. The floor keeps later divisions by nu
// finite.
float precise_level_nu(const PreciseParams& params) { return std::max((params.fluid[1] - 0.5f) / 3.0f, 1e-12f); }

float precise_utau_spalding(float s, float y, float nu) {
    float lo = std::max(s * 1e-4f, 1e-9f);
    float hi = 2.0f * std::max(s, std::sqrt(nu * s / std::max(y, 1e-6f)));
    for (int k = 0; k < 40; ++k) {
        // Bisection on a logarithmic scale: the geometric mean halves the ratio between the
        // bounds, which start several powers of ten apart. A positive residual means the root lies
        // above t.
        const float t = std::sqrt(lo * hi);
        if (spalding_residual(s / t, y * t / nu) > 0.0f) lo = t;
        else hi = t;
    }
    return std::sqrt(lo * hi);
}

// Friction velocity for speed s at height y. t0 solves the viscous layer, where s / t equals y * t
// / nu, and is returned while that y+ is under 11.
float precise_utau(float s, float y, float nu, bool spalding) {
    const float t0 = std::sqrt(nu * s / y);
    if (spalding) return precise_utau_spalding(s, y, nu);
    if (y * t0 / nu < 11.0f) return t0;
    float t = t0;
    // Fixed-point steps on the log law, starting from the viscous value. For y+ = 100 the divisor
    // is about 16.4. Holding y+ at 11 or more keeps the logarithm from collapsing during the
    // iteration.
    for (int k = 0; k < 10; ++k) t = s / (2.439f * std::log(std::max(y * t / nu, 11.0f)) + 5.2f);
    return t;
}

float precise_les_scale(const PreciseParams& p, const Cell3& c, bool flat) {
    if (flat || !is_child(p)) return 1.0f;
    const Cell3 n{int(p.dims[0]), int(p.dims[1]), int(p.dims[2])};
    int m = std::min(std::min(n[0] - 1 - c[0], n[1] - 1 - c[1]), std::min(n[2] - 1 - c[2], c[0]));
    const auto touch = static_cast<std::uint32_t>(p.phi[3] + 0.5f);
    // A set touch bit means the low y side (bit 0) or the low z side (bit 1) is not counted as a
    // border of the refined level.
    if ((touch & 1u) == 0) m = std::min(m, c[1]);
    if ((touch & 2u) == 0) m = std::min(m, c[2]);
    const float t = std::clamp(float(m - 1) / 24.0f, 0.0f, 1.0f);
    // Doubles the scale at the border and lets it fall to 1 inwards: distance 1 gives 2, distance
    // 13 gives 1.5, distance 25 and beyond gives 1.
    return 2.0f + (1.0f - 2.0f) * t;
}

float precise_wale_nu(const Gradient3& g, float cw) {
    // G as columns: g[k][m] = ∂u_m/∂x_k; the matrix A with A[m][k] = g[k][m].
    Gradient3 a{}, a2{};
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) a[r][k] = g[k][r];
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k)
            for (int l = 0; l < 3; ++l) a2[r][k] += a[r][l] * a[l][k];
    const float t = (a2[0][0] + a2[1][1] + a2[2][2]) / 3.0f;
    float fs = 0.0f, fd = 0.0f;
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) {
            const float s = (a[r][k] + a[k][r]) * 0.5f;
            const float d = (a2[r][k] + a2[k][r]) * 0.5f - (r == k ? t : 0.0f);
            fs += s * s;
            fd += d * d;
        }
    }
    // The floors prevent 0 / 0 in a uniform flow: the power of x underflows, but y to the 1.25
    // stays near 3e-38, so the quotient is practically zero.
    const float x = std::max(fs, 1e-30f);
    const float y = std::max(fd, 1e-30f);
    return cw * cw * std::pow(y, 1.5f) / (std::pow(x, 2.5f) + std::pow(y, 1.25f));
}

Gradient3 previous_field_gradient(std::span<const PackedField> previous, const Cell3& dims, const Cell3& c,
                                  bool symmetry) {
    Gradient3 g{};
    for (int k = 0; k < 3; ++k) {
        Cell3 up = c, down = c;
        up[k] += 1;
        down[k] -= 1;
        const Vec3f a = velocity_at(previous, dims, up, symmetry);
        const Vec3f b = velocity_at(previous, dims, down, symmetry);
        // Central difference over two cells, first index the derivative direction, second the
        // velocity component. precise_wale_nu transposes exactly this layout.
        for (int m = 0; m < 3; ++m) g[k][m] = (a[m] - b[m]) * 0.5f;
    }
    return g;
}

Gradient3 precise_velocity_gradient(const WallStepLevel& level, const Cell3& c) {
    return previous_field_gradient(level.previous, level.dims(), c, symmetry(level.params));
}

float precise_tau_block(const PreciseParams& p, std::span<const std::uint32_t> wlm, const TauInputs& in,
                        const TauBlockConstants& k) {
    const StressMoments& pn = in.moments;
    // The off-diagonal moments count twice because each stands for two entries of the symmetric
    // tensor.
    const float norm =
        std::sqrt(2.0f * (dot3(pn.diag, pn.diag) + 2.0f * dot3(pn.cross, pn.cross))) / in.rho;
    const float ls = precise_les_scale(p, in.cell, k.les_flat);
    float cs = p.model[2] * ls;
    // Raises Cs on levels without a parent, and with coarse_all also on children that have a child
    // of their own. The damping follows afterwards, so it reduces a raised value too.
    if (k.coarse_cs > 0.0f && (!is_child(p) || (k.coarse_all && has_child(p)))) cs = std::max(cs, k.coarse_cs);
    cs *= in.cs_damp;
    const float tm = p.fluid[1];
    // Closed solution of the Smagorinsky relation between tau and the stress. Without stress it
    // returns the molecular value tm.
    float tau = 0.5f * (tm + std::sqrt(tm * tm + 18.0f * cs * cs * norm));
    if (static_cast<std::uint32_t>(p.model[0] + 0.5f) == 1) {
        const bool grad = (static_cast<std::uint32_t>(p.model[3] + 0.5f) & 1u) != 0;
        // The WALE model replaces the Smagorinsky result, damping included. The second term is a
        // floor from its own constant; it alone decides when bit 0 of model[3] is off and the
        // gradient is taken as zero.
        tau = std::max(tm + 3.0f * precise_wale_nu(grad ? in.gradient : Gradient3{}, 0.5f * ls),
                       0.5f * (tm + std::sqrt(tm * tm + 18.0f * k.wale_floor_cs2 * ls * ls * norm)));
    }
    if (p.wall[2] > 1.5f && p.body[3] > 2.5f) tau = std::max(tau, tm + 3.0f * packed_half_at(wlm, in.index));
    return tau;
}

float precise_wall_tau(const WallStepLevel& level, const WallStepSwitches& sw, const TauInputs& in) {
    const PreciseParams& p = level.params;
    const float floor_c2 = sw.wale_model_floor ? p.model[2] * p.model[2] : 0.01f;
    return precise_tau_block(p, level.wlm, in, TauBlockConstants{sw.coarse_cs, sw.coarse_all, sw.les_flat, floor_c2});
}

std::array<float, 4> precise_wheel_velocity(const PreciseParams& p, const Vec3f& c) {
    // With a floor, the rows y = 0, 1 and 2 get no wheel velocity.
    if (has_floor(p) && c[1] < 3.0f) return {};
    for (int j = 0; j < wheels_in_table(p); ++j) {
        const float w = wheel_spin(p, j);
        if (w <= 0.0f) continue;
        const WheelAxis x = wheel_axis(p, j, c, w);
        const float half_width = p.wh[std::size_t(2 + 2 * j)][3];
        const float radius = p.wh[std::size_t(1 + 2 * j)][3];
        // The zone reaches 1.5 cells past the tyre, so it includes the fluid cells beside it. The
        // first matching wheel wins, and the fourth value 1 marks a hit.
        if (std::fabs(x.h) <= half_width + 1.5f && off_axis(x) <= radius + 1.5f) {
            const auto& spin = p.wh[std::size_t(2 + 2 * j)];
            const Vec3f v = cross3({spin[0], spin[1], spin[2]}, x.r);
            return {v[0], v[1], v[2], 1.0f};
        }
    }
    return {};
}

int precise_wheel_at(const PreciseParams& p, const Vec3f& s) {
    for (int j = 0; j < wheels_in_table(p); ++j) {
        const float w = wheel_spin(p, j);
        if (w <= 0.0f) continue;
        const WheelAxis x = wheel_axis(p, j, s, w);
        const float half_width = p.wh[std::size_t(2 + 2 * j)][3];
        const float radius = p.wh[std::size_t(1 + 2 * j)][3];
        const float rr = off_axis(x);
        // Stricter than precise_wheel_velocity, because this asks about the solid cell itself:
        // only the outer ring counts as tyre. Radius 20 accepts distances from 14 to 20.5.
        if (std::fabs(x.h) <= half_width + 0.5f && rr >= radius * 0.7f && rr <= radius + 0.5f) return j;
    }
    return -1;
}

// Row 0 starts with the number of parts, at most four being used. Each part takes eight rows:
// three map the position into the part's box, two hold the box limits, three give the velocity as
// a linear function of position. Part 1 begins at row 9, and the first box that contains the cell
// decides.
std::array<float, 4> precise_part_velocity(std::span<const float> table, const Vec3f& c) {
    const std::array<float, 4> x{c[0], c[1], c[2], 1.0f};
    const auto row = [&](std::size_t v) {
        return table[4 * v] * x[0] + table[4 * v + 1] * x[1] + table[4 * v + 2] * x[2] + table[4 * v + 3] * x[3];
    };
    const auto parts = std::min<std::uint32_t>(std::uint32_t(std::max(table[0], 0.0f) + 0.5f), 4);
    for (std::uint32_t k = 0; k < parts; ++k) {
        const std::size_t b = 1 + 8 * k;
        bool inside = true;
        for (std::size_t a = 0; a < 3; ++a) {
            const float q = row(b + a);
            inside = inside && q >= table[4 * (b + 3) + a] && q <= table[4 * (b + 4) + a];
        }
        if (inside) return {row(b + 5), row(b + 6), row(b + 7), 1.0f};
    }
    return {};
}

MovingWallCell precise_moving_wall_cell(const WallStepLevel& level, const WallStepSwitches& sw, const Cell3& c) {
    const PreciseParams& p = level.params;
    MovingWallCell cell;
    if (p.wh[0][0] > 0.5f) {
        cell.wheel = precise_wheel_velocity(p, cell_position(c));
        for (int q = 1; q < 27 && cell.wheel[3] > 0.5f; ++q) {
            const Cell3 s = upstream_cell(p, c, q);
            // A single solid neighbour outside the tyres clears the wheel mark, which also ends
            // the loop. A cell between tyre and body is thus not driven by the wheel.
            if (level.solid(s) && precise_wheel_at(p, cell_position(s)) < 0) cell.wheel = {};
        }
    }
    if (sw.moving && level.moving_parts[0] > 0.5f) cell.part = precise_part_velocity(level.moving_parts, cell_position(c));
    return cell;
}

// Collects the 27 incoming populations and their moments. s.moving has to be filled before the
// loop, since link_velocity reads it for each wall link.
WallCellState precise_wall_gather(const WallStepLevel& level, const WallStepSwitches& sw, const Cell3& c) {
    WallCellState s;
    const std::uint32_t m = level.mask[level.index(c)];
    s.moving = precise_moving_wall_cell(level, sw, c);
    // A wheel or part cell carries link velocities of its own; the wall-law slip is the cell's
    // velocity only where the wall itself moves.
    const bool moves = wall_moves(level.params) || s.moving.wheel[3] > 0.5f || s.moving.part[3] > 0.5f;
    Vec3f uw{};
    if (wall_moves(level.params)) {
        uw = sw.law.imem ? precise_imem_wall_velocity(level, sw, c, s) : precise_cell_wall_velocity(level, sw, c);
    }
    s.f[0] = level.pops().pull(sw.odd ? 1 : 0, 0, c);
    s.rho = s.f[0];
    for (int q = 1; q < 27; ++q) {
        const float a = wall_pull(level, sw, s, q, c, m, uw, moves);
        s.f[q] = a;
        s.rho += a;
        add_to(s.j, dir_f(q), a);
    }
    return s;
}

// Pulls the link populations slightly towards equilibrium without changing mass or tangential
// momentum. Returns 1 when applied; 4 for a sharp edge that is not handled, 5 without a usable
// normal, 2 for too few independent links and 3 when the numbers fail the checks. In those four
// cases the populations stay untouched.
std::uint32_t precise_nc_correct(WallStepLevel& level, const WallStepSwitches& sw, std::uint32_t i, std::uint32_t m,
                                 WallCellState& s, bool use_cache) {
    const WallWord word = precise_wall_normal4(level, sw, m);
    const Vec3f n4 = word.xyz;
    const float sharp = word.w;
    if (sharp > 0.5f && !sw.sharp.two) return 4;
    if (length3(n4) < 0.5f) return 5;
    const Vec3f n = normalize3(n4);
    // The helper axis is switched when n is nearly along z, where (-n_y, n_x, 0) would be close to
    // zero.
    const Vec3f t = std::fabs(n[2]) < 0.9f ? normalize3({-n[1], n[0], 0.0f}) : normalize3({0.0f, -n[2], n[1]});
    const Vec3f b = cross3(n, t);
    const std::uint32_t r = m - 2;
    Basis basis{};
    std::uint32_t rank = 0;
    // The basis depends on the cell's links, so it is reused only in runs without moving parts and
    // wheels.
    const bool cached = use_cache && !sw.moving && wheel_count(level.params) == 0;
    if (cached && level.nc_cache[80 * r] != 0xffffffffu) {
        rank = level.nc_cache[80 * r];
        for (int k = 0; k < 3; ++k)
            for (int q = 1; q < 27; ++q) basis[k][q] = std::bit_cast<float>(level.nc_cache[nc_word(r, q, k)]);
    } else {
        rank = build_basis(s.links, t, b, basis);
        if (cached) {
            for (int k = 0; k < 3; ++k)
                for (int q = 1; q < 27; ++q)
                    level.nc_cache[nc_word(r, q, k)] = std::bit_cast<std::uint32_t>(std::uint32_t(k) < rank ? basis[k][q] : 0.0f);
            // The rank replaces the 0xffffffff that marks an empty record. Vectors beyond the rank
            // were written as zero.
            level.nc_cache[80 * r] = rank;
        }
    }
    if (rank < 3) return 2;
    const Field4 pv = unpack(level.previous[i]);
    Populations27 d{};
    // Five percent of the gap to the equilibrium of the previous field, divided by the root of the
    // weight so that it is in the same scaling as the basis.
    for (int q = 1; q < 27; ++q)
        if ((s.links >> q) & 1u) d[q] = 0.05f * (eq_population(q, pv.rho, pv.u) - s.f[q]) / std::sqrt(d3q27_weight(q));
    // Removes the parts along the three basis vectors, which are exactly the changes in mass and
    // tangential momentum. Two passes keep the rounding error under the tolerance tested below.
    for (int pass = 0; pass < 2; ++pass) {
        std::array<float, 3> cf{};
        for (int k = 0; k < 3; ++k)
            for (int q = 1; q < 27; ++q)
                if ((s.links >> q) & 1u) cf[k] += d[q] * basis[k][q];
        for (int k = 0; k < 3; ++k)
            for (int q = 1; q < 27; ++q)
                if ((s.links >> q) & 1u) d[q] -= cf[k] * basis[k][q];
    }
    Vec3f residue{};
    float total = 0.0f;
    float sc = 1.0f;
    for (int q = 1; q < 27; ++q) {
        if (((s.links >> q) & 1u) == 0) continue;
        d[q] *= std::sqrt(d3q27_weight(q));
        const Vec3f e = dir_f(q);
        add_to(residue, {1.0f, dot3(e, t), dot3(e, b)}, d[q]);
        total += std::fabs(d[q]);
        // Limits the step so that no population turns negative: f = 0.01 with d = -0.02 gives a
        // factor of 0.495 and leaves one percent of f.
        if (d[q] < 0.0f) sc = std::min(sc, 0.99f * std::max(s.f[q], 0.0f) / -d[q]);
    }
    const float tol = 1e-9f + 2e-6f * total;
    for (int k = 0; k < 3; ++k)
        if (std::fabs(residue[k]) > tol) return 3;
    // Written as a negated comparison so that NaN is rejected as well; a NaN residue would pass
    // the test above.
    if (!(total < 1e20f)) return 3;
    const float weight = precise_nc_edge_weight(level.params, sw.sharp, sharp);
    for (int q = 1; q < 27; ++q)
        if ((s.links >> q) & 1u) add_population(s, q, sc * d[q] * weight);
    return 1;
}

// Copies the stored post-collision populations of the listed wall cells into their records, which
// far-wall links read. Fluid and solid entries have no record and are skipped.
void precise_snap_wall(WallStepLevel& level, int parity) {
    const std::uint32_t start = list_start(level);
    const std::uint32_t count = level.links[start];
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint32_t i = level.links[start + 1 + k];
        if (i >= level.mask.size() || level.mask[i] < 2) continue;
        const Cell3 c = level.cell(i);
        for (int q = 0; q < 27; ++q) level.posts[(level.mask[i] - 2) * 27 + std::uint32_t(q)] = level.pops().own_post(parity, q, c);
    }
}

void precise_snap_floor(WallStepLevel& level, int parity) {
    if (!slip_floor(level.params)) return;
    const Cell3 n = level.dims();
    for (int z = 0; z < n[2]; ++z) {
        for (int x = 0; x < n[0]; ++x) {
            // precise_floor_pull does not read the record of a solid column, so it can stay stale.
            if (level.solid({x, 0, z})) continue;
            const std::uint32_t column = std::uint32_t(x + n[0] * z);
            const std::uint32_t record = floor_record(level, column);
            if (level.base_storage) {
                // The base variant snapshots every direction of a column.
                for (int q = 0; q < 27; ++q) level.posts[record + std::uint32_t(q)] = level.pops().own_post(parity, q, {x, 0, z});
            } else {
                for (const int q : kDownward) level.posts[record + std::uint32_t(q)] = level.pops().own_post(parity, q, {x, 0, z});
            }
        }
    }
}

// The list order does not affect the velocity gradients, since step_cell reads them from previous
// and writes field. Indices beyond the mask are skipped.
void precise_wall_step(WallStepLevel& level, const WallStepSwitches& sw) {
    const std::uint32_t start = list_start(level);
    const std::uint32_t count = level.links[start];
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint32_t i = level.links[start + 1 + k];
        if (i < level.mask.size()) step_cell(level, sw, i);
    }
}

}  // namespace kestrum
