/*
 * Works out a model's wheels from one of two sources. A non-empty array of described wheels takes
 * precedence, but only as a whole: one damaged entry discards them all and the model's parts are
 * used instead. Parts assign triangle ranges to wheel numbers; the ranges of one number are merged
 * into a single axis-aligned box, and the box's extents give axle, radius and width. Either way
 * the axes have unit length and the score is 1, with wheels in array order from the first source
 * and by ascending number from the second.
 */
#include "app/link/blender_wheels.hpp"

#include "app/link/link_json_kinds.hpp"
#include "core/console_output.hpp"
#include "platform/environment.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

namespace kestrum {

namespace {

using Vec3 = std::array<double, 3>;

// A missing key, a value of another kind and a non-finite number all give none, so the caller
// needs a single test.
std::optional<double> finite_number(const nlohmann::json& entry, const char* key) {
    const auto found = entry.find(key);
    if (found == entry.end()) return std::nullopt;
    const auto value = link_json_number(*found);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

// Takes exactly three finite numbers; a longer array is refused, not cut short.
std::optional<Vec3> finite_triple(const nlohmann::json& entry, const char* key) {
    const auto found = entry.find(key);
    if (found == entry.end() || !found->is_array() || found->size() != 3) return std::nullopt;
    Vec3 triple;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto value = link_json_number((*found)[i]);
        if (!value || !std::isfinite(*value)) return std::nullopt;
        triple[i] = *value;
    }
    return triple;
}

// One entry of "wheels"; none when it is damaged.
std::optional<VehicleWheel> sound_wheel_entry(const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto center = finite_triple(entry, "center");
    const auto axis = finite_triple(entry, "axis");
    const auto radius = finite_number(entry, "radius");
    const auto width = finite_number(entry, "width");
    // A width of zero is accepted, a radius of zero is not. The negated comparisons follow the
    // presence tests, which guard the dereferencing.
    if (!center || !axis || !radius || !(*radius > 0.0) || !width || !(*width >= 0.0)) return std::nullopt;
    const auto [ax, ay, az] = *axis;
    // Refuses an axis without direction, including one so short that its squares underflow to
    // zero. A sum that overflows to infinity still passes.
    if (!(ax * ax + ay * ay + az * az > 0.0)) return std::nullopt;
    // hypot keeps a long axis from overflowing to an infinite length and a zero vector.
    const double length = std::hypot(ax, ay, az);
    // Scales the axis to unit length: (0, 3, 4) has length 5 and becomes (0, 0.6, 0.8).
    return VehicleWheel{
        .center = *center, .axis = {ax / length, ay / length, az / length}, .radius = *radius, .width = *width, .score = 1.0};
}

// Every entry read, or none at the first damaged one.
std::optional<std::vector<VehicleWheel>> wheels_from_entries(const nlohmann::json& entries) {
    std::vector<VehicleWheel> wheels;
    for (const nlohmann::json& entry : entries) {
        auto wheel = sound_wheel_entry(entry);
        if (!wheel) return std::nullopt;
        wheels.push_back(*wheel);
    }
    return wheels;
}

// Prints only when the environment variable is present, and covers only wheels from the add-on's
// own entries, not those derived from boxes.
void log_wheels(const std::vector<VehicleWheel>& wheels) {
    if (!platform::env_present("KESTRUM_WHEEL_LOG")) return;
    for (std::size_t i = 0; i < wheels.size(); ++i) {
        const VehicleWheel& w = wheels[i];
        print_line(fmt::format("Blender wheel {}: centre [{:.4f}, {:.4f}, {:.4f}] m, axis [{:.4f}, {:.4f}, {:.4f}], "
                               "radius {:.4f} m, width {:.4f} m",
                               i + 1, w.center[0], w.center[1], w.center[2], w.axis[0], w.axis[1], w.axis[2], w.radius,
                               w.width));
    }
}

// Starts inverted, so the first corner sets both limits without a special case, and an untouched
// box can be told by its minimum exceeding its maximum.
struct WheelBox {
    Vec3 min{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
             std::numeric_limits<double>::infinity()};
    Vec3 max{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
             -std::numeric_limits<double>::infinity()};
};

void widen(WheelBox& box, const Triangle& triangle) {
    for (const Vertex& corner : triangle.v) {
        for (std::size_t axis = 0; axis < 3; ++axis) {
            const double value = corner[axis];
            // Passes over this axis alone; the corner's other coordinates still widen the box.
            if (std::isnan(value)) continue;
            box.min[axis] = std::min(box.min[axis], value);
            box.max[axis] = std::max(box.max[axis], value);
        }
    }
}

// Zero stands for a missing or unusable value, which the caller reads as no wheel, a start at the
// first triangle or an empty range, depending on the key.
std::uint64_t unsigned_or_zero(const nlohmann::json& part, const char* key) {
    const auto found = part.find(key);
    if (found == part.end()) return 0;
    return link_json_unsigned(*found).value_or(0);
}

// The box of each wheel number that some part names, by ascending number.
std::map<std::uint64_t, WheelBox> wheel_boxes(std::span<const Triangle> triangles, const nlohmann::json& parts) {
    std::map<std::uint64_t, WheelBox> boxes;
    for (const nlohmann::json& part : parts) {
        if (!part.is_object() || part.empty()) continue;
        const std::uint64_t number = unsigned_or_zero(part, "wheel");
        if (number == 0) continue;
        // Parts that share a number widen the same box. The entry is made before the range is
        // checked, so a number whose parts reach no triangle keeps an inverted box.
        WheelBox& box = boxes[number];
        const std::uint64_t first = unsigned_or_zero(part, "first");
        // Must precede the subtraction below, which would wrap for a start past the end. A count
        // that runs over is cut: start 90 and count 50 in 100 triangles leave 10.
        if (first >= triangles.size()) continue;
        const std::uint64_t count = std::min<std::uint64_t>(unsigned_or_zero(part, "count"), triangles.size() - first);
        for (const Triangle& triangle : triangles.subspan(first, count)) widen(box, triangle);
    }
    return boxes;
}

// The wheel of a box: the axle along its thinnest extent (x before y before z on a tie).
VehicleWheel wheel_of_box(const WheelBox& box) {
    Vec3 extent;
    Vec3 center;
    for (std::size_t i = 0; i < 3; ++i) {
        extent[i] = box.max[i] - box.min[i];
        center[i] = (box.min[i] + box.max[i]) / 2.0;
    }
    std::size_t axle = 0;
    // The strict comparisons settle ties: z must be thinner than both others, and y thinner than
    // x, to displace x.
    if (extent[2] < std::min(extent[0], extent[1])) {
        axle = 2;
    } else if (extent[1] < extent[0]) {
        axle = 1;
    }
    VehicleWheel wheel{.center = center, .axis = {}, .radius = 0.0, .width = extent[axle], .score = 1.0};
    wheel.axis[axle] = 1.0;
    // The two extents across the axle are both diameters, so a quarter of their sum is the mean
    // radius. Extents (0.70, 0.20, 0.66) give axle y, width 0.20 and radius 1.36 / 4 = 0.34.
    wheel.radius = (extent[(axle + 1) % 3] + extent[(axle + 2) % 3]) / 4.0;
    return wheel;
}

std::vector<VehicleWheel> wheels_from_boxes(std::span<const Triangle> triangles, const nlohmann::json* parts) {
    std::vector<VehicleWheel> wheels;
    if (parts == nullptr || !parts->is_array()) return wheels;
    for (const auto& [number, box] : wheel_boxes(triangles, *parts)) {
        // A box that no triangle reached stays inverted.
        if (box.min[0] > box.max[0]) continue;
        wheels.push_back(wheel_of_box(box));
    }
    return wheels;
}

}  // namespace

std::vector<VehicleWheel> read_blender_wheels(std::span<const Triangle> triangles, const nlohmann::json* parts,
                                              const nlohmann::json* wheels) {
    // An empty array counts as no description and leads to the parts without the message about
    // damage.
    if (wheels != nullptr && wheels->is_array() && !wheels->empty()) {
        if (auto read = wheels_from_entries(*wheels)) {
            log_wheels(*read);
            return std::move(*read);
        }
        print_line("Blender wheels: damaged \"wheels\" entry, using the wheel boxes");
    }
    return wheels_from_boxes(triangles, parts);
}

}  // namespace kestrum
