#pragma once
// A wheel as the user sees it: found by wheel recognition in the model's own coordinates and
// units, and kept by the settings and projects together with an enabled flag.
#include <array>

namespace kestrum {

struct VehicleWheel {
    std::array<double, 3> center{};  // model coordinates
    std::array<double, 3> axis{};    // axle direction, a unit vector as recognition gives it
    double radius = 0.0;             // model units
    double width = 0.0;              // full tyre width along the axle, model units
    double score = 0.0;              // recognition confidence, 0 to 1
};

}  // namespace kestrum
