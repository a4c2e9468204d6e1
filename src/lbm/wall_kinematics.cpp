/*
 * Works out, on the CPU, how fast the wall next to a lattice cell moves and what velocity a wall
 * law leaves there. A wheel's velocity comes from the cross product of its spin with the cell's
 * offset, and the two tangent functions share one projection that splits a velocity along a
 * decoded normal. The two wall laws share their input check and their final cap and damping, and
 * differ in how they get the damping. No state is kept between calls. Bad numbers give
 * InvalidInput, while a missing wheel, normal or fluid neighbour gives a defined fallback value.
 */
#include "lbm/wall_kinematics.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/grid_dims.hpp"
#include "geometry/wall/surface_links.hpp"
#include "lbm/d3q19_flow_gpu.hpp"

namespace kestrum {

namespace {

constexpr auto kInvalid = WallForceError::InvalidInput;

float dot(const Vec3f& a, const Vec3f& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

bool finite(const Vec3f& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

Vec3f scaled(const Vec3f& v, float s) { return {v[0] * s, v[1] * s, v[2] * s}; }

Vec3f minus(const Vec3f& a, const Vec3f& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// Last gate of the calculations: finite inputs can still overflow on the way, and this turns such
// a result into an error instead of handing on infinity or NaN.
std::expected<Vec3f, WallForceError> finite_or_fail(const Vec3f& v) {
    if (!finite(v)) return std::unexpected(kInvalid);
    return v;
}

// The radius must be above zero while a half width of zero is accepted, which makes a flat disc.
// The finite tests come first, so infinities and NaN are refused as well.
bool wheel_valid(const ModelWheel& w) {
    return finite(w.centre) && finite(w.omega) && std::isfinite(w.radius) && w.radius > 0.0f &&
           std::isfinite(w.half_width) && w.half_width >= 0.0f;
}

// Projection of v on a decoded wall normal; `fallback` when the normal is too short.
std::expected<Vec3f, WallForceError> project_on_wall(const Vec3f& v, std::uint32_t word,
                                                     const Vec3f& fallback) {
    // Checked before the normal is looked at, so that a fallback equal to v is finite too.
    if (!finite(v)) return std::unexpected(kInvalid);
    const auto decoded = decode_normal_word(word);
    const Vec3f n{decoded[0], decoded[1], decoded[2]};
    const float nn = dot(n, n);
    // The limit is on the squared length, so a normal shorter than 0.5 counts as unusable. For
    // example bytes (63, 0, 0) give 0.496 and take the fallback, while (64, 0, 0) give 0.504 and
    // are used.
    if (nn < 0.25f) return fallback;
    const Vec3f unit = scaled(n, 1.0f / std::sqrt(nn));
    const Vec3f normal_part = scaled(unit, dot(v, unit));
    // The fourth component picks the part that is kept: byte 64 decodes to 0.504 and gives the
    // normal part, byte 63 to 0.496 and gives the part along the wall.
    return finite_or_fail(decoded[3] > 0.5f ? normal_part : minus(v, normal_part));
}

// nu and speed may be zero, but y must be positive because both laws divide by it or scale with
// it.
bool valid_law_inputs(const Vec3f& t, float nu, float speed, float y) {
    return finite(t) && std::isfinite(nu) && nu >= 0.0f && std::isfinite(speed) &&
           speed >= 0.0f && std::isfinite(y) && y > 0.0f;
}

// Common tail of the two wall laws: t capped at 1.5 U and damped by the wall term.
std::expected<Vec3f, WallForceError> damped_tangent(const Vec3f& t, float magnitude, float speed,
                                                    float damping) {
    // The magnitude must not be zero; both callers return early for tiny tangents. With speed 0.1
    // and magnitude 0.3 the cap is 0.15 / 0.3 = 0.5, and a damping of 0.4 then leaves a length of
    // 0.3 * 0.5 * 0.6 = 0.09. Damping above 1 gives zero, not a reversed velocity.
    const float cap = std::min(1.0f, 1.5f * speed / magnitude);
    return finite_or_fail(scaled(t, cap * std::max(0.0f, 1.0f - damping)));
}

}  // namespace

std::array<float, 4> decode_normal_word(std::uint32_t word) {
    std::array<float, 4> out{};
    for (int k = 0; k < 4; ++k) {
        // The cast to a signed byte restores the sign: 0x81 is -127 and gives -1. 0x80 is -128,
        // which would give -1.008, hence the lower bound on the next line.
        const auto byte = static_cast<std::int8_t>((word >> (8 * k)) & 0xFFu);
        out[k] = std::max(static_cast<float>(byte) / 127.0f, -1.0f);
    }
    return out;
}

std::expected<std::optional<Vec3f>, WallForceError> wheel_wall_velocity(
    std::int32_t x, std::int32_t y, std::int32_t z, std::span<const ModelWheel> wheels,
    bool floor) {
    // The whole list is checked before a cell is tested, so one bad wheel fails the call even if
    // an earlier wheel would have matched.
    if (wheels.size() > kMaxModelWheels || !std::ranges::all_of(wheels, wheel_valid))
        return std::unexpected(kInvalid);
    // With a floor, the layers below y = 3 get no wheel velocity. This comes after the validation,
    // so bad wheels are still reported for those cells.
    if ((floor && y < 3) || wheels.empty()) return std::optional<Vec3f>{};
    const Vec3f p{static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
    for (const ModelWheel& w : wheels) {
        const float omega2 = dot(w.omega, w.omega);
        // Finite components can have a square that overflows. A square of exactly zero means no
        // usable axis, and that wheel is passed over so that a later one can still claim the cell.
        if (std::isinf(omega2)) return std::unexpected(kInvalid);
        if (omega2 == 0.0f) continue;
        const Vec3f r = minus(p, w.centre);
        const Vec3f axis = scaled(w.omega, 1.0f / std::sqrt(omega2));
        const float h = dot(r, axis);
        // The cell must lie in the wheel's cylinder widened by 1.5 cells, here along the axis and
        // below along the radius. A wheel of radius 10 and half width 2 reaches 3.5 cells along
        // its axis and 11.5 cells out from it.
        if (std::fabs(h) > w.half_width + 1.5f) continue;
        const Vec3f radial = minus(r, scaled(axis, h));
        const float d2 = dot(radial, radial);
        if (!std::isfinite(d2)) return std::unexpected(kInvalid);
        if (std::sqrt(d2) > w.radius + 1.5f) continue;
        // Velocity of a rigid rotation, omega x r. With omega (0, 0, 0.01) and r (5, 0, 0) it is
        // (0, 0.05, 0). The first wheel in list order that reaches the cell decides; overlapping
        // wheels are not blended.
        const Vec3f v{w.omega[1] * r[2] - w.omega[2] * r[1], w.omega[2] * r[0] - w.omega[0] * r[2],
                      w.omega[0] * r[1] - w.omega[1] * r[0]};
        if (!finite(v)) return std::unexpected(kInvalid);
        return std::optional<Vec3f>{v};
    }
    // An empty optional means that no turning wheel reaches the cell, which is distinct from a
    // wheel velocity of zero at its axis.
    return std::optional<Vec3f>{};
}

std::expected<Vec3f, WallForceError> cpu_wheel_tangent(const Vec3f& v, std::uint32_t normal_word) {
    return project_on_wall(v, normal_word, v);
}

std::expected<Vec3f, WallForceError> cpu_wall_tangent(const Vec3f& v, std::uint32_t normal_word) {
    return project_on_wall(v, normal_word, Vec3f{});
}

std::expected<Vec3f, WallForceError> cpu_filtered_velocity(GridDims dims, std::uint32_t x,
                                                           std::uint32_t y, std::uint32_t z,
                                                           std::span<const PackedField> fields,
                                                           std::span<const std::uint8_t> solid,
                                                           bool symmetry) {
    constexpr std::uint32_t kMaxDim = 0x7FFFFFFEu;
    const auto dim_ok = [](std::uint32_t n) { return n >= 1 && n <= kMaxDim; };
    if (!dim_ok(dims.nx) || !dim_ok(dims.ny) || !dim_ok(dims.nz)) return std::unexpected(kInvalid);
    // A count that cannot be formed becomes 0 and is refused below together with spans of the
    // wrong length, so the indexing further down stays within both spans.
    const std::uint64_t count = checked_cell_count(dims.nx, dims.ny, dims.nz).value_or(0);
    if (count == 0 || fields.size() != count || solid.size() != count) return std::unexpected(kInvalid);
    if (x >= dims.nx || y >= dims.ny || z >= dims.nz) return std::unexpected(kInvalid);

    const auto index = [&](std::int64_t cx, std::int64_t cy, std::int64_t cz) {
        return static_cast<std::size_t>(cx + static_cast<std::int64_t>(dims.nx) *
                                                  (cy + static_cast<std::int64_t>(dims.ny) * cz));
    };
    Vec3f sum{};
    float weight_sum = 0.0f;
    for (int dz = -1; dz <= 1; ++dz) {
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const std::int64_t cx = std::int64_t{x} + dx;
                const std::int64_t cy = std::int64_t{y} + dy;
                std::int64_t cz = std::int64_t{z} + dz;
                // With symmetry the layer below z = 0 is read from layer 0 with uz reversed. For a
                // uniform uz of 0.3 at z = 0 the layers add -0.3, 0.6 and 0.3 by weight 1, 2 and
                // 1, so the mean is 0.6 / 4 = 0.15. Without symmetry that layer is left out.
                const bool mirrored = cz == -1 && symmetry;
                if (mirrored) cz = 0;
                if (cx < 0 || cy < 0 || cz < 0 || cx >= dims.nx || cy >= dims.ny || cz >= dims.nz)
                    continue;
                const std::size_t i = index(cx, cy, cz);
                // Solid cells add neither velocity nor weight, so they do not pull the mean
                // towards zero, and their packed field is not decoded.
                if (solid[i] != 0) continue;
                auto field = unpack_macro_field(fields[i]);
                if (!field) return std::unexpected(kInvalid);
                // The weight is 8 for the cell itself, 4 across a face, 2 across an edge and 1
                // across a corner, 64 in total when the whole block is fluid.
                const float w = static_cast<float>((2 - std::abs(dx)) * (2 - std::abs(dy)) *
                                                   (2 - std::abs(dz)));
                const float uz = mirrored ? -field->uz : field->uz;
                sum = {sum[0] + w * field->ux, sum[1] + w * field->uy, sum[2] + w * uz};
                weight_sum += w;
            }
        }
    }
    // The smallest weight is 1, so a sum below 0.5 means that no fluid cell was found. The cell's
    // own field then stands in, even though the cell is solid.
    if (weight_sum < 0.5f) {
        auto own = unpack_macro_field(fields[index(x, y, z)]);
        if (!own) return std::unexpected(kInvalid);
        return finite_or_fail(Vec3f{own->ux, own->uy, own->uz});
    }
    return finite_or_fail(scaled(sum, 1.0f / weight_sum));
}

std::expected<float, WallForceError> cpu_projected_wall_distance(
    std::uint32_t normal_word, std::uint32_t solid_bits, std::span<const float, 27> fractions) {
    constexpr std::uint32_t kBitsAllowed = 0x7FFFFFEu;  // bits 1…26
    if ((solid_bits & ~kBitsAllowed) != 0u) return std::unexpected(kInvalid);
    const auto decoded = decode_normal_word(normal_word);
    const Vec3f n{decoded[0], decoded[1], decoded[2]};
    const float nn = dot(n, n);
    if (std::isinf(nn)) return std::unexpected(kInvalid);
    const float length = std::sqrt(nn);
    // Too short a normal gives no direction to measure along, so the distance falls back to half a
    // cell.
    if (length <= 0.3f) return 0.5f;
    const Vec3f unit = scaled(n, 1.0f / length);
    float distance = 9.0f;
    for (std::size_t q = 1; q < 27; ++q) {
        const auto& c = D3q27Directions[q];
        const float p = static_cast<float>(c[0]) * unit[0] + static_cast<float>(c[1]) * unit[1] +
                        static_cast<float>(c[2]) * unit[2];
        // Candidates are links that run against the unit normal by at least 0.3 and have their
        // solid bit set. Fractions of other links are not checked, so they may hold anything.
        if (!(p <= -0.3f) || ((solid_bits >> q) & 1u) == 0u) continue;
        // The fraction is read from the partner in the pairs (1, 2), (3, 4) and so on: q = 1 reads
        // entry 2, and q = 2 reads entry 1.
        const float fraction = fractions[q % 2 == 1 ? q + 1 : q - 1];
        if (!std::isfinite(fraction) || fraction < 0.0f || fraction > 1.0f)
            return std::unexpected(kInvalid);
        // Projects the hit onto the normal: a fraction of 0.5 on a link with p = -0.8 lies 0.4
        // cells away. The nearest of these planes wins.
        distance = std::min(distance, fraction * -p);
    }
    // A projected hit cannot exceed the longest link, about 1.73, so a value still above 8 means
    // that no link qualified. The clamp below keeps the result above zero, as the wall laws demand
    // of y.
    if (distance > 8.0f) return 0.5f;
    return std::clamp(distance, 0.05f, 1.5f);
}

std::expected<Vec3f, WallForceError> cpu_log_wall_velocity(const Vec3f& t, float nu, float speed,
                                                           float y) {
    if (!valid_law_inputs(t, nu, speed, y)) return std::unexpected(kInvalid);
    const float s = std::sqrt(dot(t, t));
    if (std::isinf(s)) return std::unexpected(kInvalid);
    // A tangent this short has no usable direction, and the divisions by s below would blow up.
    if (s < 1e-9f) return Vec3f{};
    const float u_tau = wall_friction_velocity(s, y, nu);
    // Ratio of the wall stress u_tau^2 to the stress nu * s / y of a linear profile. With s 0.1, y
    // 0.5, nu 0.001 and u_tau 0.01 it is 0.5. The floor on nu allows an inviscid input.
    const float a = y * u_tau * u_tau / std::max(nu, 1e-12f) / s;
    // An infinite damping must fail here, since damped_tangent would turn it into a plain zero
    // velocity.
    if (!std::isfinite(a)) return std::unexpected(kInvalid);
    return damped_tangent(t, s, speed, a);
}

std::expected<Vec3f, WallForceError> cpu_model_wall_velocity(const Vec3f& t, float nu,
                                                             float speed, float y) {
    if (!valid_law_inputs(t, nu, speed, y)) return std::unexpected(kInvalid);
    const float s = std::sqrt(dot(t, t));
    if (std::isinf(s)) return std::unexpected(kInvalid);
    if (s < 1e-9f) return Vec3f{};
    const float nu_floor = std::max(nu, 1e-12f);
    float damping = 0.0f;
    // The left side is the wall distance in viscous units for a linear profile, equal to sqrt(s *
    // y / nu). With s 0.1 and y 0.5, nu 0.001 gives 7.1 and the viscous branch, nu 0.0001 gives
    // 22.4 and the friction-velocity branch. Both branches compute 3 * u_tau^2 / s; in the viscous
    // one u_tau^2 is nu * s / y, so s cancels.
    if (std::sqrt(s * nu_floor / y) * y / nu_floor < 11.0f) {
        damping = 3.0f * nu_floor / y;
    } else {
        const float u_tau = wall_friction_velocity(s, y, nu_floor);
        damping = 3.0f * u_tau * u_tau / s;
    }
    return damped_tangent(t, s, speed, damping);
}

std::vector<ModelWheel> wheels_scaled_by(std::span<const ModelWheel> wheels, float ratio) {
    std::vector<ModelWheel> scaled(wheels.begin(), wheels.end());
    for (ModelWheel& wheel : scaled)
        for (float& w : wheel.omega) w *= ratio;
    return scaled;
}

std::array<float, 68> mid_base_wheel_block(std::span<const ModelWheel> wheels) {
    // The records are copied as raw bytes, so the field order of ModelWheel is the block's layout.
    // A record is eight floats, and 4 + 8 * 8 = 68; two wheels fill entries 4 to 19.
    static_assert(sizeof(ModelWheel) == 32);
    std::array<float, 68> block{};
    // Surplus wheels are dropped here, whereas wheel_wall_velocity refuses such a list.
    const std::size_t shown = std::min(wheels.size(), kMaxModelWheels);
    block[0] = static_cast<float>(shown);
    std::memcpy(block.data() + 4, wheels.data(), shown * sizeof(ModelWheel));
    return block;
}

}  // namespace kestrum
