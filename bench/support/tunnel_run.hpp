#pragma once
// A sample model placed in the program's default tunnel: the run settings and the physical
// setup that the benchmarks hand to the single-grid builder.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "amr/run_settings.hpp"
#include "core/solver_mode.hpp"
#include "geometry/mesh/placement.hpp"
#include "refine/levels/refinement_geometry.hpp"
#include "refine/plan/physical_setup.hpp"

namespace kestrum::bench {

struct TunnelRunOptions {
    std::string model;  // STL path
    double unit_scale = 1.0;  // metres per model unit
    std::string up = "+z";
    std::string front = "-y";
    double speed_kmh = 216.0;
    std::optional<double> cell_mm;  // none: `cells_across` cells along the model's length
    double cells_across = 24.0;
    bool floor = true;  // a floor at rest under the model
    bool symmetry = false;  // a half model at the symmetry plane
    SolverMode mode = SolverMode::Fast;
};

struct TunnelRun {
    RunSettings settings;
    PhysicalSetup setup;
};

// The model read and placed at `unit_scale` metres per model unit: run settings with the mesh
// and its axes (the tunnel left at its defaults) and the placement; the error says which step
// failed.
struct PlacedModel {
    RunSettings settings;
    Placement placement;
};
std::expected<PlacedModel, std::string> placed_model(const std::string& model, const std::string& up,
                                                     const std::string& front, double unit_scale = 1.0);

// The model read, placed at unit scale and checked in the default tunnel (distances in
// model lengths, no refinement levels); the error says which step failed.
std::expected<TunnelRun, std::string> default_tunnel_run(const TunnelRunOptions& options);

// An empty n × n × n tunnel in place of the placed model: the setup's grid set to it and its one
// all-fluid level (the voxeliser refuses a grid without solid cells; the builder takes it).
std::vector<LevelGeometry> empty_tunnel_level(PhysicalSetup& setup, std::uint32_t n);

}  // namespace kestrum::bench
