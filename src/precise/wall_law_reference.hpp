#pragma once
// The Precise wall laws on the CPU, in 32-bit floats and in the kernel's order of operations:
// Spalding's inverse, the two pressure-gradient laws, Duprat's law and one implicit step of the
// thin-boundary-layer profile. Lengths are in cells, velocities in lattice units, ν the level's
// lattice viscosity. `spalding` selects Spalding's law for u⁺(y⁺) and for u_τ.
#include <array>

namespace kestrum {

// Spalding's law as f(u⁺, y⁺) = 0, the exponential's argument capped at 30.
float spalding_residual(float up, float yp);
// u⁺ at y⁺ by 30 halvings of [0, max(y⁺, 1)].
float precise_spald_up(float yp);
// u⁺ at y⁺: Spalding's law, or the viscous sublayer below 11 and the log law above.
float precise_wl_up_eq(float yp, bool spalding);
// Afzal's adverse-pressure-gradient law: velocity for friction velocity t and K = y·p′, and the
// friction velocity for speed s (0 for separated flow, the plain law for p′ ≤ 0).
float precise_wl_u3(float t, float y, float k, float nu, bool spalding);
float precise_wl_tau3(float s, float y, float dp, float nu, bool spalding);
// The pressure-gradient-extended law: the wall unit stretched by 1 + K/t².
float precise_wl_u4(float t, float y, float k, float nu, bool spalding);
float precise_wl_tau4(float s, float y, float dp, float nu, bool spalding);
// Duprat's law: integrand, velocity at height y for friction velocity ut and pressure velocity up
// of sign sg, and the friction velocity for speed s under pressure gradient dp.
float precise_dup_f(float ys, float a, float b, float sg);
float precise_dup_u(float ut, float up, float sg, float y, float nu);
float precise_dup_tau(float s, float y, float dp, float nu);
// The thin-boundary-layer profile u_1 … u_16 on heights stretched by 1.5 from the wall to h.
using TbleProfile = std::array<float, 16>;
float precise_tble_y(int k, float h);
float precise_tble_nu(float y, float ut, float nu);
// One implicit unit time step under forcing F with u_17 = us; an empty profile (u_1, u_16 ≤ 0)
// starts from the 1/7 power law. Returns u_τ² = ν u_1 / y_1.
float precise_tble_step(TbleProfile& u, float us, float f, float h, float nu);

}  // namespace kestrum
