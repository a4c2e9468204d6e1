/*
 * Builds the non-moving part of an animated model on a background thread and hands it over through
 * one locked slot. A start moves the inputs into a thread, which runs the level builder for the
 * levels in parallel and gathers the results into one geometry; whoever takes the handle out of
 * the slot joins it to get that geometry, or null. A shutdown flag refuses new starts, and the
 * shutdown call sets it before it drops the pending handle. Other functions derive the keys and
 * summaries by which a finished build is compared with a wanted one.
 */
#include "refine/ahead/static_geometry.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/diagnostic_logs.hpp"
#include "core/elapsed.hpp"
#include "core/fatal_error.hpp"
#include "core/par.hpp"
#include "core/precise_tuning.hpp"
#include "geometry/voxel/voxel.hpp"

namespace kestrum {

namespace {

std::atomic<bool> shutting_down{false};

StaticBuildSlot& static_build_slot() {
    static StaticBuildSlot slot;
    return slot;
}

// The corners are widened to double before they are added, so the sum is not rounded to a narrower
// type; min -1 and max 4 give 1.5.
std::array<double, 3> bounds_centre(const TriangleMesh& mesh) {
    std::array<double, 3> centre{};
    for (int a = 0; a < 3; ++a) centre[a] = (static_cast<double>(mesh.min[a]) + mesh.max[a]) / 2.0;
    return centre;
}

StaticGeometry assemble_static_geometry(const StaticBuildInputs& inputs, std::vector<StaticLevel> levels) {
    StaticGeometry geometry;
    geometry.entries = inputs.entries;
    for (const auto& level : inputs.levels) {
        geometry.level_keys.push_back(level.key);
        geometry.placements.push_back(level.placement);
    }
    geometry.sweep_box = inputs.sweep_box;
    geometry.triangle_count = inputs.model.triangles.size();
    geometry.fill_mode = inputs.fill_mode;
    geometry.levels = std::move(levels);
    geometry.model_centre = bounds_centre(inputs.model);
    return geometry;
}

}  // namespace

std::optional<StaticLevel> animation_static_level(const StaticBuildInputs& inputs, std::size_t level,
                                                  std::stop_token stop) {
    if (stop.stop_requested() || level >= inputs.levels.size() || !inputs.lattices ||
        level >= inputs.lattices->size())
        return std::nullopt;
    const StaticLevelInput& input = inputs.levels[level];
    const LevelLattice& lattice = (*inputs.lattices)[level];
    LevelGrid grid;
    grid.placement = input.placement;
    grid.dims = {input.key.nx, input.key.ny, input.key.nz};
    grid.covered = CoveredBox{input.key.has_child_box != 0, input.key.child_lo, input.key.child_hi};
    grid.symmetry = input.key.symmetry;
    grid.flag = input.key.wheels;
    if (grid.dims[0] == 0 || grid.dims[1] == 0 || grid.dims[2] == 0) return std::nullopt;
    // The lattice's fill mode is reduced to one flag: 1 for kFillParity, 0 for every other mode.
    const StaticLevelRequest request{inputs.model, grid, inputs.entries, lattice.mask, inputs.sweep_box, level,
                                     std::uint8_t(lattice.fill_mode == kFillParity ? 1 : 0)};
    return build_animation_static_level(request);
}

// The thread writes the result before it ends, so the pointer may be read only after the join. A
// second call finds nothing to join and returns the same pointer.
std::shared_ptr<StaticGeometry> StaticBuildHandle::join() {
    if (thread_.joinable()) thread_.join();
    return result_ ? *result_ : nullptr;
}

std::shared_ptr<StaticGeometry> static_geometry_workers(const StaticBuildInputs& inputs, std::stop_token stop) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t level_count =
        std::min(inputs.levels.size(), inputs.lattices ? inputs.lattices->size() : std::size_t{0});
    if (!inputs.build_level) return nullptr;
    std::vector<std::optional<StaticLevel>> results(level_count);
    try {
        par_run_scoped(
            level_count,
            [&](std::size_t level) {
                // Each worker writes only the slot of its own level, and the vector has its full
                // size beforehand, so no lock is needed. A stop leaves the slots of levels not yet
                // begun empty.
                if (!stop.stop_requested()) results[level] = inputs.build_level(inputs, level, stop);
            },
            par_worker_panicked);
    } catch (const FatalError&) {
        return nullptr;  // a level worker ended abnormally: the consumer builds the static part itself
    }
    if (stop.stop_requested()) return nullptr;
    std::vector<StaticLevel> levels;
    levels.reserve(level_count);
    for (auto& result : results) {
        // The geometry is all or nothing: with levels 0 and 2 built and level 1 empty, the result
        // is null.
        if (!result) return nullptr;
        levels.push_back(std::move(*result));
    }
    fmt::print("Animation: static geometry ready in {:.1f} s (background)\n",
               seconds_since(start, std::chrono::steady_clock::now()));
    return std::make_shared<StaticGeometry>(assemble_static_geometry(inputs, std::move(levels)));
}

std::expected<StaticBuildHandle, std::string> spawn_static_geometry_thread(StaticBuildInputs inputs) {
    // Shared by the thread's closure and the handle. The closure's copy goes away when the thread
    // ends, which is what lets StaticBuildHandle::finished see a use count of 1.
    auto result = std::make_shared<std::shared_ptr<StaticGeometry>>();
    try {
        std::jthread thread([inputs = std::move(inputs), result](std::stop_token stop) {
            // An exception that leaves a thread function ends the process through std::terminate,
            // so only FatalError is let out and the rest become a null result.
            try {
                *result = static_geometry_workers(inputs, stop);
            } catch (const FatalError&) {
                throw;  // reaches the process's error report
            } catch (...) {
                *result = nullptr;  // the join yields no static geometry
            }
        });
        return StaticBuildHandle(std::move(thread), std::move(result));
    } catch (const std::system_error& error) {
        return std::unexpected(std::string(error.what()));
    }
}

bool start_static_geometry_in_background(StaticBuildInputs inputs) {
    if (shutting_down.load()) return false;
    auto guard = lock_static_build_handle();
    // The lock is held from this test to the emplace below, so two callers cannot both start a
    // build. A finished build that nobody has taken still fills the slot and blocks a new one.
    if (guard.poisoned() || guard.value().has_value()) return false;
    fmt::print("Animation: static geometry started in the background\n");
    auto handle = spawn_static_geometry_thread(std::move(inputs));
    if (!handle) {
        fmt::print("Animation: static geometry could not start in the background ({}); built when needed\n",
                   handle.error());
        return false;
    }
    guard.value().emplace(std::move(*handle));
    return true;
}

StaticBuildSlot::Guard lock_static_build_handle() { return static_build_slot().lock(); }

std::optional<StaticBuildHandle> take_static_build_handle() {
    auto guard = lock_static_build_handle();
    if (guard.poisoned()) return std::nullopt;
    // Empties the slot and moves the handle out in one step under the lock; the caller can join
    // after the guard is gone, so a long wait does not block the slot.
    return std::exchange(guard.value(), std::nullopt);
}

StaticSplitStore::Guard lock_static_split_store() { return static_geometry_store().lock(); }

void shut_down_static_geometry_thread() {
    shutting_down.store(true);
    // Dropping the handle outside the lock stops and joins the thread.
    std::optional<StaticBuildHandle> pending = take_static_build_handle();
}

bool background_geometry_shutting_down() { return shutting_down.load(); }

bool split_allowed(double cosine) {
    const PreciseTuning& tuning = precise_tuning();
    const bool sharp_treatment = tuning.sharp_shadow.load() != 0 || tuning.sharp_ramp.load() > 0.0;
    if (is_precise_sharp_cosine(cosine) && sharp_treatment) return false;
    return !env_var_present("KESTRUM_NO_SPLIT");
}

std::vector<Triangle> gather_triangle_ranges(std::span<const Triangle> triangles,
                                             std::span<const AnimationEntry> ranges) {
    std::size_t total = 0;
    for (const auto& range : ranges) {
        // All ranges are checked before anything is copied. The end is exclusive, so it may equal
        // the triangle count; ranges 2 to 5 and 7 to 8 add up to 4 triangles.
        if (range.first > range.end || range.end > triangles.size()) {
            throw FatalError("triangle range outside the model");
        }
        total += range.end - range.first;
    }
    std::vector<Triangle> gathered;
    gathered.reserve(total);
    for (const auto& range : ranges) {
        gathered.insert(gathered.end(), triangles.begin() + static_cast<std::ptrdiff_t>(range.first),
                        triangles.begin() + static_cast<std::ptrdiff_t>(range.end));
    }
    return gathered;
}

bool operator==(const StaticBuildSummary& a, const StaticBuildSummary& b) {
    // Entries must agree in number and order too; the same ranges listed in another order compare
    // unequal.
    auto same_entries = std::equal(a.entries.begin(), a.entries.end(), b.entries.begin(), b.entries.end(),
                                   [](const AnimationEntry& x, const AnimationEntry& y) {
                                       return x.first == y.first && x.end == y.end;
                                   });
    // The box compares as its bytes, so a NaN corner matches itself.
    return same_entries && std::memcmp(&a.sweep_box, &b.sweep_box, sizeof(SweepBox)) == 0 &&
           a.triangle_count == b.triangle_count && a.level_keys == b.level_keys && a.flag == b.flag;
}

StaticLevelKey static_level_key(const RefinementLevel& level, const LevelBuildParams& params) {
    StaticLevelKey key;
    key.has_child_box = params.has_child_box;
    key.child_lo = params.child_lo;
    key.child_hi = params.child_hi;
    key.nx = level.nx;
    key.ny = level.ny;
    key.nz = level.nz;
    key.symmetry = params.symmetry;
    // Wheel entries and the plinth flag fold into one bit, so the key does not tell which of them
    // set it.
    key.wheels = (!params.wheels.empty() || params.plinth != 0) ? 1 : 0;
    return key;
}

StaticBuildSummary static_build_summary(std::span<const AnimationEntry> entries,
                                        const std::optional<SweepBox>& sweep_box, std::uint64_t triangle_count,
                                        std::span<const RefinementLevel> levels,
                                        std::span<const LevelBuildParams> params, std::uint8_t flag) {
    StaticBuildSummary summary;
    summary.entries.assign(entries.begin(), entries.end());
    summary.sweep_box = sweep_box.value_or(SweepBox{});
    summary.triangle_count = triangle_count;
    // Keys are made only for levels that have both a grid and parameters; 4 levels with 3
    // parameter sets give 3 keys.
    const std::size_t count = std::min(levels.size(), params.size());
    for (std::size_t i = 0; i < count; ++i) summary.level_keys.push_back(static_level_key(levels[i], params[i]));
    summary.flag = flag;
    return summary;
}

std::vector<GridPlacement> level_grid_records(std::span<const LevelBuildParams> params) {
    std::vector<GridPlacement> records;
    records.reserve(params.size());
    for (const auto& level : params) records.push_back(level.placement);
    return records;
}

}  // namespace kestrum
