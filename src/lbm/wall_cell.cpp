/*
 * Corrects the populations of one D3Q19 cell for the velocity of the wall it is linked to. After
 * the input check, a first pass adds a velocity term along each linked direction and sums up the
 * added mass and the drive. Unless the mid flag is set, two further passes limit that term and
 * then take the net added mass out again. Each change to a population is matched by an opposite
 * change to the impulse.
 */
#include "lbm/wall_cell.hpp"

#include <cmath>

namespace kestrum {

namespace {

constexpr std::uint32_t kLinkBitsAllowed = 0x7FFFEu;  // bits 1…18
constexpr float kDriveCap = 0.33333334f;

bool linked(std::uint32_t bits, std::size_t q) { return (bits >> q) & 1u; }

bool wall_input_valid(const D3q19Populations& values, const D3q19Populations& distances,
                      std::uint32_t bits, const Vec3f& v) {
    if ((bits & ~kLinkBitsAllowed) != 0u) return false;
    for (float value : values)
        if (!std::isfinite(value)) return false;
    for (float c : v)
        if (!std::isfinite(c)) return false;
    for (std::size_t q = 1; q < D3q19Directions::count; ++q) {
        // Distances of unlinked directions are not checked, as the correction never reads them.
        if (!linked(bits, q)) continue;
        const float d = distances[q];
        if (!std::isfinite(d) || d < 0.001f || d > 1.0f) return false;
    }
    return true;
}

void add_scaled_vector(Vec3f& target, std::size_t q, float amount) {
    const auto& c = D3q19Directions::vectors[q];
    for (int a = 0; a < 3; ++a) target[a] += amount * static_cast<float>(c[a]);
}

}  // namespace

std::expected<D3q19WallResult, std::string> cpu_d3q19_wall(const D3q19Populations& values,
                                                           const D3q19Populations& distances,
                                                           std::uint32_t link_bits,
                                                           const Vec3f& v, bool mid) {
    if (!wall_input_valid(values, distances, link_bits, v))
        return std::unexpected("Invalid D3Q19 wall input");
    const float speed = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // Finite components can still overflow when squared: 1e20 squared exceeds the float range.
    if (std::isinf(speed)) return std::unexpected("D3Q19 wall velocity overflow");

    D3q19WallResult result;
    result.populations = values;
    D3q19Populations delta{};
    float injection = 0.0f;
    float weight_sum = 0.0f;
    for (std::size_t q = 1; q < D3q19Directions::count; ++q) {
        if (!linked(link_bits, q)) continue;
        const float w = D3q19Directions::weights[q];
        // The factor is 1 up to half a link and then falls without a jump: 0.625 at distance 0.8
        // and 0.5 at distance 1.
        const float factor = distances[q] >= 0.5f ? 1.0f / (2.0f * distances[q]) : 1.0f;
        const auto& c = D3q19Directions::vectors[q];
        const float a = static_cast<float>(c[0]) * v[0] + static_cast<float>(c[1]) * v[1] +
                        static_cast<float>(c[2]) * v[2];
        // Six times the D3Q19 weight: 1/18 for the axis directions, 1/36 for the diagonals.
        const float six_w = q <= 6 ? 1.0f / 3.0f : 1.0f / 6.0f;
        delta[q] = six_w * a * factor;
        result.populations[q] += delta[q];
        add_scaled_vector(result.impulse, q, -delta[q]);
        injection += delta[q];
        weight_sum += w;
        // A wall at rest has no direction to project on, so it adds no drive and the division by
        // zero is avoided.
        if (speed > 1e-12f) {
            const float along = a / speed;
            result.drive += six_w * along * along * factor;
        }
    }
    if (!mid) {
        if (result.drive > kDriveCap) {
            // This is the share to remove: a drive of 0.5 gives 1/3, which leaves two thirds of
            // each term. The reported drive keeps its value from before the cap.
            const float scale = 1.0f - kDriveCap / result.drive;
            for (std::size_t q = 1; q < D3q19Directions::count; ++q) {
                if (!linked(link_bits, q)) continue;
                const float d = scale * delta[q];
                result.populations[q] -= d;
                injection -= d;
                add_scaled_vector(result.impulse, q, d);
            }
        }
        // Spreads the remaining injection over the linked directions by weight, so that the
        // changes sum to zero up to rounding. It must follow the cap, which alters the injection.
        if (weight_sum > 0.0f && injection != 0.0f) {
            for (std::size_t q = 1; q < D3q19Directions::count; ++q) {
                if (!linked(link_bits, q)) continue;
                const float d = D3q19Directions::weights[q] * injection / weight_sum;
                result.populations[q] -= d;
                add_scaled_vector(result.impulse, q, d);
            }
        }
    }
    bool finite = std::isfinite(result.drive);
    for (float p : result.populations) finite = finite && std::isfinite(p);
    for (float i : result.impulse) finite = finite && std::isfinite(i);
    if (!finite) return std::unexpected("D3Q19 wall correction overflow");
    return result;
}

}  // namespace kestrum
