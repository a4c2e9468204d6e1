#include "moving/wheel_recognition.hpp"

#include <cmath>

namespace kestrum {

std::string_view message(WheelRecognitionError error) {
    switch (error) {
        case WheelRecognitionError::EmptyModel:
            return "Wheel recognition requires nonempty triangles with nonzero extent";
        case WheelRecognitionError::NonFiniteCoordinates:
            return "Wheel recognition coordinates must be finite";
        case WheelRecognitionError::NonFiniteFit:
            return "Wheel recognition produced a nonfinite geometric fit";
        case WheelRecognitionError::StorageAllocation:
            return "Could not allocate wheel recognition storage";
        case WheelRecognitionError::NotInThisBuild:
            return "Wheel recognition is not in this build";
    }
    return "Wheel recognition failed";
}

std::expected<std::vector<VehicleWheel>, WheelRecognitionError> recognise_wheels(std::span<const Triangle> triangles,
                                                                                 const WheelAxisMap& /*axes*/) {
    if (triangles.empty()) return std::unexpected(WheelRecognitionError::EmptyModel);
    std::array<float, 3> lo = triangles.front().v[0];
    std::array<float, 3> hi = lo;
    for (const Triangle& t : triangles) {
        for (const Vertex& v : t.v) {
            for (int a = 0; a < 3; ++a) {
                if (!std::isfinite(v[a])) return std::unexpected(WheelRecognitionError::NonFiniteCoordinates);
                lo[a] = std::fmin(lo[a], v[a]);
                hi[a] = std::fmax(hi[a], v[a]);
            }
        }
    }
    if (lo == hi) return std::unexpected(WheelRecognitionError::EmptyModel);
    return std::unexpected(WheelRecognitionError::NotInThisBuild);
}

}  // namespace kestrum
