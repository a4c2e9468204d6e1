/*
 * Computes two lattice Boltzmann collisions for a single D3Q19 cell on the CPU. Both check their
 * input, take moments, subtract the equilibrium part to get the stress, and raise the relaxation
 * time τ with the stress norm. They then rebuild the populations as equilibrium plus a relaxed
 * stress term, so the rest of the incoming non-equilibrium part is discarded. The result carries τ
 * in slot 19, after the populations.
 */
#include "lbm/cpu_collision.hpp"

#include <algorithm>
#include <cmath>

namespace kestrum {

namespace {

// The squared lattice sound speed, which makes ρ/3 the equilibrium pressure on the diagonal.
constexpr float kThird = 1.0f / 3.0f;

// Non-equilibrium second moments split into the diagonal and the cross parts.
struct Stress {
    Vec3f diag{};
    Vec3f cross{};  // xy, xz, yz
};

float dot(const Vec3f& a, const Vec3f& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

bool all_finite(const auto& values) {
    return std::ranges::all_of(values, [](float v) { return std::isfinite(v); });
}

// Off-diagonal moments less their equilibrium part ρuᵢuⱼ. The order must match cross_terms,
// because the two are multiplied by position.
Vec3f cross_moments(const D3q19Moments& m) {
    const float rho = m.density;
    const Vec3f& u = m.velocity;
    return {m.pxy - rho * u[0] * u[1], m.pxz - rho * u[0] * u[2], m.pyz - rho * u[1] * u[2]};
}

// Stress norm N = √(2 (diag·diag + 2 cross·cross)) / ρ behind the Smagorinsky τ.
float stress_norm(const Stress& s, float rho) {
    // The symmetric tensor holds each cross part twice, hence the inner 2. For ρ = 1, diag {0.01,
    // 0, -0.01} and no cross part, N = √0.0004 = 0.02.
    return std::sqrt(2.0f * (dot(s.diag, s.diag) + 2.0f * dot(s.cross, s.cross))) / rho;
}

// Removes the mean so that only shear is left: {0.03, 0, 0} becomes {0.02, -0.01, -0.01}.
Vec3f traceless(const Vec3f& diag) {
    const float mean = (diag[0] + diag[1] + diag[2]) / 3.0f;
    return {diag[0] - mean, diag[1] - mean, diag[2] - mean};
}

Vec3f direction_vector(std::size_t q) {
    const auto& c = D3q19Directions::vectors[q];
    return {static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2])};
}

Vec3f cross_terms(const Vec3f& v) { return {v[0] * v[1], v[0] * v[2], v[1] * v[2]}; }

// Mixes 85% of the measured stress with 15% of the stress -ρτ/3 (g + gᵀ) implied by the velocity
// gradient. With ρ = 1, τ = 0.6 and g[0][0] = 0.01, k is -0.2 and the x diagonal gains 0.15 · 2 ·
// -0.2 · 0.01 = -0.0006.
void blend_gradient(Stress& s, const VelocityGradient& g, float rho, float tau) {
    const float k = -rho * tau / 3.0f;
    for (int a = 0; a < 3; ++a) s.diag[a] = 0.85f * s.diag[a] + 0.15f * 2.0f * k * g[a][a];
    s.cross[0] = 0.85f * s.cross[0] + 0.15f * k * (g[1][0] + g[0][1]);
    s.cross[1] = 0.85f * s.cross[1] + 0.15f * k * (g[2][0] + g[0][2]);
    s.cross[2] = 0.85f * s.cross[2] + 0.15f * k * (g[2][1] + g[1][2]);
}

struct ThirdOrder {
    Vec3f plus{};
    Vec3f minus{};
};

// Builds the third-order moments after collision: the ρuuu part is kept whole and the stress part
// is scaled by r. Per axis, `first` holds zzx, xxy, yyz and `second` holds yyx, zzy, xxz, the same
// pairing as zxy and yzx in cpu_mid_s5e_collide; changing one side alone would mix up axes.
ThirdOrder third_order_terms(const D3q19Moments& m, const Vec3f& shear, const Vec3f& cross,
                             float r) {
    const float rho = m.density;
    const float ux = m.velocity[0], uy = m.velocity[1], uz = m.velocity[2];
    const float cxy = cross[0], cxz = cross[1], cyz = cross[2];
    const Vec3f first{rho * uz * uz * ux + r * (2.0f * uz * cxz + ux * shear[2]),
                      rho * ux * ux * uy + r * (2.0f * ux * cxy + uy * shear[0]),
                      rho * uy * uy * uz + r * (2.0f * uy * cyz + uz * shear[1])};
    const Vec3f second{rho * uy * uy * ux + r * (2.0f * uy * cxy + ux * shear[1]),
                       rho * uz * uz * uy + r * (2.0f * uz * cyz + uy * shear[2]),
                       rho * ux * ux * uz + r * (2.0f * ux * cxz + uz * shear[0])};
    ThirdOrder t;
    for (int a = 0; a < 3; ++a) {
        t.plus[a] = 13.5f * (first[a] + second[a]);
        t.minus[a] = 4.5f * (first[a] - second[a]);
    }
    return t;
}

}  // namespace

std::expected<CollisionPost, std::string> cpu_fast_r2_collide(
    const D3q19Populations& f, float tau0, const std::optional<VelocityGradient>& gradient) {
    constexpr const char* kInvalid = "Invalid Fast R2 populations, molecular tau or gradient";
    // Viscosity is (τ - 0.5) / 3 in lattice units, so τ must stay above 0.5.
    if (!(std::isfinite(tau0) && tau0 > 0.5f) || !all_finite(f)) return std::unexpected(kInvalid);
    if (gradient && !std::ranges::all_of(*gradient, [](const Vec3f& row) { return all_finite(row); }))
        return std::unexpected(kInvalid);
    auto moments = d3q19_moments(f);
    if (!moments) return std::unexpected(moments.error());
    const D3q19Moments& m = *moments;
    const float rho = m.density;
    const Vec3f& u = m.velocity;
    Stress s;
    s.diag = {m.pxx - rho * (u[0] * u[0] + kThird), m.pyy - rho * (u[1] * u[1] + kThird),
              m.pzz - rho * (u[2] * u[2] + kThird)};
    s.cross = cross_moments(m);
    const float n = stress_norm(s, rho);
    // The root of a quadratic in τ, which gives tau0 when the stress is zero and more otherwise.
    // With tau0 = 0.6 and N = 0.02 it is 0.5 · (0.6 + √0.371664) ≈ 0.6048. The gradient is blended
    // in afterwards, so it does not affect τ.
    const float tau = 0.5f * (tau0 + std::sqrt(0.5832001f * n + tau0 * tau0));
    if (gradient) blend_gradient(s, *gradient, rho, tau);
    const Vec3f shear = traceless(s.diag);
    // Below τ = 1 this is negative and the stress changes sign: τ = 0.6 gives about -3. At τ = 1
    // the stress term vanishes.
    const float relax = 4.5f * (1.0f - 1.0f / tau);
    const auto feq = d3q19_equilibrium(rho, u);
    CollisionPost post{};
    for (std::size_t q = 0; q < D3q19Directions::count; ++q) {
        const Vec3f e = direction_vector(q);
        const Vec3f sq{e[0] * e[0] - kThird, e[1] * e[1] - kThird, e[2] * e[2] - kThird};
        post[q] = feq[q] + relax * D3q19Directions::weights[q] *
                               (dot(sq, shear) + 2.0f * dot(cross_terms(e), s.cross));
    }
    post[19] = tau;
    // Finite input can still overflow on the way; the check covers τ in slot 19 too.
    if (!all_finite(post)) return std::unexpected("Fast R2 collision overflowed");
    return post;
}

std::expected<CollisionPost, std::string> cpu_mid_s5e_collide(const D3q19Populations& f,
                                                              float tau0, float face_scale,
                                                              bool eddy, float eddy_nu,
                                                              bool third_order) {
    // A NaN face_scale fails both range comparisons and is rejected. eddy_nu is checked only when
    // eddy is on.
    const bool settings_ok = std::isfinite(tau0) && tau0 > 0.5f && face_scale >= 1.0f &&
                             face_scale <= 2.0f && (!eddy || std::isfinite(eddy_nu));
    if (!settings_ok || !all_finite(f))
        return std::unexpected("Invalid Mid s5e populations or collision settings");
    auto moments = d3q19_moments(f);
    if (!moments) return std::unexpected(moments.error());
    const D3q19Moments& m = *moments;
    const float rho = m.density;
    const Vec3f& u = m.velocity;
    Stress s;
    s.diag = {(m.pxx - rho * u[0] * u[0]) - rho / 3.0f, (m.pyy - rho * u[1] * u[1]) - rho / 3.0f,
              (m.pzz - rho * u[2] * u[2]) - rho / 3.0f};
    s.cross = cross_moments(m);
    const float n = stress_norm(s, rho);
    const float cs = 0.18f * face_scale;
    float tau = 0.5f * (tau0 + std::sqrt(18.0f * (cs * cs) * n + tau0 * tau0));
    if (eddy) {
        // The eddy viscosity sets a lower limit and is not added to the stress-based τ: tau0 = 0.6
        // and eddy_nu = 0.01 give 0.63, used only if larger.
        const float floor_tau = tau0 + 3.0f * eddy_nu;
        if (floor_tau > tau) tau = floor_tau;  // a NaN floor keeps τ
    }
    const Vec3f shear = traceless(s.diag);
    const float r = 1.0f - 1.0f / tau;
    const ThirdOrder t = third_order ? third_order_terms(m, shear, s.cross, r) : ThirdOrder{};
    const auto feq = d3q19_equilibrium(rho, u);
    constexpr float kTwoThirds = 2.0f / 3.0f;
    CollisionPost post{};
    for (std::size_t q = 0; q < D3q19Directions::count; ++q) {
        const Vec3f e = direction_vector(q);
        // No 1/3 is subtracted here as in cpu_fast_r2_collide: shear has zero trace, so a constant
        // shift cancels in the dot product, apart from rounding.
        const Vec3f sq{e[0] * e[0], e[1] * e[1], e[2] * e[2]};
        const Vec3f zxy{sq[2], sq[0], sq[1]};
        const Vec3f yzx{sq[1], sq[2], sq[0]};
        // The 2/3 is 1/3 for each of the two squares and keeps the third-order terms from changing
        // momentum; in odd_minus the two cancel. For e = (1, 1, 0), the x parts are 1/3 and -1.
        const Vec3f odd_plus{e[0] * (zxy[0] + yzx[0] - kTwoThirds),
                             e[1] * (zxy[1] + yzx[1] - kTwoThirds),
                             e[2] * (zxy[2] + yzx[2] - kTwoThirds)};
        const Vec3f odd_minus{e[0] * (zxy[0] - yzx[0]), e[1] * (zxy[1] - yzx[1]),
                              e[2] * (zxy[2] - yzx[2])};
        const float second = 4.5f * r * (dot(sq, shear) + 2.0f * dot(cross_terms(e), s.cross));
        post[q] = feq[q] + D3q19Directions::weights[q] *
                               (second + dot(odd_plus, t.plus) + dot(odd_minus, t.minus));
    }
    post[19] = tau;
    if (!all_finite(post)) return std::unexpected("Mid s5e collision overflowed");
    return post;
}

}  // namespace kestrum
