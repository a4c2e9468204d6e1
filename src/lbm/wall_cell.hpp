#pragma once
// Moving-wall correction of a boundary cell's linked populations (CPU form).
#include <cstdint>
#include <expected>
#include <string>

#include "lbm/d3q19.hpp"

namespace kestrum {

struct D3q19WallResult {
    D3q19Populations populations{};
    Vec3f impulse{};
    float drive = 0.0f;
};

// Adds the momentum of a wall moving at v to every linked direction (link bit q,
// distance d_q in [0.001, 1]). The Fast form caps the drive and takes the injected
// mass back out so that the correction adds no net mass.
std::expected<D3q19WallResult, std::string> cpu_d3q19_wall(const D3q19Populations& values,
                                                           const D3q19Populations& distances,
                                                           std::uint32_t link_bits,
                                                           const Vec3f& v, bool mid);

}  // namespace kestrum
