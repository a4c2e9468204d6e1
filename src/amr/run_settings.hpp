#pragma once
// The settings of one Fast or Mid run as the solver side hands them to the run checks, the
// configuration and the model builders.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "geometry/mesh/mesh.hpp"
#include "refine/levels/refinement_geometry.hpp"
#include "refine/plan/physical_setup.hpp"

namespace kestrum {

// A wheel of the run in metres in the tunnel frame (x along the flow, y up, z across),
// centred on the model's box; `axis` is a unit vector with z >= 0.5 and `width` the half
// width of the tyre.
struct TunnelWheel {
    std::array<double, 3> centre{};
    double radius = 0.0;
    std::array<double, 3> axis{};
    double width = 0.0;
};
using RunWheel = TunnelWheel;

// Turbulence selector value of a run without the Spalart-Allmaras model.
inline constexpr std::uint32_t kNoTurbulenceModel = 2;

struct RunSettings {
    TunnelSpec tunnel;  // physical settings, floor kind, symmetry plane, refinement level count
    std::shared_ptr<const TriangleMesh> mesh;
    ModelAxes axes;
    std::vector<TunnelWheel> wheels;
    std::uint8_t closed_tunnel = 0;
    std::uint32_t turbulence = kNoTurbulenceModel;
    double c_des = 0.7;  // DDES constant of the Mid Spalart-Allmaras model
    std::vector<std::uint32_t> batch_sizes{32};
    bool verify = false;
};

}  // namespace kestrum
