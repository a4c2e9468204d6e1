/*
 * Carries wheel centres and axes along with the moving objects for one animation position. Each
 * wheel is linked by its id to a part, by that part's first triangle to a moving object, and by
 * the position to one matrix of that object. A break anywhere in this chain leaves the wheel as
 * the header has it. The inputs are only read; the result is a new array.
 */
#include "app/link/animation_wheels.hpp"

#include <cmath>

#include "app/link/link_json_kinds.hpp"

namespace kestrum {

namespace {

using Json = nlohmann::json;

// Only a non-negative integer written without fraction or exponent counts.
std::optional<std::uint64_t> unsigned_member(const Json& object, const char* key) {
    const Json* value = link_json_member(object, key);
    if (!value || !value->is_number_unsigned()) return std::nullopt;
    return value->get<std::uint64_t>();
}

// The first three numbers of a "center" or "axis" array; extra elements are ignored.
std::optional<Point3> three_numbers(const Json& object, const char* key) {
    const Json* value = link_json_member(object, key);
    if (!value || !value->is_array() || value->size() < 3) return std::nullopt;
    Point3 p{};
    for (std::size_t i = 0; i < 3; ++i) {
        const Json& n = (*value)[i];
        if (!n.is_number()) return std::nullopt;
        p[i] = n.get<double>();
    }
    return p;
}

// Of the parts carrying wheel `id`, the one with the largest count; the later one wins a tie.
const Json* carrying_part(const Json& parts, std::uint64_t id) {
    const Json* chosen = nullptr;
    std::uint64_t best = 0;
    for (const Json& part : parts) {
        // A part whose "wheel" is missing or not an unsigned integer yields no value, which never
        // equals an id, so it is skipped.
        if (!part.is_object() || unsigned_member(part, "wheel") != id) continue;
        const std::uint64_t count = unsigned_member(part, "count").value_or(0);
        // The null test lets a part with count 0 be chosen when it comes first. Counts 10, 40, 40
        // choose the third part.
        if (!chosen || best <= count) {
            chosen = &part;
            best = count;
        }
    }
    return chosen;
}

// The pointer refers into the object's own matrix list, so it holds only while that list is
// unchanged. The first object with a matching start decides: if its list is too short for the
// position, the result is null and later objects are not tried.
const AnimationMatrix* matrix_at(std::span<const MovingObject> objects, std::uint64_t first, std::uint64_t position) {
    for (const MovingObject& object : objects) {
        if (object.first != first) continue;
        return position < object.matrices.size() ? &object.matrices[position] : nullptr;
    }
    return nullptr;
}

Json point_json(const Point3& p) {
    Json array = Json::array();
    for (double v : p) array.push_back(std::isfinite(v) ? Json(v) : Json(nullptr));
    return array;
}

std::optional<Json> moved_wheel(const Json& wheel, const Json& parts, std::span<const MovingObject> objects,
                                std::uint64_t position) {
    const auto id = unsigned_member(wheel, "wheel");
    if (!id) return std::nullopt;
    const Json* part = carrying_part(parts, *id);
    if (!part) return std::nullopt;
    const auto first = unsigned_member(*part, "first");
    if (!first) return std::nullopt;
    const AnimationMatrix* m = matrix_at(objects, *first, position);
    const auto centre = three_numbers(wheel, "center");
    const auto axis = three_numbers(wheel, "axis");
    if (!m || !centre || !axis) return std::nullopt;
    // Copying the whole wheel keeps its other members; only the centre, moved as a point, and the
    // axis, turned as a direction, are replaced.
    Json moved = wheel;
    moved["center"] = point_json(pose_point(*m, *centre));
    moved["axis"] = point_json(turn_direction(*m, *axis));
    return moved;
}

}  // namespace

std::optional<Json> pose_animation_wheels(const Json& header, std::span<const MovingObject> moving_objects,
                                          std::uint64_t position) {
    if (!header.is_object() || header.empty()) return std::nullopt;
    const Json* wheels = link_json_member(header, "wheels");
    const Json* parts = link_json_member(header, "parts");
    if (!wheels || !wheels->is_array() || !parts || !parts->is_array()) return std::nullopt;
    bool any_moved = false;
    Json result = Json::array();
    for (const Json& wheel : *wheels) {
        auto moved = moved_wheel(wheel, *parts, moving_objects, position);
        // A wheel counts as moved once its chain is complete, even if the matrix leaves it in
        // place.
        any_moved = any_moved || moved.has_value();
        // Wheels that are not tied are copied through, so indices still match the header's array.
        result.push_back(moved ? std::move(*moved) : wheel);
    }
    if (!any_moved) return std::nullopt;
    return result;
}

}  // namespace kestrum
