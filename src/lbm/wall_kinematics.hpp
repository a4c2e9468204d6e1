#pragma once
// Wall velocities of boundary cells on the CPU: rotating wheels, projections on a
// cell's wall, the smoothed velocity near a wall, the wall distance along the normal
// and the two log-law wall-velocity laws. Every failure is WallForceError::InvalidInput.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/grid_dims.hpp"
#include "lbm/d3q19.hpp"

namespace kestrum {

// A rotating wheel in lattice units: centre and radius in cells, angular velocity in
// radians per step, half width in cells.
struct ModelWheel {
    Vec3f centre{};
    float radius = 0.0f;
    Vec3f omega{};
    float half_width = 0.0f;
};

inline constexpr std::size_t kMaxModelWheels = 8;

// The wheels with their angular velocities times `ratio` (the inflow speed of a batch over
// the speed the records were made for).
std::vector<ModelWheel> wheels_scaled_by(std::span<const ModelWheel> wheels, float ratio);

// The Mid base kernels' wheel block: the wheel count (at most 8) as a float, three zero
// words, then eight wheel records, slots without a wheel zero.
std::array<float, 68> mid_base_wheel_block(std::span<const ModelWheel> wheels);

// The four signed bytes of a wall-normal word, low byte first, each max(b/127, −1):
// n = components 0…2 (not normalised), w = component 3.
std::array<float, 4> decode_normal_word(std::uint32_t word);

std::expected<std::optional<Vec3f>, WallForceError> wheel_wall_velocity(
    std::int32_t x, std::int32_t y, std::int32_t z, std::span<const ModelWheel> wheels,
    bool floor);

// Keeps the part of v along the wall (or only the normal part when w > 0.5);
// v unchanged when the cell has no usable normal.
std::expected<Vec3f, WallForceError> cpu_wheel_tangent(const Vec3f& v, std::uint32_t normal_word);

// As cpu_wheel_tangent, but a cell without a usable normal gets zero.
std::expected<Vec3f, WallForceError> cpu_wall_tangent(const Vec3f& v, std::uint32_t normal_word);

// Weighted mean velocity of the fluid cells of the 3×3×3 block around a cell.
std::expected<Vec3f, WallForceError> cpu_filtered_velocity(GridDims dims, std::uint32_t x,
                                                           std::uint32_t y, std::uint32_t z,
                                                           std::span<const PackedField> fields,
                                                           std::span<const std::uint8_t> solid,
                                                           bool symmetry);

std::expected<float, WallForceError> cpu_projected_wall_distance(
    std::uint32_t normal_word, std::uint32_t solid_bits, std::span<const float, 27> fractions);

// Wall law of Mid boundary cells.
std::expected<Vec3f, WallForceError> cpu_log_wall_velocity(const Vec3f& t, float nu, float speed,
                                                           float y);

// Wall law of Fast boundary cells.
std::expected<Vec3f, WallForceError> cpu_model_wall_velocity(const Vec3f& t, float nu,
                                                             float speed, float y);

}  // namespace kestrum
