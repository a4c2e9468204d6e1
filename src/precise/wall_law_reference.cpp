/*
 * Relates the speed at a height above the wall to the friction velocity, with and without a
 * pressure gradient. The laws give speed from friction velocity, so the solvers invert them by
 * bisection, starting from the plain-law result of precise_utau where pressure only shifts it. The
 * boundary-layer step instead advances a stored profile through an implicit tridiagonal solve.
 * Only that step changes its caller's data; the rest is pure arithmetic.
 */
#include "precise/wall_law_reference.hpp"

#include <algorithm>
#include <cmath>

#include "precise/wall_step_reference.hpp"

namespace kestrum {
namespace {

float cbrt_pos(float x) { return x <= 0.0f ? 0.0f : std::pow(x, 1.0f / 3.0f); }
float pow15(float x) { return x * std::sqrt(x); }
float sign_of(float x) { return x > 0.0f ? 1.0f : x < 0.0f ? -1.0f : 0.0f; }

}  // namespace

float spalding_residual(float up, float yp) {
    // Without the cap the exponential would overflow a 32-bit float near 88. At 30 the residual is
    // already about 1e12, so its sign still steers the bisection.
    const float k = std::min(0.41f * up, 30.0f);
    return up + 0.11787f * (std::exp(k) - 1.0f - k - k * k / 2.0f - k * k * k / 6.0f) - yp;
}

float precise_spald_up(float yp) {
    // The series remainder is never negative for up ≥ 0, so the root cannot exceed yp and the
    // bracket holds it.
    float lo = 0.0f, hi = std::max(yp, 1.0f);
    for (int k = 0; k < 30; ++k) {
        const float m = (lo + hi) * 0.5f;
        if (spalding_residual(m, yp) > 0.0f) hi = m;
        else lo = m;
    }
    return (lo + hi) * 0.5f;
}

float precise_wl_up_eq(float yp, bool spalding) {
    if (spalding) return precise_spald_up(yp);
    if (yp < 11.0f) return yp;
    // At yp = 11 this gives about 11.05, so the two branches nearly meet.
    return 2.439f * std::log(yp) + 5.2f;
}

float precise_wl_u3(float t, float y, float k, float nu, bool spalding) {
    // As k goes to 0, q goes to 1 and the added term vanishes, leaving the plain law. t must be
    // positive.
    const float q = std::sqrt(1.0f + k / (t * t));
    return t * (precise_wl_up_eq(y * t / nu, spalding) + 4.878f * (q - 1.0f - std::log((q + 1.0f) * 0.5f)));
}

float precise_wl_tau3(float s, float y, float dp, float nu, bool spalding) {
    const float t0 = precise_utau(s, y, nu, spalding);
    if (!(dp > 0.0f)) return t0;
    const float k = y * dp;
    // As t falls to zero the law still yields 4.878 * sqrt(k), so a lower speed has no solution.
    // With k = 0.0001 that limit is about 0.049.
    if (s <= 4.878f * std::sqrt(k)) return 0.0f;
    float lo = std::max(t0 * 1e-6f, 1e-9f);
    // An adverse gradient adds speed at a given t, so the solution lies at or below t0. lo stays
    // positive because the geometric midpoint would otherwise stick at zero.
    float hi = std::max(t0, lo);
    if (precise_wl_u3(lo, y, k, nu, spalding) >= s) return lo;
    for (int i = 0; i < 32; ++i) {
        const float m = std::sqrt(lo * hi);
        if (precise_wl_u3(m, y, k, nu, spalding) < s) lo = m;
        else hi = m;
    }
    return std::sqrt(lo * hi);
}

float precise_wl_u4(float t, float y, float k, float nu, bool spalding) {
    const float a = 1.0f + k / (t * t);
    return t * precise_wl_up_eq(y * t / (nu * a), spalding);
}

float precise_wl_tau4(float s, float y, float dp, float nu, bool spalding) {
    const float t0 = precise_utau(s, y, nu, spalding);
    if (!(dp > 0.0f)) return t0;
    const float k = y * dp;
    float lo = std::max(t0 * 0.5f, 1e-9f);
    float hi = 2.0f * std::max(t0, 1e-9f);
    // Stretching the wall unit lowers the speed at a given t, so the root can lie well above t0;
    // doubling raises the bracket until it encloses s.
    for (int i = 0; i < 40 && precise_wl_u4(hi, y, k, nu, spalding) < s; ++i) {
        lo = hi;
        hi = 2.0f * hi;
    }
    for (int i = 0; i < 32; ++i) {
        const float m = std::sqrt(lo * hi);
        if (precise_wl_u4(m, y, k, nu, spalding) < s) lo = m;
        else hi = m;
    }
    return std::sqrt(lo * hi);
}

float precise_dup_f(float ys, float a, float b, float sg) {
    const float d = 1.0f - std::exp(-ys / (1.0f + 17.0f * a * a * a));
    const float nut = 0.41f * ys * std::pow(std::max(a + ys * b, 1e-12f), 0.78f) * d * d;
    return (a + sg * ys * b) / (1.0f + nut);
}

float precise_dup_u(float ut, float up, float sg, float y, float nu) {
    const float utp = std::sqrt(ut * ut + up * up);
    if (utp < 1e-12f) return 0.0f;
    const float a = ut * ut / (utp * utp);
    const float b = pow15(std::max(1.0f - a, 0.0f));
    const float ys = y * utp / nu;
    const float y0 = std::min(0.01f, ys);
    // The first stretch is integrated in closed form with the eddy viscosity neglected; the rest
    // uses 24 trapezoids whose ends grow geometrically, by about 1.47 each for ys = 100.
    float u = y0 * (a + sg * 0.5f * y0 * b);
    if (ys <= y0) return utp * u;
    const float r = std::pow(ys / y0, 1.0f / 24.0f);
    float x0 = y0;
    for (int k = 0; k < 24; ++k) {
        const float x1 = x0 * r;
        u += 0.5f * (x1 - x0) * (precise_dup_f(x0, a, b, sg) + precise_dup_f(x1, a, b, sg));
        x0 = x1;
    }
    return utp * u;
}

float precise_dup_tau(float s, float y, float dp, float nu) {
    const float up = cbrt_pos(std::fabs(nu * dp));
    const float sg = sign_of(dp);
    // The pressure part alone already reaches s, so no friction velocity is left to find.
    if (precise_dup_u(0.0f, up, sg, y, nu) >= s) return 0.0f;
    float lo = 0.0f, hi = s;
    if (precise_dup_u(hi, up, sg, y, nu) < s) return hi;
    for (int k = 0; k < 12; ++k) {
        const float m = (lo + hi) * 0.5f;
        if (precise_dup_u(m, up, sg, y, nu) < s) lo = m;
        else hi = m;
    }
    return (lo + hi) * 0.5f;
}

float precise_tble_y(int k, float h) {
    // Gives 0 at k = 0 and h at k = 17, each interval 1.5 times the one below.
    return h * (std::pow(1.5f, float(k)) - 1.0f) / (std::pow(1.5f, 17.0f) - 1.0f);
}

float precise_tble_nu(float y, float ut, float nu) {
    const float d = 1.0f - std::exp(-y * ut / (17.0f * nu));
    return nu + 0.41f * y * ut * d * d;
}

float precise_tble_step(TbleProfile& u, float us, float f, float h, float nu) {
    if (u[15] <= 0.0f && u[0] <= 0.0f)
        for (int k = 1; k < 17; ++k) u[std::size_t(k - 1)] = us * std::pow(precise_tble_y(k, h) / h, 1.0f / 7.0f);
    const float y1 = precise_tble_y(1, h);
    // The eddy viscosity uses the friction velocity of the old profile, which keeps the system
    // linear in the new one.
    const float ut0 = std::sqrt(std::max(nu * u[0] / y1, 1e-20f));
    TbleProfile cp{}, dp{};
    for (int k = 1; k < 17; ++k) {
        const float ym = precise_tble_y(k - 1, h), yk = precise_tble_y(k, h), yp = precise_tble_y(k + 1, h);
        const float dl = (yp - ym) * 0.5f;
        const float ke = precise_tble_nu((yk + yp) * 0.5f, ut0, nu) / (yp - yk) / dl;
        const float kw = precise_tble_nu((ym + yk) * 0.5f, ut0, nu) / (yk - ym) / dl;
        float rhs = u[std::size_t(k - 1)] - f;
        float c = -ke;
        // The outer value is known, so its term moves to the right-hand side.
        if (k == 16) {
            rhs += ke * us;
            c = 0.0f;
        }
        const float a = k == 1 ? 0.0f : -kw;
        float bb = 1.0f + ke + kw;
        if (k > 1) {
            bb -= a * cp[std::size_t(k - 2)];
            rhs -= a * dp[std::size_t(k - 2)];
        }
        cp[std::size_t(k - 1)] = c / bb;
        dp[std::size_t(k - 1)] = rhs / bb;
    }
    u[15] = dp[15];
    // Runs downward because each value needs the already solved one above it.
    for (int k = 15; k > 0; --k) u[std::size_t(k - 1)] = dp[std::size_t(k - 1)] - cp[std::size_t(k - 1)] * u[std::size_t(k)];
    return nu * u[0] / y1;
}

}  // namespace kestrum
