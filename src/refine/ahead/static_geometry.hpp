#pragma once
// The non-moving ("static") geometry of an animated model, built once for all levels on a
// background thread while the first position is built, so that every later position only
// deals with the moving triangles. Also the small helpers of the animated geometry build.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/shared_state.hpp"
#include "core/shared_store.hpp"
#include "core/triangle.hpp"
#include "geometry/mesh/mesh.hpp"
#include "geometry/voxel/grid_placement.hpp"
#include "moving/animated_static_geometry.hpp"
#include "moving/static_level.hpp"
#include "refine/levels/refinement_geometry.hpp"
#include "refine/plan/refinement_plan.hpp"

namespace kestrum {

// What of a level decides whether its static data still serves.
struct StaticLevelKey {
    std::uint32_t has_child_box = 0;
    std::array<std::int32_t, 3> child_lo{};
    std::array<std::int32_t, 3> child_hi{};
    std::uint32_t nx = 0, ny = 0, nz = 0;
    std::uint8_t symmetry = 0;
    std::uint8_t wheels = 0;  // the level receives wheel entries or the plinth flag is set

    friend bool operator==(const StaticLevelKey&, const StaticLevelKey&) = default;
};

struct StaticLevelInput {
    GridPlacement placement;
    StaticLevelKey key;
};

struct StaticGeometry {
    std::vector<AnimationEntry> entries;
    std::vector<StaticLevelKey> level_keys;
    SweepBox sweep_box;
    std::uint64_t triangle_count = 0;
    std::uint8_t fill_mode = 0;
    std::vector<GridPlacement> placements;
    std::vector<StaticLevel> levels;
    std::array<double, 3> model_centre{};
};

struct StaticBuildInputs;

// Builds the static data of one level; none when it fails. It should give up early when
// a stop is requested.
using StaticLevelBuilder =
    std::function<std::optional<StaticLevel>(const StaticBuildInputs& inputs, std::size_t level, std::stop_token stop)>;

struct StaticBuildInputs {
    std::vector<AnimationEntry> entries;
    TriangleMesh model;  // a copy, with the model's bounds
    std::vector<StaticLevelInput> levels;
    std::shared_ptr<const std::vector<LevelLattice>> lattices;
    SweepBox sweep_box;
    std::uint8_t fill_mode = 0;
    StaticLevelBuilder build_level;
};

// The background thread of one static build. Dropping the handle asks the thread to stop
// and waits for it, so the thread never outlives its handle.
class StaticBuildHandle {
public:
    StaticBuildHandle(std::jthread thread, std::shared_ptr<std::shared_ptr<StaticGeometry>> result)
        : thread_(std::move(thread)), result_(std::move(result)) {}
    StaticBuildHandle(StaticBuildHandle&&) = default;
    StaticBuildHandle& operator=(StaticBuildHandle&&) = default;

    // Waits for the thread; null when the build failed or was stopped.
    std::shared_ptr<StaticGeometry> join();
    // The thread has let go of its result, so joining it no longer waits for work.
    bool finished() const { return !result_ || result_.use_count() == 1; }

private:
    std::jthread thread_;
    std::shared_ptr<std::shared_ptr<StaticGeometry>> result_;
};

// The thread body: every level on a scoped worker of its own, all at once. Null when any
// level failed, a worker ended abnormally or a stop was requested.
std::shared_ptr<StaticGeometry> static_geometry_workers(const StaticBuildInputs& inputs, std::stop_token stop);

// The static level of level `level` of the inputs, from its placement, grid and mask;
// none when the build fails or a stop is requested first.
std::optional<StaticLevel> animation_static_level(const StaticBuildInputs& inputs, std::size_t level,
                                                  std::stop_token stop);

// Starts the background thread; the error text says why the system refused it.
std::expected<StaticBuildHandle, std::string> spawn_static_geometry_thread(StaticBuildInputs inputs);

// Starts the background build unless one is pending (or the slot is poisoned, or shutdown
// has begun). A thread the system refuses is reported and skipped: the consumer then
// builds the static part itself. True when a build was started.
bool start_static_geometry_in_background(StaticBuildInputs inputs);

using StaticBuildSlot = SharedStore<std::optional<StaticBuildHandle>>;
StaticBuildSlot::Guard lock_static_build_handle();
// Takes the pending build's handle out of the slot; none when there is none.
std::optional<StaticBuildHandle> take_static_build_handle();

using StaticSplitStore = SharedStore<std::optional<KeptStaticGeometry>>;
StaticSplitStore::Guard lock_static_split_store();

// From here on no background geometry thread is started; the pending static build is
// stopped and joined. Called once the program begins to shut down.
void shut_down_static_geometry_thread();
bool background_geometry_shutting_down();

// Whether an animated model's levels may be split into static and moving parts for this
// cosine threshold. Not for the Precise run's own sharp cosine while the sharp-edge shadow
// or ramp is on (those need the whole model), nor with KESTRUM_NO_SPLIT set.
bool split_allowed(double cosine);

// Copies of the triangles of every range, range after range. A range outside the list is
// a broken invariant.
std::vector<Triangle> gather_triangle_ranges(std::span<const Triangle> triangles,
                                             std::span<const AnimationEntry> ranges);

struct StaticBuildSummary {
    std::vector<AnimationEntry> entries;
    SweepBox sweep_box;  // all zero when there is none
    std::uint64_t triangle_count = 0;
    std::vector<StaticLevelKey> level_keys;
    std::uint8_t flag = 0;

    friend bool operator==(const StaticBuildSummary&, const StaticBuildSummary&);
};

StaticLevelKey static_level_key(const RefinementLevel& level, const LevelBuildParams& params);

StaticBuildSummary static_build_summary(std::span<const AnimationEntry> entries,
                                        const std::optional<SweepBox>& sweep_box, std::uint64_t triangle_count,
                                        std::span<const RefinementLevel> levels,
                                        std::span<const LevelBuildParams> params, std::uint8_t flag);

std::vector<GridPlacement> level_grid_records(std::span<const LevelBuildParams> params);

}  // namespace kestrum
