#pragma once
// CPU forms of the two D3Q19 collisions (Fast R2 and Mid s5e). They compute in
// 32-bit floats like the kernels and are what the GPU results are checked against.
#include <array>
#include <expected>
#include <optional>
#include <string>

#include "lbm/d3q19.hpp"

namespace kestrum {

// Entries 0…18 the post-collision populations, entry 19 the relaxation time used.
using CollisionPost = std::array<float, 20>;

// G[a][b] = ∂u_b/∂x_a, a-major.
using VelocityGradient = std::array<Vec3f, 3>;

// Regularised collision with a Smagorinsky relaxation time and an optional blend of
// the measured velocity gradient into the non-equilibrium stress.
std::expected<CollisionPost, std::string> cpu_fast_r2_collide(
    const D3q19Populations& f, float tau0, const std::optional<VelocityGradient>& gradient);

// Regularised collision with a face-scaled Smagorinsky constant (1 ≤ s ≤ 2), an
// optional eddy-viscosity floor and optional regularised third-order terms.
std::expected<CollisionPost, std::string> cpu_mid_s5e_collide(const D3q19Populations& f,
                                                              float tau0, float face_scale,
                                                              bool eddy, float eddy_nu,
                                                              bool third_order);

}  // namespace kestrum
