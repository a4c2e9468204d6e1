#pragma once
// The wheels of one animation position: a wheel tied through its part to a moving object has
// its centre and axis carried by that object's matrix, so that the position's model turns its
// wheels where the parts that carry them went.
#include <cstdint>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "app/link/animation_job.hpp"

namespace kestrum {

// A new "wheels" array for `position`, the same length and order as the header's, with every
// tied wheel moved; none when the header lacks "wheels" or "parts" or no wheel moved. A wheel
// follows the part of its id with the largest triangle count (the later one of equal counts)
// and the first moving object starting at that part's first triangle. A moved coordinate that
// is not finite is written as null.
std::optional<nlohmann::json> pose_animation_wheels(const nlohmann::json& header,
                                                    std::span<const MovingObject> moving_objects,
                                                    std::uint64_t position);

}  // namespace kestrum
