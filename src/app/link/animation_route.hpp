#pragma once
// The decisions taken once when an animation is queued: whether its run starts from air at
// rest, which route the heavy moving objects take while they move (the GPU window of
// re-voxelised parts, or whole models built on the CPU), which moving objects move as one
// part, and the animation state the solver side and the geometry builders read.
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/link/animation_job.hpp"
#include "core/moving_parts.hpp"
#include "core/shared_state.hpp"
#include "geometry/mesh/mesh.hpp"

namespace kestrum {

struct AppState;

inline constexpr std::uint64_t kDefaultHeavyTriangles = 500000;
inline constexpr std::uint64_t kRampStepsFromRest = 1600;

struct StartFromRest {
    bool from_rest = false;
    double runs_factor = 1.0;  // runs the GPU holds at once while the new run builds
};

// Decides the start from rest of the message's `start`: a job that waits for its start, or
// KESTRUM_NO_FROM_REST, keeps the flow; otherwise the running solver is stopped and the new
// run ramps its inflow over 1600 steps. Sets the ramp override either way.
StartFromRest start_from_rest(AppState& app, const nlohmann::json& header);

// The heavy threshold in triangles: KESTRUM_GV_HEAVY, else 500000.
std::uint64_t heavy_triangle_threshold();

// Whether the received triangles form a closed surface; a failed analysis counts as closed.
bool route_closed_test(const TriangleMesh& received);

// The box of the triangles [first, end) of `mesh`; the empty box for an empty range.
SweepBox triangle_range_box(const TriangleMesh& mesh, std::uint64_t first, std::uint64_t end);

// The box the given moving objects cover over all their matrices (the rest pose not added).
SweepBox swept_box(std::span<const MovingObject> objects, const TriangleMesh& received,
                   std::span<const std::size_t> which);
SweepBox animation_sweep_box_of(std::span<const MovingObject> objects, const TriangleMesh& received);

// The number of occupied cubes of edge `cell` (metres) among the corners of the moving
// triangles, kept apart per moving object, estimated by linear counting over a 16 MiB bitmap.
double count_vertex_clusters(std::span<const MovingObject> objects, const TriangleMesh& received, double cell);

struct GpuWindowInputs {
    const nlohmann::json& header;
    const TriangleMesh& received;
    std::span<const MovingObject> objects;
    const SweepBox& sweep;
    bool closed = false;
    double runs_factor = 1.0;
};

// Whether a GPU window of re-voxelised moving parts fits beside the run(s) in GPU memory.
bool estimate_gpu_window(const AppState& app, const GpuWindowInputs& in);

enum class HeavyRoute : std::uint8_t { Cpu, Gpu };

struct RouteChoice {
    HeavyRoute route = HeavyRoute::Cpu;
    std::uint64_t heavy_threshold = kDefaultHeavyTriangles;
};

// KESTRUM_ROUTE "cpu" or "gpu" forces the route; otherwise KESTRUM_GV_TRI or a window that
// fits takes the GPU route. The GPU route makes every group light.
RouteChoice choose_heavy_route(bool fits, std::uint64_t heavy_threshold);

// Every element of every matrix within (|a| + 1) · 1e-9 of the other's; lists of different
// lengths never match.
bool matrices_match(std::span<const AnimationMatrix> a, std::span<const AnimationMatrix> b);

// The first representative whose matrices match those of `object`.
std::optional<std::size_t> find_motion_group(std::span<const MovingObject> objects,
                                             std::span<const std::size_t> representatives, std::size_t object);

struct MotionGroups {
    std::uint64_t count = 0;
    std::vector<std::uint64_t> part_numbers;  // one per moving object
    std::vector<SweepBox> rest_boxes;         // one per group, in part-number order
    std::vector<std::uint64_t> triangles;     // one per group, in part-number order
};

// Groups the objects that move alike and numbers the groups: light ones first, each class by
// the volume of its rest box, ties in the order first met.
MotionGroups order_motion_groups(std::span<const MovingObject> objects, const TriangleMesh& received,
                                 std::uint64_t heavy_threshold);

// The first moving object of every heavy group, in part-number order, with reference frame 0.
std::vector<HeavyObject> collect_heavy_objects(const MotionGroups& groups, std::span<const MovingObject> objects,
                                               std::uint64_t heavy_threshold);

// Whether one of the listed objects has a matrix that does not match its first.
bool any_part_moves(std::span<const HeavyObject> listed, std::span<const MovingObject> objects);

struct PublishedAnimation {
    std::vector<MovingPart> window_parts;
    GpuWindowState gpu_window_state = GpuWindowState::Done;
};

// Publishes the animation state the solver side reads, in a fixed order: part numbers,
// moving parts and window box cleared, entries, the animation's box, the light pose lists;
// with a start from rest and a wanted GPU window the parts at rest are published at once.
PublishedAnimation publish_animation_state(std::span<const MovingObject> objects, const TriangleMesh& received,
                                           const MotionGroups& groups, std::span<const HeavyObject> heavy,
                                           const SweepBox& sweep, bool from_rest);

// The rest box of every moving object in `mesh`; the empty box for a range past its end.
std::vector<SweepBox> bounds_per_part(std::span<const MovingObject> objects, const TriangleMesh& mesh);

// Clears everything publish_animation_state and the heavy-parts flag left for the solver side.
void clear_published_animation_state();

}  // namespace kestrum
