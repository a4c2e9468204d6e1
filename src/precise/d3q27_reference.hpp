#pragma once
// The Precise solver's lattice arithmetic on the CPU, in 32-bit floats and in the kernels' order of
// operations: the 16-bit population code of the A/B storage, the two equilibria, the central- and
// raw-moment transforms and the three collision models. GPU kernels are checked against it.
#include <array>
#include <cstdint>

namespace kestrum {

using Populations27 = std::array<float, 27>;
using Vec3f = std::array<float, 3>;
// G[i][j] = ∂u_j/∂x_i.
using Gradient3 = std::array<std::array<float, 3>, 3>;

// The weight of direction q (order of `D3q27Directions`).
float d3q27_weight(int q);
// L(q) = 9 (e_x + 1) + 3 (e_y + 1) + (e_z + 1): the direction's entry in a moment array.
int d3q27_lattice_index(int q);

// ---- Population code ---------------------------------------------------------------------------

// A float rounded to the nearest binary16 value, ties to even: to a multiple of 2^-24 below 2^-14,
// else to 10 mantissa bits. Values must lie within ±65504.
float ab_round16(float value);
// The code value of population f in direction q: (f − w_q) · 32768 clamped to ±65504, rounded.
float ab_encode(int q, float f);
// The 16 bits of that code.
std::uint16_t ab_bits(int q, float f);
// The population a code stands for: code / 32768 + w_q.
float ab_decode(int q, std::uint16_t bits);

// ---- Equilibria and moments --------------------------------------------------------------------

// w_q ρ (1 + 3 e·u + 4.5 (e·u)² − 1.5 u·u).
float eq_population(int q, float rho, const Vec3f& u);
// ρ E(e_x, u_x) E(e_y, u_y) E(e_z, u_z), E(0, v) = 2/3 − v², E(±1, v) = (1/3 + v² ± v) / 2.
float feq_product(int q, float rho, const Vec3f& u);

// Second-order non-equilibrium moments: diag (xx, yy, zz), cross (xy, xz, yz).
struct StressMoments {
    Vec3f diag{};
    Vec3f cross{};
};
StressMoments pi_neq_raw(const Populations27& f, float rho, const Vec3f& u);

// Central moments in place over the lattice array (entry 9a + 3b + c), and back.
void cm_forward(Populations27& m, const Vec3f& u);
void cm_backward(Populations27& m, const Vec3f& u);

// ---- Collision models --------------------------------------------------------------------------

struct ThirdOrderRates {
    float w3 = 0;  // sums of third-order cumulants
    float w4 = 0;  // differences
    float w5 = 0;  // κ_xyz
};
// The rates for shear rate ω1, with ω clamped to [0.05, 1.999] and each rate to [0, 1.95].
ThirdOrderRates cumulant_rates(float omega1);
// X relaxed with rate ω, the rate raised towards 1 as |X| grows past 0.1 ρ.
float limited_relax(float x, float omega, float rho);

Populations27 collide_cumulant_full(const Populations27& f, float rho, const Vec3f& u, float tau, bool keep_third);
Populations27 collide_cumulant_reduced(const Populations27& f, float rho, const Vec3f& u, float tau);

struct HrrInputs {
    StressMoments stress;
    Gradient3 gradient{};
    float sigma = 1.0f;
    bool bulk_to_equilibrium = true;
};
Populations27 collide_hrr(const Populations27& f, float rho, const Vec3f& u, float tau, const HrrInputs& in);
Populations27 collide_mrt(const Populations27& f, float rho, const Vec3f& u, float tau);

}  // namespace kestrum
