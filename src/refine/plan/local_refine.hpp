#pragma once
// Local refinement of the Precise solver: one further level inside the plan's finest
// level, covering only the parent cells near sharp edges (and, on request, whole groups
// of faces), switched on by KESTRUM_LR.
#include <array>
#include <expected>
#include <span>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared_store.hpp"
#include "core/triangle.hpp"
#include "geometry/mesh/mesh.hpp"
#include "geometry/voxel/voxel_error.hpp"
#include "refine/plan/refinement_plan.hpp"

namespace kestrum {

enum class PreciseRefinementError : std::uint8_t { Layout, Data, Parameters, Order };

std::string_view message(PreciseRefinementError error);
std::string_view debug_name(PreciseRefinementError error);

// Read from KESTRUM_LR, a comma-separated list filling these fields in order.
struct LocalRefinementParams {
    double angle_deg = 30.0;          // edges at least this sharp are marked; <= 0 refines every face
    double radius_cells = 10.0;       // flatter edges are marked when their curvature radius is smaller
    std::int64_t margin_cells = 3;    // cube dilation around marked cells, parent cells
    std::int64_t downstream_cells = 0;
    std::uint32_t face_mask = 0;      // 1: faces facing -x, 2: facing +x, 4: all others
    std::int64_t brick = 0;           // >= 2 rounds the refined set up to whole bricks
};

// The next value of the list in `rest`, which it consumes: the next comma-separated piece,
// trimmed, as a 64-bit float; none at the end or at a piece that does not parse.
std::optional<double> next_lr_value(std::string_view& rest);

LocalRefinementParams parse_lr_params(std::string_view text);

// An owned error text, or the error of placing the mesh.
struct LocalRefinementError {
    std::string text;
    std::optional<VoxelError> voxel;
};

std::string message(const LocalRefinementError& error);

// What the coarsest level rests on. A finer level knows it from its parent box; the coarsest
// has none, so the caller tells it from the tunnel. Without it the box of a model standing on
// the floor (or cut by the symmetry plane) would stop two cells short of it and could not hold it.
struct CoarseLevelTouch {
    bool floor = false;
    bool symmetry = false;
};

// With KESTRUM_LR set, appends a level inside the plan's finest level around the model's
// marked edges and faces, and publishes its refined cells; without it changes nothing. The
// level's box always holds the whole model: where the marks alone would leave part of it
// outside, every face is refined; a model the parent level cannot hold so is refused.
// Signs are +1 or -1.
std::expected<void, LocalRefinementError> plan_local_refinement(RefinementPlan& plan, const TriangleMesh& mesh,
                                                                double unit_scale, std::uint64_t front_axis,
                                                                std::int8_t front_sign, std::uint64_t up_axis,
                                                                std::int8_t up_sign, CoarseLevelTouch coarse = {});

// The planning steps after the placement: `placed` are the model's triangles in the
// continuous cell coordinates of the plan's finest level.
std::expected<void, LocalRefinementError> plan_local_refinement_placed(RefinementPlan& plan,
                                                                       std::span<const Triangle> placed,
                                                                       const LocalRefinementParams& params,
                                                                       CoarseLevelTouch coarse = {});

// The refined parent cells of the last Precise plan, read by the Precise solver.
struct LocalRefinementMask {
    std::vector<std::uint8_t> flags;  // one per parent cell of the box, x fastest; 1 = refined
    std::uint64_t marked_edges = 0;
    std::uint64_t refined_cells = 0;
    std::array<std::int32_t, 3> lo{};
    std::array<std::int32_t, 3> hi{};  // inclusive
    bool on_floor = false;
    bool on_symmetry = false;
};

using LocalRefinementMaskStore = SharedStore<std::optional<LocalRefinementMask>>;

// Exclusive access to the process-wide mask. A lock left behind by a thread that failed
// while holding it stops the calling thread.
LocalRefinementMaskStore::Guard lock_local_refinement_mask();

// True after the last plan added a local level; the geometry build then keeps the last
// level from being announced to its parent.
extern std::atomic<bool> local_refinement_flag;

}  // namespace kestrum
