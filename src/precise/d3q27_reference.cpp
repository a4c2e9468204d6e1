/*
 * Does the lattice Boltzmann arithmetic of a single cell: weights, the 16-bit population code,
 * equilibria, moment transforms and collisions. The cumulant and raw-moment collisions reorder the
 * populations into a 3 × 3 × 3 array, transform it axis by axis, replace the moments and transform
 * back. The HRR collision instead builds its result from density, velocity, stress and gradient.
 * No state is kept between calls. The collisions divide by tau, and the cumulant ones also by rho,
 * so neither may be zero there.
 */
#include "precise/d3q27_reference.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/binary16.hpp"
#include "core/lattice_directions.hpp"

namespace kestrum {
namespace {

constexpr float kCodeScale = 32768.0f;
// The largest finite binary16 value; after scaling it allows a deviation of about ±1.999 from the
// weight.
constexpr float kCodeLimit = 65504.0f;

const std::array<int, 3>& dir(int q) { return D3q27Directions[static_cast<std::size_t>(q)]; }

// Moment-array entries of the second, third, fourth, fifth and sixth orders.
enum Entry : int {
    // An entry is 9a + 3b + c for the powers a, b and c of x, y and z, so XYY is 9 + 6 = 15. The
    // same index addresses a population before a transform and a moment after it.
    kXX = 18, kYY = 6, kZZ = 2, kXY = 12, kXZ = 10, kYZ = 4,
    kXYY = 15, kXZZ = 11, kXXY = 21, kYZZ = 5, kXXZ = 19, kYYZ = 7, kXYZ = 13,
    kXXYY = 24, kXXZZ = 20, kYYZZ = 8, kXXYZ = 22, kXYYZ = 16, kXYZZ = 14,
    kXYYZZ = 17, kXXYZZ = 23, kXXYYZ = 25, kXXYYZZ = 26,
};

// Applies `map` to the nine three-entry lines of the array along one axis (0 x, 1 y, 2 z).
template <class Map>
void sweep(Populations27& m, int axis, Map&& map) {
    // The map gets references and rewrites a line in place. Lines along one axis share no entry,
    // so their order does not matter.
    const int stride = axis == 0 ? 9 : axis == 1 ? 3 : 1;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const int start = axis == 0 ? 3 * i + j : axis == 1 ? 9 * i + j : 9 * i + 3 * j;
            map(m[start], m[start + stride], m[start + 2 * stride]);
        }
    }
}

Populations27 to_lattice(const Populations27& f) {
    Populations27 m{};
    for (int q = 0; q < 27; ++q) m[d3q27_lattice_index(q)] = f[q];
    return m;
}

Populations27 from_lattice(const Populations27& m) {
    Populations27 f{};
    for (int q = 0; q < 27; ++q) f[q] = m[d3q27_lattice_index(q)];
    return f;
}

struct SecondOrder {
    float xx, yy, zz, xy, xz, yz;
};

// The trace set to ρ, the deviatoric parts relaxed with ω1 = 1/τ.
SecondOrder relaxed_second_order(const Populations27& k, float rho, float tau) {
    const float omega1 = 1.0f / tau;
    const float r = 1.0f - omega1;
    const float dxy = r * (k[kXX] - k[kYY]);
    const float dxz = r * (k[kXX] - k[kZZ]);
    // This makes xx + yy + zz equal ρ: with ρ = 1, dxy = 0.03 and dxz = 0, xx and zz are 0.34333
    // and yy is 0.31333.
    const float axx = (rho + dxy + dxz) / 3.0f;
    return {axx, axx - dxy, axx - dxz, r * k[kXY], r * k[kXZ], r * k[kYZ]};
}

struct ThirdOrder {
    float xyy = 0, xzz = 0, xxy = 0, yzz = 0, xxz = 0, yyz = 0, xyz = 0;
};

// Post-collision central moments from the relaxed second order (C = a/ρ) and the third-order
// cumulants; higher cumulants are zero.
Populations27 post_collision_moments(float rho, const SecondOrder& a, const ThirdOrder& c3) {
    const float cxx = a.xx / rho, cyy = a.yy / rho, czz = a.zz / rho;
    const float cxy = a.xy / rho, cxz = a.xz / rho, cyz = a.yz / rho;
    // Entries 9, 3 and 1 stay zero: first-order central moments vanish about u, and cm_backward
    // then gives back the momentum ρu.
    Populations27 m{};
    m[0] = rho;
    m[kXX] = a.xx;
    m[kYY] = a.yy;
    m[kZZ] = a.zz;
    m[kXY] = a.xy;
    m[kXZ] = a.xz;
    m[kYZ] = a.yz;
    m[kXYY] = rho * c3.xyy;
    m[kXZZ] = rho * c3.xzz;
    m[kXXY] = rho * c3.xxy;
    m[kYZZ] = rho * c3.yzz;
    m[kXXZ] = rho * c3.xxz;
    m[kYYZ] = rho * c3.yyz;
    m[kXYZ] = rho * c3.xyz;
    m[kYYZZ] = rho * (czz * cyy + 2.0f * cyz * cyz);
    m[kXYZZ] = rho * (czz * cxy + 2.0f * cyz * cxz);
    m[kXYYZ] = rho * (2.0f * cyz * cxy + cyy * cxz);
    m[kXXZZ] = rho * (czz * cxx + 2.0f * cxz * cxz);
    m[kXXYZ] = rho * (cyz * cxx + 2.0f * cxz * cxy);
    m[kXXYY] = rho * (cyy * cxx + 2.0f * cxy * cxy);
    m[kXYYZZ] = rho * (czz * c3.xyy + 4.0f * cyz * c3.xyz + 2.0f * c3.yzz * cxy + cyy * c3.xzz + 2.0f * c3.yyz * cxz);
    m[kXXYZZ] = rho * (czz * c3.xxy + 2.0f * cyz * c3.xxz + c3.yzz * cxx + 4.0f * cxz * c3.xyz + 2.0f * c3.xzz * cxy);
    m[kXXYYZ] = rho * (2.0f * cyz * c3.xxy + cyy * c3.xxz + c3.yyz * cxx + 2.0f * cxz * c3.xyy + 4.0f * cxy * c3.xyz);
    m[kXXYYZZ] = rho * (czz * cyy * cxx + 2.0f * czz * cxy * cxy + 2.0f * cyz * cyz * cxx + 8.0f * cyz * cxz * cxy +
                        2.0f * c3.yzz * c3.xxy + 2.0f * cyy * cxz * cxz + 2.0f * c3.yyz * c3.xxz +
                        2.0f * c3.xzz * c3.xyy + 4.0f * c3.xyz * c3.xyz);
    return m;
}

// P(v, k): 0 below 0, then 1, v, v².
float upw(float v, int k) { return k < 0 ? 0.0f : k == 0 ? 1.0f : k == 1 ? v : v * v; }

}  // namespace

// Directions are grouped as rest, 6 faces, 12 edges and 8 corners; the weights add up to 1.
float d3q27_weight(int q) {
    if (q == 0) return static_cast<float>(8.0 / 27.0);
    if (q <= 6) return static_cast<float>(2.0 / 27.0);
    if (q <= 18) return static_cast<float>(1.0 / 54.0);
    return static_cast<float>(1.0 / 216.0);
}

int d3q27_lattice_index(int q) { return 9 * (dir(q)[0] + 1) + 3 * (dir(q)[1] + 1) + (dir(q)[2] + 1); }

float ab_round16(float value) {
    // Binary16 is subnormal here and has a fixed spacing, so the value is scaled to an integer,
    // rounded and scaled back. nearbyint sends ties to even in the default rounding mode.
    if (std::fabs(value) < 0x1p-14f) return std::nearbyint(value * 0x1p24f) * 0x1p-24f;
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    // Rounds by a carry out of the 13 bits that are dropped. For an exact half, 0x1000, an even
    // last kept bit gives 0x1fff and no carry, while an odd one gives 0x2000 and carries up to the
    // even neighbour.
    return std::bit_cast<float>((bits + 0xfffu + ((bits >> 13) & 1u)) & ~0x1fffu);
}

float ab_encode(int q, float f) {
    // Clamping comes first because ab_round16 needs a value within the binary16 range.
    return ab_round16(std::clamp((f - d3q27_weight(q)) * kCodeScale, -kCodeLimit, kCodeLimit));
}

std::uint16_t ab_bits(int q, float f) { return float_to_half_bits(ab_encode(q, f)); }

float ab_decode(int q, std::uint16_t bits) { return half_bits_to_float(bits) / kCodeScale + d3q27_weight(q); }

float eq_population(int q, float rho, const Vec3f& u) {
    const float eu = float(dir(q)[0]) * u[0] + float(dir(q)[1]) * u[1] + float(dir(q)[2]) * u[2];
    const float uu = u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
    return d3q27_weight(q) * rho * (1.0f + 3.0f * eu + 4.5f * eu * eu - 1.5f * uu);
}

float feq_product(int q, float rho, const Vec3f& u) {
    // Over e = −1, 0, 1 the factor sums to 1, with mean v and second moment 1/3 + v². At v = 0 its
    // values are 2/3 and 1/6, so a face direction gets 2/3 · 2/3 · 1/6 = 2/27, its weight.
    const auto axis = [](int e, float v) {
        if (e == 0) return 2.0f / 3.0f - v * v;
        return (1.0f / 3.0f + v * v + float(e) * v) / 2.0f;
    };
    return rho * axis(dir(q)[0], u[0]) * axis(dir(q)[1], u[1]) * axis(dir(q)[2], u[2]);
}

StressMoments pi_neq_raw(const Populations27& f, float rho, const Vec3f& u) {
    StressMoments s;
    constexpr std::array<std::array<int, 2>, 3> kPairs{{{0, 1}, {0, 2}, {1, 2}}};
    for (int a = 0; a < 3; ++a) {
        float sum = 0.0f;
        for (int q = 0; q < 27; ++q) sum += f[q] * float(dir(q)[a] * dir(q)[a]);
        // Subtracts the second moment of feq_product, so a cell at that equilibrium gives zero up
        // to rounding. The trace is not removed.
        s.diag[a] = sum - rho * u[a] * u[a] - rho / 3.0f;
    }
    for (int p = 0; p < 3; ++p) {
        const auto [a, b] = kPairs[p];
        float sum = 0.0f;
        for (int q = 0; q < 27; ++q) sum += f[q] * float(dir(q)[a] * dir(q)[b]);
        s.cross[p] = sum - rho * u[a] * u[b];
    }
    return s;
}

void cm_forward(Populations27& m, const Vec3f& u) {
    for (const int axis : {2, 1, 0}) {
        const float v = u[axis];
        sweep(m, axis, [v](float& lo, float& mid, float& hi) {
            // lo, mid and hi are the values at e = −1, 0 and 1. They become the sums of f, (e − v)
            // f and (e − v)² f, the last one expanded into hi + lo, d and m0.
            const float m0 = lo + mid + hi;
            const float d = hi - lo;
            const float m1 = d - v * m0;
            const float m2 = (hi + lo) - 2.0f * v * d + v * v * m0;
            lo = m0;
            mid = m1;
            hi = m2;
        });
    }
}

void cm_backward(Populations27& m, const Vec3f& u) {
    for (const int axis : {0, 1, 2}) {
        const float v = u[axis];
        sweep(m, axis, [v](float& m0, float& m1, float& m2) {
            // Solves the three sums of cm_forward for the populations. m2 + 2v m1 + v² m0 is the
            // raw second moment, the content of the two outer entries, so m0 minus it is what sits
            // at e = 0.
            const float f0 = m0 * (1.0f - v * v) - 2.0f * v * m1 - m2;
            const float fm = (m0 * (v * v - v) + m1 * (2.0f * v - 1.0f) + m2) / 2.0f;
            const float fp = (m0 * (v * v + v) + m1 * (2.0f * v + 1.0f) + m2) / 2.0f;
            m0 = fm;
            m1 = f0;
            m2 = fp;
        });
    }
}

ThirdOrderRates cumulant_rates(float omega1) {
    // Staying below 2 keeps the factor w − 2, which the three rates share, from reaching zero. At
    // ω1 = 1 the rates are 1.6, 1.6 and about 1.45.
    const float w = std::clamp(omega1, 0.05f, 1.999f);
    const float w2 = 1.0f;
    const auto rate = [](float value) { return std::clamp(value, 0.0f, 1.95f); };
    const float w3 = 8.0f * (w - 2.0f) * (w2 * (3.0f * w - 1.0f) - 5.0f * w) /
                     (8.0f * (5.0f - 2.0f * w) * w + w2 * (8.0f + w * (9.0f * w - 26.0f)));
    const float w4 = 8.0f * (w - 2.0f) * (w + w2 * (3.0f * w - 7.0f)) / (w2 * (56.0f - 42.0f * w + 9.0f * w * w) - 8.0f * w);
    const float w5 = 24.0f * (w - 2.0f) * (4.0f * w * w + w * w2 * (18.0f - 13.0f * w) + w2 * w2 * (2.0f + w * (6.0f * w - 11.0f))) /
                     (16.0f * w * w * (w - 6.0f) - 2.0f * w * w2 * (216.0f + 5.0f * w * (9.0f * w - 46.0f)) +
                      w2 * w2 * (w * (3.0f * w - 10.0f) * (15.0f * w - 28.0f) - 48.0f));
    return {rate(w3), rate(w4), rate(w5)};
}

float limited_relax(float x, float omega, float rho) {
    const float lambda = 0.1f * rho;
    const float ax = std::fabs(x);
    // The effective rate moves from ω to 1 and is halfway there at |x| = 0.1 ρ: ω = 1.6, ρ = 1 and
    // x = 0.1 give rate 1.3 and a result of −0.03. A positive ρ avoids 0 / 0 at x = 0.
    return (1.0f - (omega + (1.0f - omega) * ax / (lambda + ax))) * x;
}

Populations27 collide_cumulant_full(const Populations27& f, float rho, const Vec3f& u, float tau, bool keep_third) {
    Populations27 k = to_lattice(f);
    cm_forward(k, u);
    const SecondOrder a = relaxed_second_order(k, rho, tau);
    ThirdOrder c3;
    if (keep_third) {
        const ThirdOrderRates w = cumulant_rates(1.0f / tau);
        // Paired third-order moments are relaxed as a sum and a difference with separate rates,
        // then recovered as (s + d) / 2 and (s − d) / 2. The division by ρ below matches
        // post_collision_moments, which multiplies by it.
        const float s1 = limited_relax(k[kXYY] + k[kXZZ], w.w3, rho), d1 = limited_relax(k[kXYY] - k[kXZZ], w.w4, rho);
        const float s2 = limited_relax(k[kXXY] + k[kYZZ], w.w3, rho), d2 = limited_relax(k[kXXY] - k[kYZZ], w.w4, rho);
        const float s3 = limited_relax(k[kXXZ] + k[kYYZ], w.w3, rho), d3 = limited_relax(k[kXXZ] - k[kYYZ], w.w4, rho);
        const float c = limited_relax(k[kXYZ], w.w5, rho);
        c3 = {(s1 + d1) / (2.0f * rho), (s1 - d1) / (2.0f * rho), (s2 + d2) / (2.0f * rho), (s2 - d2) / (2.0f * rho),
              (s3 + d3) / (2.0f * rho), (s3 - d3) / (2.0f * rho), c / rho};
    }
    Populations27 m = post_collision_moments(rho, a, c3);
    cm_backward(m, u);
    return from_lattice(m);
}

// Takes the same steps as collide_cumulant_full with keep_third false.
Populations27 collide_cumulant_reduced(const Populations27& f, float rho, const Vec3f& u, float tau) {
    Populations27 k = to_lattice(f);
    cm_forward(k, u);
    Populations27 m = post_collision_moments(rho, relaxed_second_order(k, rho, tau), ThirdOrder{});
    cm_backward(m, u);
    return from_lattice(m);
}

Populations27 collide_hrr(const Populations27& f, float rho, const Vec3f& u, float tau, const HrrInputs& in) {
    (void)f;
    const float sigma = in.sigma;
    const Gradient3& g = in.gradient;
    // The gradient part of the stress is −2/3 ρτ times the symmetric velocity gradient. With sigma
    // = 1 its factor is zero and the supplied stress stands alone; with sigma = 0 the gradient
    // does.
    const float k = -(2.0f / 3.0f) * rho * tau * (1.0f - sigma);
    std::array<float, 3> diag{};
    for (int a = 0; a < 3; ++a) diag[a] = sigma * in.stress.diag[a] + k * g[a][a];
    const float xy = sigma * in.stress.cross[0] + k * (g[0][1] + g[1][0]) / 2.0f;
    const float xz = sigma * in.stress.cross[1] + k * (g[0][2] + g[2][0]) / 2.0f;
    const float yz = sigma * in.stress.cross[2] + k * (g[1][2] + g[2][1]) / 2.0f;
    const float r = 1.0f - 1.0f / tau;
    const float t = (diag[0] + diag[1] + diag[2]) / 3.0f;
    // With bulk_to_equilibrium the trace is dropped; otherwise it relaxes at the same rate as the
    // deviatoric part.
    const float rb = in.bulk_to_equilibrium ? 0.0f : r;
    std::array<float, 3> A{};
    for (int a = 0; a < 3; ++a) A[a] = r * (diag[a] - t) + rb * t;
    const float Axy = r * xy, Axz = r * xz, Ayz = r * yz;
    constexpr std::array<float, 3> kN{1.0f, 3.0f, 4.5f};
    Populations27 h{};
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            for (int c = 0; c < 3; ++c) {
                // Entry (a, b, c) is a Hermite coefficient, its higher orders built from the
                // second-order stress and powers of u: (2, 1, 0) gives A[0] u_y + 2 Axy u_x.
                // Orders 0 and 1 come out zero, so this part adds no mass or momentum.
                float H = 0.0f;
                if (a == 2) H += A[0] * upw(u[0], a - 2) * upw(u[1], b) * upw(u[2], c);
                if (b == 2) H += A[1] * upw(u[0], a) * upw(u[1], b - 2) * upw(u[2], c);
                if (c == 2) H += A[2] * upw(u[0], a) * upw(u[1], b) * upw(u[2], c - 2);
                H += float(a * b) * Axy * upw(u[0], a - 1) * upw(u[1], b - 1) * upw(u[2], c);
                H += float(a * c) * Axz * upw(u[0], a - 1) * upw(u[1], b) * upw(u[2], c - 1);
                H += float(b * c) * Ayz * upw(u[0], a) * upw(u[1], b - 1) * upw(u[2], c - 1);
                h[9 * a + 3 * b + c] = H * kN[a] * kN[b] * kN[c];
            }
        }
    }
    for (const int axis : {0, 1, 2}) {
        sweep(h, axis, [](float& g0, float& g1, float& g2) {
            // Evaluates the Hermite polynomials 1, e and e² − 1/3 at e = −1, 0 and 1, hence the
            // factors 2/3 and −1/3.
            const float lo = g0 - g1 + 2.0f / 3.0f * g2;
            const float mid = g0 - 1.0f / 3.0f * g2;
            const float hi = g0 + g1 + 2.0f / 3.0f * g2;
            g0 = lo;
            g1 = mid;
            g2 = hi;
        });
    }
    Populations27 out{};
    for (int q = 0; q < 27; ++q) out[q] = feq_product(q, rho, u) + d3q27_weight(q) * h[d3q27_lattice_index(q)];
    return out;
}

Populations27 collide_mrt(const Populations27& f, float rho, const Vec3f& u, float tau) {
    Populations27 m = to_lattice(f);
    for (const int axis : {0, 1, 2}) {
        sweep(m, axis, [](float& lo, float& mid, float& hi) {
            const float sum = lo + mid + hi;
            const float odd = hi - lo;
            const float even = hi + lo;
            lo = sum;
            mid = odd;
            hi = even;
        });
    }
    const auto moment = [](int order, float v) { return order == 0 ? 1.0f : order == 1 ? v : 1.0f / 3.0f + v * v; };
    Populations27 post{};
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            for (int c = 0; c < 3; ++c) post[9 * a + 3 * b + c] = rho * moment(a, u[0]) * moment(b, u[1]) * moment(c, u[2]);
        }
    }
    const float r = 1.0f - 1.0f / tau;
    const std::array<int, 3> diagonal{kXX, kYY, kZZ};
    std::array<float, 3> n{};
    for (int a = 0; a < 3; ++a) n[a] = m[diagonal[a]] - post[diagonal[a]];
    const float t = (n[0] + n[1] + n[2]) / 3.0f;
    // The parts n − t add up to zero, so the trace stays at its equilibrium value while the
    // deviatoric part keeps the share r.
    for (int a = 0; a < 3; ++a) post[diagonal[a]] = post[diagonal[a]] + r * (n[a] - t);
    for (const int e : {kXY, kXZ, kYZ}) post[e] = post[e] + r * (m[e] - post[e]);
    // Mass and momentum are copied from the incoming populations, so they are conserved even when
    // the rho and u passed in differ from the sums over f.
    for (const int e : {0, 9, 3, 1}) post[e] = m[e];
    for (const int axis : {0, 1, 2}) {
        sweep(post, axis, [](float& m0, float& m1, float& m2) {
            // m2 is the sum of the two outer populations and m1 their difference, so m0 − m2
            // leaves the middle one.
            const float lo = (m2 - m1) / 2.0f;
            const float mid = m0 - m2;
            const float hi = (m2 + m1) / 2.0f;
            m0 = lo;
            m1 = mid;
            m2 = hi;
        });
    }
    return from_lattice(post);
}

}  // namespace kestrum
