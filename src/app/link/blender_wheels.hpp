#pragma once
// The wheels of a model from the add-on: the message's "wheels" array when every entry of it
// is sound, otherwise boxes around the triangles of the parts that carry a wheel number.
#include "core/triangle.hpp"
#include "moving/vehicle_wheel.hpp"

#include <nlohmann/json_fwd.hpp>

#include <span>
#include <utility>
#include <vector>

namespace kestrum {

// The wheels in the coordinates of the received triangles (the add-on's axes, metres), each
// with score 1; possibly none. `parts` and `wheels` are the message's values of those keys,
// null when the message lacks them. Never fails: a damaged "wheels" entry is reported by one
// console line and the wheel boxes are used instead.
std::vector<VehicleWheel> read_blender_wheels(std::span<const Triangle> triangles, const nlohmann::json* parts,
                                              const nlohmann::json* wheels);

// The wheels as the application's wheel list holds them, every one enabled.
inline std::vector<std::pair<VehicleWheel, bool>> enabled_wheels(const std::vector<VehicleWheel>& wheels) {
    std::vector<std::pair<VehicleWheel, bool>> list;
    list.reserve(wheels.size());
    for (const VehicleWheel& wheel : wheels) list.emplace_back(wheel, true);
    return list;
}

}  // namespace kestrum
