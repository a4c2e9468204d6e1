/*
 * Turns the run's wheels into single-precision records in one level's cell units, giving up on the
 * whole list at the first wheel that fails. Limits on the list come first; then each wheel is
 * checked in double precision, its axis normalised and its lengths scaled. The last tests look at
 * the finished float record, so values that fail only after narrowing are refused too.
 */
#include "amr/wheel_gpu_records.hpp"

#include <cmath>

namespace kestrum {

namespace {

const char* const kTooManyWheels = "At most eight wheels are supported";
const char* const kNeedsMovingFloor = "Wheel rotation requires --floor=moving";
const char* const kInvalidWheel =
    "Wheel coordinates/axis must be finite, radius positive, halfwidth nonnegative and axis nonzero";
const char* const kNotTransverse = "Wheel axes must be transverse (normalized |axis_z| >= .5)";
const char* const kRotationUnderflow = "Wheel rotation underflows FP32";

bool finite3(const std::array<double, 3>& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

std::expected<ModelWheel, std::string> wheel_record(const RunWheel& wheel, const PhysicalSetup& setup,
                                                    const std::array<double, 3>& origin, std::uint32_t scale) {
    const double length = std::hypot(std::hypot(wheel.axis[0], wheel.axis[1]), wheel.axis[2]);
    // Negative zero must fail as a radius and pass as a half width, hence > and >= on doubles.
    const bool valid = finite3(wheel.centre) && finite3(wheel.axis) && std::isfinite(wheel.radius) &&
                       wheel.radius > 0.0 && std::isfinite(wheel.width) && wheel.width >= 0.0 &&
                       std::isfinite(length) && length > 0.0;
    if (!valid) return std::unexpected(kInvalidWheel);
    // Safe to divide only after the check above, which refuses a zero or infinite length.
    std::array<double, 3> n{wheel.axis[0] / length, wheel.axis[1] / length, wheel.axis[2] / length};
    // The test uses the unit axis: (0, 3, 4) gives 0.8 and passes, (0, 2, 1) gives about 0.45 and
    // is refused.
    if (std::fabs(n[2]) < 0.5) return std::unexpected(kNotTransverse);
    // The axle points towards +z, so the contact patch moves downstream with the floor.
    if (n[2] < 0.0) n = {-n[0], -n[1], -n[2]};

    const double s = scale;
    // Radius in level cells: 0.3 with dx 0.01 and scale 2 gives 60.
    const double radius = wheel.radius / setup.dx * s;
    ModelWheel record;
    for (int k = 0; k < 3; ++k) {
        // The origin is subtracted in coarse cells, before scaling, and the half cell in level
        // cells, after it: (10 + 20 - 5) * 2 - 0.5 = 49.5.
        record.centre[k] = static_cast<float>((wheel.centre[k] / setup.dx + setup.model_position[k] - origin[k]) * s - 0.5);
        // As n has unit length, omega times the radius gives back lattice_speed at the rim: 0.06
        // over 30 cells is 0.002.
        record.omega[k] = static_cast<float>(n[k] * setup.lattice_speed / radius);
    }
    record.radius = static_cast<float>(radius);
    record.half_width = static_cast<float>(wheel.width / setup.dx * s);

    const ModelWheel one[1] = {record};
    // A trial call: the velocity is dropped and only a refusal of this record counts.
    if (auto check = wheel_wall_velocity(0, 3, 0, one, true); !check) {
        return std::unexpected(std::string(message(check.error())));
    }
    const Vec3f& w = record.omega;
    // Squares in float vanish before the components do: 1e-23 is still nonzero, but its square
    // rounds to 0.
    if ((w[0] * w[0] + w[1] * w[1]) + w[2] * w[2] == 0.0f) return std::unexpected(kRotationUnderflow);
    return record;
}

}  // namespace

std::expected<std::vector<ModelWheel>, std::string> wheel_gpu_records(const RunSettings& settings,
                                                                      const PhysicalSetup& setup,
                                                                      const std::array<double, 3>& level_origin,
                                                                      std::uint32_t level_scale) {
    if (settings.wheels.size() > kMaxModelWheels) return std::unexpected(kTooManyWheels);
    // Without wheels every floor kind passes and the result is an empty list.
    if (!settings.wheels.empty() && settings.tunnel.floor != FloorKind::moving)
        return std::unexpected(kNeedsMovingFloor);
    std::vector<ModelWheel> records;
    records.reserve(settings.wheels.size());
    for (const RunWheel& wheel : settings.wheels) {
        auto record = wheel_record(wheel, setup, level_origin, level_scale);
        if (!record) return std::unexpected(record.error());
        records.push_back(*record);
    }
    return records;
}

}  // namespace kestrum
