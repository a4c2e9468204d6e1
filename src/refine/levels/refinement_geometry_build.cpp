/*
 * Turns a model and a refinement plan into the masks, link records and wall normals of each level.
 * The plan is checked first and yields build parameters and a key per level. A stored record with
 * equal keys and an equal mesh then spares the voxel and link passes; otherwise the levels are
 * built and recorded in its place. Normals are stored per sharp-edge cosine, so a hit can still
 * need a normal pass over the stored masks. Both ways meet in finish_build, which may start
 * background work for an animated model before assembling the result.
 */
#include "refine/levels/refinement_geometry_build.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/diagnostic_logs.hpp"
#include "core/elapsed.hpp"
#include "core/heavy_parts.hpp"
#include "core/par.hpp"
#include "geometry/wall/surface_links.hpp"
#include "geometry/wall/wall_normals.hpp"
#include "moving/gpu_voxel_window.hpp"
#include "refine/ahead/mesh_content_hash.hpp"
#include "refine/ahead/prefetch_stock.hpp"
#include "refine/levels/level_geometry_assembly.hpp"
#include "refine/plan/local_refine.hpp"

namespace kestrum {

namespace {

using Clock = std::chrono::steady_clock;
using Lattices = std::vector<LevelLattice>;
using Normals = std::vector<LevelNormals>;

double milliseconds_since(Clock::time_point start) { return seconds_since(start, Clock::now()) * 1000.0; }

// Leaves the voxel field empty, which is how a caller tells a refused plan or a failed assembly
// from a failed voxel pass.
GeometryBuildError text_error(std::string text) { return GeometryBuildError{std::move(text), std::nullopt}; }

GeometryBuildError voxel_error(VoxelError error) {
    return GeometryBuildError{std::string(message(error)), error};
}

// Unlike ==, this keeps 0.0 and -0.0 apart and lets a NaN match a NaN of the same bits, so a
// cosine works as an exact key.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

std::array<float, 6> mesh_bounds(const TriangleMesh& mesh) {
    return {mesh.min[0], mesh.min[1], mesh.min[2], mesh.max[0], mesh.max[1], mesh.max[2]};
}

// Works on bytes for the same reason as same_bits: bounds holding a NaN can still match
// themselves, and 0.0 does not match -0.0.
bool same_bound_bytes(const std::array<float, 6>& a, const std::array<float, 6>& b) {
    return std::memcmp(a.data(), b.data(), sizeof(a)) == 0;
}

// The sides narrow to signed 32 bits, so none may exceed 2147483647.
GridSize grid_size_of(const RefinementLevel& level) {
    return GridSize{static_cast<std::int32_t>(level.nx), static_cast<std::int32_t>(level.ny),
                    static_cast<std::int32_t>(level.nz)};
}

std::array<std::uint32_t, 3> dims_of(const RefinementLevel& level) { return {level.nx, level.ny, level.nz}; }

// The link pass takes the box with its own present flag, while the normal pass wants an absent box
// as an empty optional.
std::optional<LinkSkipBox> optional_skip_box(const LevelBuildParams& params) {
    const LinkSkipBox box = child_skip_box(params);
    return box.present ? std::optional<LinkSkipBox>(box) : std::nullopt;
}

// What every level of one build shares.
struct BuildLevels {
    // One entry per level, in plan order. The wheels inside are a view, so their storage must
    // outlive this struct.
    std::vector<LevelBuildParams> params;
    std::vector<LevelKey> keys;
    // One entry per parent and child pair, so one fewer than there are levels: entry j joins
    // levels j and j + 1.
    std::vector<ParentBoxLayout> layouts;
};

// Refuses a plan before any expensive work. The keys are derived from the same parameters the
// passes receive, so whatever changes a level's parameters and enters its key also stops a stale
// record from being reused.
std::expected<BuildLevels, GeometryBuildError> validate_and_derive(const RefinementPlan& plan, const ModelAxes& axes,
                                                                   bool symmetry, FloorKind floor_kind,
                                                                   const WheelSet& wheels) {
    const PhysicalSetup& setup = plan.setup;
    // The test for an empty plan has to come first, since the others read levels[0].
    if (plan.levels.empty() || plan.levels[0].nx != setup.nx || plan.levels[0].ny != setup.ny ||
        plan.levels[0].nz != setup.nz) {
        return std::unexpected(text_error("Refinement geometry requires a consistent coarse level"));
    }
    BuildLevels levels;
    // Written as j + 1 < size because size - 1 would wrap on an unsigned zero. A plan with a
    // single level runs no checks here and gets no layouts.
    for (std::size_t j = 0; j + 1 < plan.levels.size(); ++j) {
        auto layout = check_refinement_parent_box(plan.levels[j], plan.levels[j + 1]);
        if (!layout) return std::unexpected(text_error(layout.error()));
        levels.layouts.push_back(*layout);
    }
    // Read once, so that all levels of this build get the same answer even if another thread plans
    // meanwhile. The flag is set by the local refinement planning when it has appended a level.
    const bool last_level_local = local_refinement_flag.load();
    for (std::size_t j = 0; j < plan.levels.size(); ++j) {
        const RefinementLevel& level = plan.levels[j];
        levels.params.push_back(make_level_build_params(plan, j, axes, symmetry, floor_kind, wheels.entries,
                                                        wheels.plinth, last_level_local));
        levels.keys.push_back(level_key_of(levels.params.back(), level.nx, level.ny, level.nz));
    }
    return levels;
}

// A model without moving parts leaves no use for the static geometry of an animation.
void drop_static_split_geometry() {
    // Declared outside the locked block so that the old geometry is destroyed after the lock is
    // released. A poisoned store is left as it is.
    std::optional<KeptStaticGeometry> dropped;
    {
        auto guard = lock_static_split_store();
        if (!guard.poisoned()) dropped = std::exchange(guard.value(), std::nullopt);
    }
}

// The two sizes agree after validate_and_derive; taking the smaller keeps an index valid in both
// vectors.
std::size_t level_count(const BuildLevels& levels, const RefinementPlan& plan) {
    return std::min(levels.params.size(), plan.levels.size());
}

struct StoredGeometry {
    std::shared_ptr<const Lattices> lattices;
    std::shared_ptr<const Normals> normals;  // null when none are stored for this cosine
};

// Runs the cheap comparisons first, so the content hash is asked for only once keys, bounds and
// triangle count agree. A record without entries counts as empty, because record_last_geometry
// always fills them, if only with an empty list.
bool record_serves(const LastGeometry& record, const TriangleMesh& mesh, const std::vector<LevelKey>& keys) {
    if (!record.entries || record.level_keys.size() != keys.size()) return false;
    for (std::size_t j = 0; j < keys.size(); ++j) {
        if (level_keys_differ(record.level_keys[j], keys[j])) return false;
    }
    if (!same_bound_bytes(record.bounds, mesh_bounds(mesh))) return false;
    if (record.triangle_count != mesh.triangles.size()) return false;
    return record.fingerprint == mesh_content_hash_cached(mesh);
}

// A poisoned lock is treated as a miss, so the build goes on without the cache. A hit with null
// normals means the voxels fit but no normals are stored for this cosine.
std::optional<StoredGeometry> find_same_model(const TriangleMesh& mesh, const std::vector<LevelKey>& keys,
                                              double sharp_cosine) {
    auto guard = lock_geometry_cache();
    if (guard.poisoned() || !record_serves(guard.value(), mesh, keys)) return std::nullopt;
    LastGeometry& record = guard.value();
    record.time_stamp = Clock::now();
    // Holding shared pointers keeps the lattices and normals alive after the lock is released,
    // even if another build replaces the record.
    StoredGeometry stored{record.lattices, nullptr};
    for (const KeyedNormals& entry : record.normals_list) {
        if (same_bits(entry.cosine, sharp_cosine)) stored.normals = entry.normals;
    }
    return stored;
}

std::expected<WallNormals, VoxelError> level_wall_normals(const TriangleMesh& mesh, const RefinementLevel& level,
                                                          const LevelBuildParams& params,
                                                          const VoxelLattice& lattice, double sharp_cosine) {
    return build_wall_normals(mesh, dims_of(level), params.placement, params.symmetry, lattice,
                              level_wall_normal_options(sharp_cosine), optional_skip_box(params),
                              wall_normal_strips());
}

// Normals for a cosine the stored voxels have not seen yet; the voxels and links stay.
std::expected<std::shared_ptr<const Normals>, GeometryBuildError> normals_for_stored_lattices(
    const TriangleMesh& mesh, const RefinementPlan& plan, const BuildLevels& levels, const Lattices& lattices,
    double sharp_cosine) {
    auto normals = std::make_shared<Normals>();
    const std::size_t n = std::min(level_count(levels, plan), lattices.size());
    for (std::size_t j = 0; j < n; ++j) {
        // The stored lattices are shared and const, so the normal pass gets a temporary one
        // carrying the mask, the boundary count and the fill mode. Its other fields keep their
        // defaults.
        VoxelLattice lattice;
        lattice.mask = lattices[j].mask;
        lattice.boundary_count = lattices[j].boundary_count;
        lattice.fill_mode = lattices[j].fill_mode;
        auto built = level_wall_normals(mesh, plan.levels[j], levels.params[j], lattice, sharp_cosine);
        if (!built) return std::unexpected(voxel_error(built.error()));
        normals->push_back(level_normals_of(std::move(*built)));
    }
    return normals;
}

void keep_normals_beside_lattices(const std::shared_ptr<const Lattices>& lattices, double sharp_cosine,
                                  std::shared_ptr<const Normals> normals) {
    // The normals were computed without the lock. Comparing the lattice pointers, not their
    // contents, shows whether the record is still the one they were computed from.
    auto guard = lock_geometry_cache();
    // Another build may have replaced the record meanwhile; its lattices are not ours.
    if (guard.poisoned() || guard.value().lattices != lattices) return;
    normals_list_store(guard.value().normals_list, sharp_cosine, std::move(normals));
}

struct BuiltLevels {
    std::shared_ptr<const Lattices> lattices;
    std::shared_ptr<const Normals> normals;
    std::uint8_t fill_mode = kFillOpen;
};

// Appends to both vectors only after all three passes have succeeded, so lattices and normals stay
// equally long and entry j of each belongs to level j. The voxel pass must come first, since the
// other two work from its lattice.
std::expected<void, GeometryBuildError> build_one_level(const TriangleMesh& mesh, std::size_t index,
                                                        const RefinementLevel& level, const LevelBuildParams& params,
                                                        std::uint8_t fill_mode, double sharp_cosine,
                                                        Lattices& lattices, Normals& normals) {
    auto started = Clock::now();
    const WheelPlinths plinths{std::vector<WheelPlinth>(params.wheels.begin(), params.wheels.end()),
                               params.plinth != 0};
    auto lattice =
        voxelize_into_lattice(mesh, grid_size_of(level), params.placement, params.symmetry != 0, plinths, fill_mode);
    if (!lattice) return std::unexpected(voxel_error(lattice.error()));
    const double voxel_ms = milliseconds_since(started);

    started = Clock::now();
    auto links = build_surface_links(mesh, grid_size_of(level), params.placement, params.symmetry != 0, *lattice,
                                     child_skip_box(params));
    if (!links) return std::unexpected(voxel_error(links.error()));
    const double links_ms = milliseconds_since(started);

    started = Clock::now();
    auto wall = level_wall_normals(mesh, level, params, *lattice, sharp_cosine);
    if (!wall) return std::unexpected(voxel_error(wall.error()));
    const double normals_ms = milliseconds_since(started);

    // The boundary count is read here, before the lattice is moved from below.
    log_startup_step(fmt::format(
        "solver: level {}: voxels {:.0f} ms, surface links {:.0f} ms, wall normals {:.0f} ms ({} boundary cells)",
        index, voxel_ms, links_ms, normals_ms, lattice->boundary_count));
    lattices.push_back(level_lattice_of(std::move(*lattice), std::move(*links)));
    normals.push_back(level_normals_of(std::move(*wall)));
    return {};
}

// Tests the mesh once and uses the result for all levels, so they share one fill mode. The first
// failing level ends the build, and nothing has been recorded by then.
std::expected<BuiltLevels, GeometryBuildError> build_all_levels(const TriangleMesh& mesh, const RefinementPlan& plan,
                                                                const BuildLevels& levels, double sharp_cosine) {
    const auto started = Clock::now();
    const auto closed = mesh_is_closed(mesh);
    if (!closed) return std::unexpected(voxel_error(closed.error()));
    log_startup_step(fmt::format("solver: watertight test {:.0f} ms", milliseconds_since(started)));

    // The prefetch is handed the finest level, the last of the plan, before the levels themselves
    // are voxelised.
    if (!plan.levels.empty()) {
        const RefinementLevel& finest = plan.levels.back();
        const LevelBuildParams& params = levels.params.back();
        spawn_window_ahead_prefetch(mesh, params.placement, dims_of(finest), params.symmetry != 0, *closed);
    }

    auto lattices = std::make_shared<Lattices>();
    auto normals = std::make_shared<Normals>();
    const std::uint8_t fill_mode = *closed ? kFillParity : kFillOpen;
    for (std::size_t j = 0; j < level_count(levels, plan); ++j) {
        auto level = build_one_level(mesh, j, plan.levels[j], levels.params[j], fill_mode, sharp_cosine, *lattices,
                                     *normals);
        if (!level) return std::unexpected(level.error());
    }
    return BuiltLevels{std::move(lattices), std::move(normals), fill_mode};
}

// Replaces the whole record, so at most one model is remembered. The lattices and normals are
// shared with the result under construction, not duplicated. With a poisoned lock the geometry is
// still returned to the caller, just not remembered.
void record_last_geometry(const TriangleMesh& mesh, const BuildLevels& levels, double sharp_cosine,
                          const BuiltLevels& built) {
    // Gathered before the lock is taken, to keep this pass over the mesh out of the locked part.
    MovingTriangles moved = gather_moving_triangles(mesh.triangles);
    LastGeometry replaced;
    {
        auto guard = lock_geometry_cache();
        if (guard.poisoned()) return;
        LastGeometry& record = guard.value();
        replaced = std::move(record);  // released after the lock is let go
        // Moving from a record leaves its plain numbers unchanged and its optional engaged, so a
        // fresh value resets the fields that are not written below.
        record = LastGeometry{};
        record.entries = std::move(moved.entries);
        record.moved_triangles = std::make_shared<const std::vector<Triangle>>(std::move(moved.triangles));
        record.level_keys = levels.keys;
        normals_list_push(record.normals_list, sharp_cosine, built.normals);
        record.time_stamp = Clock::now();
        record.lattices = built.lattices;
        // Must equal what mesh_content_hash_cached returns for the same mesh, or record_serves
        // would never accept this record.
        record.fingerprint = mesh_content_hash(mesh);
        record.triangle_count = mesh.triangles.size();
        record.bounds = mesh_bounds(mesh);
        record.fill_mode = built.fill_mode;
    }
}

// The end of an entry is exclusive: with 100 triangles, an end of 100 passes and 101 fails. An
// empty list passes.
bool entries_within(const std::vector<AnimationEntry>& entries, std::size_t triangle_count) {
    return std::all_of(entries.begin(), entries.end(),
                       [&](const AnimationEntry& e) { return e.end <= triangle_count; });
}

bool gpu_voxels_off() { return !gpu_voxel_enabled() || heavy_parts_moving(); }

// The mode is copied out under the lock. Nothing is returned when the lock is poisoned or no model
// has been recorded yet.
std::optional<std::uint8_t> recorded_fill_mode() {
    auto guard = lock_geometry_cache();
    if (guard.poisoned() || !guard.value().entries) return std::nullopt;
    return guard.value().fill_mode;
}

// A poisoned store counts as full, which keeps start_static_geometry_ahead from starting work it
// could not store.
bool static_split_store_holds_geometry() {
    auto guard = lock_static_split_store();
    return guard.poisoned() || guard.value().has_value();
}

// While an animated model's first positions are built, its non-moving part is prepared on
// a background thread once, so that every later position only handles the moving parts.
void start_static_geometry_ahead(const TriangleMesh& mesh, const RefinementPlan& plan, const BuildLevels& levels,
                                 const std::shared_ptr<const Lattices>& lattices, double sharp_cosine,
                                 const GeometryBuildServices& services) {
    const auto fill_mode = recorded_fill_mode();
    if (!fill_mode) return;
    std::vector<StaticLevelInput> inputs;
    for (std::size_t j = 0; j < level_count(levels, plan); ++j) {
        inputs.push_back(StaticLevelInput{levels.params[j].placement, static_level_key(plan.levels[j], levels.params[j])});
    }
    // From here on each return is a case in which no static part is prepared; none of them is an
    // error, and the build continues normally.
    if (!gpu_voxels_off()) return;
    const auto sweep_box = animation_sweep_box();
    std::vector<AnimationEntry> entries = animation_entries_snapshot();
    if (!sweep_box || entries.empty() || !split_allowed(sharp_cosine)) return;
    // Guards against animation entries that belong to another mesh, whose ranges could run past
    // these triangles, and requires one stored lattice per level.
    if (!entries_within(entries, mesh.triangles.size()) || !lattices || inputs.size() != lattices->size()) return;
    if (static_split_store_holds_geometry()) return;
    StaticBuildInputs build;
    build.entries = std::move(entries);
    build.model = mesh;
    build.levels = std::move(inputs);
    build.lattices = lattices;
    build.sweep_box = *sweep_box;
    build.fill_mode = *fill_mode;
    build.build_level = services.static_level ? services.static_level : StaticLevelBuilder(animation_static_level);
    start_static_geometry_in_background(std::move(build));
}

std::expected<std::vector<LevelGeometry>, GeometryBuildError> finish_build(
    const TriangleMesh& mesh, const RefinementPlan& plan, const BuildLevels& levels,
    std::shared_ptr<const Lattices> lattices, std::shared_ptr<const Normals> normals, double sharp_cosine,
    const GeometryBuildServices& services) {
    // Must run before the lattices are moved into the assembly: afterwards the pointer would be
    // null and the static build would never start.
    start_static_geometry_ahead(mesh, plan, levels, lattices, sharp_cosine, services);
    auto assembled = assemble_level_geometry(mesh, plan, levels.params, levels.layouts, std::move(lattices),
                                             std::move(normals));
    if (!assembled) return std::unexpected(text_error(assembled.error()));
    return std::move(*assembled);
}

}  // namespace

LinkSkipBox child_skip_box(const LevelBuildParams& params) {
    return LinkSkipBox{params.has_child_box != 0, params.child_lo, params.child_hi};
}

// The lower limit of 1 covers a processor count of 0, which then gives 2 strips; 8 processors give
// 16.
std::uint64_t wall_normal_strips() { return 2 * std::max<std::uint64_t>(1, processor_count()); }

// On a hit only missing normals are computed; on a miss the levels are built and recorded. The hit
// test precedes the refusal to build ahead, so a thread that builds ahead can still be served from
// the record.
std::expected<std::vector<LevelGeometry>, GeometryBuildError> build_refinement_geometry(
    const TriangleMesh& mesh, const RefinementPlan& plan, const ModelAxes& axes, bool symmetry,
    FloorKind floor_kind, const WheelSet& wheels, double sharp_cosine, const GeometryBuildServices& services) {
    auto levels = validate_and_derive(plan, axes, symmetry, floor_kind, wheels);
    if (!levels) return std::unexpected(levels.error());
    // Done before the lookup, so the static geometry is dropped on a hit as well as on a miss.
    if (animation_entries_snapshot().empty()) drop_static_split_geometry();

    if (auto stored = find_same_model(mesh, levels->keys, sharp_cosine)) {
        geometry_cache_counters().hits.fetch_add(1);
        if (!stored->normals) {
            auto normals = normals_for_stored_lattices(mesh, plan, *levels, *stored->lattices, sharp_cosine);
            if (!normals) return std::unexpected(normals.error());
            stored->normals = *normals;
            keep_normals_beside_lattices(stored->lattices, sharp_cosine, stored->normals);
        }
        return finish_build(mesh, plan, *levels, std::move(stored->lattices), std::move(stored->normals),
                            sharp_cosine, services);
    }
    // Counted before the refusal below, so a refused build ahead also shows up as a miss.
    geometry_cache_counters().misses.fetch_add(1);

    // Positions of an animation are built ahead only from an earlier position; this build
    // has no incremental path, so it refuses rather than build a whole position ahead.
    if (building_ahead()) {
        return std::unexpected(text_error("prefetch: no incremental position build in this program"));
    }

    auto built = build_all_levels(mesh, plan, *levels, sharp_cosine);
    if (!built) return std::unexpected(built.error());
    // Has to precede finish_build, which reads the fill mode back from the record and starts no
    // static build without one. It also shares the pointers before they are moved from.
    record_last_geometry(mesh, *levels, sharp_cosine, *built);
    return finish_build(mesh, plan, *levels, std::move(built->lattices), std::move(built->normals), sharp_cosine,
                        services);
}

}  // namespace kestrum
