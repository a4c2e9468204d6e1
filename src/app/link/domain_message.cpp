#include "app/link/domain_message.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "app/project/model_placement_check.hpp"
#include "app/sim/run_setup.hpp"
#include "core/saturating_cast.hpp"
#include "geometry/mesh/placement.hpp"

namespace kestrum {

namespace {

using Json = nlohmann::json;
using Point = std::array<double, 3>;

// Blocks of this many cubes about fill the finest level in the add-on's drawing.
constexpr double kBlocksPerLevel = 64.0;

// From coarse cells of the tunnel grid to metres in the add-on's frame.
struct BlenderFrame {
    AxisRows axes{};  // row r: tunnel axis r in model axes
    Point origin{};   // the model's centre, coarse cells
    double dx = 0.0;  // coarse cell, metres
    Point centre{};   // the model's centre, add-on's frame
};

struct Box {
    Point min{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
              std::numeric_limits<double>::infinity()};
    Point max{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
              -std::numeric_limits<double>::infinity()};
};

// A grid point taken relative to the model's centre, in metres, and turned back into the
// model's axes by the transposed placement.
Point to_blender(const BlenderFrame& frame, const Point& cell) {
    Point tunnel{};
    for (int r = 0; r < 3; ++r) tunnel[r] = (cell[r] - frame.origin[r]) * frame.dx;
    Point model = frame.centre;
    for (int m = 0; m < 3; ++m) {
        for (int r = 0; r < 3; ++r) {
            if (frame.axes[r][m] != 0) model[m] += frame.axes[r][m] * tunnel[r];
        }
    }
    return model;
}

// The add-on's box around the eight corners of a grid box; NaN coordinates are passed over.
Box blender_box(const BlenderFrame& frame, const Point& lo, const Point& hi) {
    Box box;
    for (int corner = 0; corner < 8; ++corner) {
        const Point cell{(corner & 1) ? hi[0] : lo[0], (corner & 2) ? hi[1] : lo[1], (corner & 4) ? hi[2] : lo[2]};
        const Point p = to_blender(frame, cell);
        for (int a = 0; a < 3; ++a) {
            box.min[a] = std::fmin(box.min[a], p[a]);
            box.max[a] = std::fmax(box.max[a], p[a]);
        }
    }
    return box;
}

Json point_json(const Point& p) { return Json::array({p[0], p[1], p[2]}); }

Json box_json(const Box& box) { return Json{{"max", point_json(box.max)}, {"min", point_json(box.min)}}; }

Json level_json(const BlenderFrame& frame, const LevelBox& level, int k, bool symmetric) {
    const double top_z = level.origin[2] + level.size[2];
    const Point lo{level.origin[0], level.origin[1], symmetric ? -top_z : level.origin[2]};
    const Point hi{level.origin[0] + level.size[0], level.origin[1] + level.size[1], top_z};
    Json object = box_json(blender_box(frame, lo, hi));
    object["level"] = static_cast<std::uint64_t>(k);
    object["cell_m"] = std::ldexp(frame.dx, -k);
    return object;
}

// Rounds half away from zero, at least 1 (NaN too).
double at_least_one(double value) { return std::fmax(std::round(value), 1.0); }

// The finest level cut into cubic blocks of about a 64th of its volume: their edge in finest
// cells and how many lie along the add-on's x, y and z (across, along the flow, up).
Json blocks_json(const DomainPlan& plan) {
    const std::size_t n = plan.levels.size();
    const LevelBox& finest = plan.levels.back();
    const double refinement = std::ldexp(1.0, static_cast<int>(n));
    const double fx = at_least_one(finest.size[0] * refinement);
    const double fy = at_least_one(finest.size[1] * refinement);
    double fz = at_least_one(finest.size[2] * refinement);
    if (plan.symmetric) fz *= 2.0;
    const double edge = at_least_one(std::cbrt(fx * fy * fz / kBlocksPerLevel));
    return Json{{"count", Json::array({truncate_to_u64(at_least_one(fz / edge)), truncate_to_u64(at_least_one(fx / edge)),
                                       truncate_to_u64(at_least_one(fy / edge))})},
                {"edge_cells", truncate_to_u64(edge)},
                {"level", truncate_to_u64(static_cast<double>(n))}};
}

}  // namespace

Json build_domain_reply(const DomainPlan& plan, const TriangleMesh& mesh, const Json& model_id, bool has_floor) {
    BlenderFrame frame;
    // The placement of the add-on's axes is a fixed signed permutation whatever the model, so
    // it is taken from the axes alone and holds for a model that cannot be placed too.
    frame.axes = placement_axes(kBlenderUp, kBlenderFront);
    frame.origin = plan.origin;
    frame.dx = plan.scale;
    for (int a = 0; a < 3; ++a) frame.centre[a] = (static_cast<double>(mesh.min[a]) + mesh.max[a]) / 2.0;

    // With the symmetry plane the grid holds one half; the tunnel is both halves.
    const Point dims{static_cast<double>(plan.dims[0]), static_cast<double>(plan.dims[1]),
                     static_cast<double>(plan.dims[2])};
    const Box tunnel = blender_box(frame, {0.0, 0.0, plan.symmetric ? -dims[2] : 0.0}, dims);

    Json levels = Json::array();
    for (std::size_t i = 0; i < plan.levels.size(); ++i) {
        levels.push_back(level_json(frame, plan.levels[i], static_cast<int>(i + 1), plan.symmetric));
    }

    Json reply = Json::object();
    reply["type"] = "domain";
    reply["model_id"] = model_id;
    reply["d_m"] = frame.dx * plan.cells_per_d;
    reply["tunnel"] = box_json(tunnel);
    reply["floor_z"] = has_floor ? Json(tunnel.min[2]) : Json(nullptr);
    reply["symmetry_x"] = plan.symmetric ? Json(frame.centre[0]) : Json(nullptr);
    reply["levels"] = std::move(levels);
    reply["blocks"] = plan.levels.empty() ? Json(nullptr) : blocks_json(plan);
    return reply;
}

std::expected<DomainPlan, std::string> plan_domain_levels(const Settings& settings, const TriangleMesh& mesh,
                                                          double scale) {
    Settings fast = settings;
    fast.solver_mode.set("fast");
    fast.stop_when.set("never");
    return plan_level_boxes(fast, mesh, scale);
}

}  // namespace kestrum
