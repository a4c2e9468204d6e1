/*
 * Takes a model from an STL file to the geometry of each refinement level and prints what it finds
 * on the way. The loaded model's placement gives the tunnel its size, the tunnel gives the
 * refinement plan, and mesh, plan and axes together give the level geometry. Each stage needs the
 * result of the one before. The first failure ends the job and returns its message, while lines
 * printed earlier remain. The level geometry itself is dropped once its counts are printed.
 */
#include "geometry_job.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/solver_mode.hpp"
#include "geometry/mesh/mesh.hpp"
#include "geometry/mesh/mesh_check.hpp"
#include "geometry/mesh/mesh_file.hpp"
#include "geometry/mesh/placement.hpp"
#include "refine/levels/refinement_geometry_build.hpp"
#include "refine/plan/physical_setup.hpp"
#include "refine/plan/refinement_plan.hpp"

namespace kestrum {
namespace {

// Keeps the parsed axes beside the mesh so that the frontal area and the level geometry use the
// same orientation as the placement. The unit scale is not kept here and comes from the job each
// time.
struct PlacedModel {
    TriangleMesh mesh;
    Placement placement;
    SignedAxis up;
    SignedAxis front;
};

std::expected<PlacedModel, std::string> load_model(const GeometryJob& job) {
    auto mesh = read_stl_file(job.stl_path);
    // Only a failure to read the file gets the path added; other mesh errors return their own
    // message alone.
    if (!mesh && mesh.error().is_read_failure()) {
        return std::unexpected(fmt::format("Could not open {}: {}", job.stl_path, message(mesh.error())));
    }
    if (!mesh) return std::unexpected(message(mesh.error()));
    fmt::print("kestrum: {} triangles read from {}\n", mesh->triangles.size(), job.stl_path);
    // Takes the axes as text, before they are parsed below, so a bad axis name is reported only
    // after the mesh has been read and prepared.
    prepare_model(*mesh, job.unit_scale, job.up_axis, job.front_axis);

    auto up = parse_axis(job.up_axis);
    auto front = parse_axis(job.front_axis);
    if (!up) return std::unexpected(std::string(message(up.error())));
    if (!front) return std::unexpected(std::string(message(front.error())));
    // Uses the mesh's bounds as they are after the preparation, and before the mesh is moved into
    // the result.
    auto placement = place_model(mesh->min, mesh->max, job.unit_scale, *up, *front);
    if (!placement) return std::unexpected(std::string(message(placement.error())));
    return PlacedModel{std::move(*mesh), *placement, *up, *front};
}

// The model's first placed extent serves as reference length. Fields not set here keep their
// defaults, among them `symmetry` and `floor`, which the geometry build reads later.
TunnelSpec tunnel_for(const GeometryJob& job, const Placement& placement) {
    TunnelSpec tunnel;
    tunnel.reference_length = placement.extents[0];
    tunnel.model_extents = placement.extents;
    tunnel.speed_kmh = job.speed_kmh;
    tunnel.smallest_cell_mm = job.smallest_cell_mm;
    tunnel.levels = job.levels;
    return tunnel;
}

ModelAxes axes_of(const PlacedModel& model, double unit_scale) {
    ModelAxes axes;
    axes.unit_scale = unit_scale;
    axes.up_axis = model.up.index;
    axes.up_sign = model.up.sign;
    axes.front_axis = model.front.index;
    axes.front_sign = model.front.sign;
    return axes;
}

void print_plan(const RefinementPlan& plan) {
    const PhysicalSetup& setup = plan.setup;
    fmt::print("kestrum: coarse cell {:.1f} mm, finest cell {:.1f} mm, Reynolds number {:.3e}, tau {:.5f}\n",
               setup.coarse_cell_mm, setup.finest_cell_mm, setup.reynolds, setup.tau);
    for (std::size_t j = 0; j < plan.levels.size(); ++j) {
        const RefinementLevel& level = plan.levels[j];
        // `dx` is in metres, unlike the setup's cell sizes, which are already in millimetres:
        // 0.004 prints as 4.0 mm.
        fmt::print("kestrum: level {}: {} x {} x {} cells, cell {:.1f} mm\n", j, level.nx, level.ny, level.nz,
                   1000.0 * level.dx);
    }
}

void print_geometry(const std::vector<LevelGeometry>& levels) {
    for (std::size_t j = 0; j < levels.size(); ++j) {
        fmt::print("kestrum: level {}: {} solid cells, {} boundary cells, {} links without surface\n", j,
                   levels[j].solid_count, levels[j].boundary_count, levels[j].missed_link_count);
    }
}

}  // namespace

std::expected<void, std::string> run_geometry_job(const GeometryJob& job) {
    auto model = load_model(job);
    if (!model) return std::unexpected(model.error());
    auto area = frontal_area(model->mesh, job.unit_scale, model->up, model->front);
    if (!area) return std::unexpected(std::string(message(area.error())));
    fmt::print("kestrum: model {:.3f} x {:.3f} x {:.3f} m, frontal area {:.3f} m²\n", model->placement.extents[0],
               model->placement.extents[1], model->placement.extents[2], *area);

    const TunnelSpec tunnel = tunnel_for(job, model->placement);
    RefinementOptions options;
    auto plan = plan_refinement(tunnel, options, SolverMode::Fast);
    if (!plan) return std::unexpected(message(plan.error()));
    print_plan(*plan);

    // A cosine, not an angle: 0.766 corresponds to about 40 degrees.
    const double fast_mid_crease_cosine = 0.766;
    auto geometry = build_refinement_geometry(model->mesh, *plan, axes_of(*model, job.unit_scale),
                                              tunnel.symmetry, tunnel.floor, {}, fast_mid_crease_cosine);
    if (!geometry) return std::unexpected(message(geometry.error()));
    print_geometry(*geometry);
    return {};
}

}  // namespace kestrum
