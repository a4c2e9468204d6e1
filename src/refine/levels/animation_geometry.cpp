/*
 * Turns the last recorded position of an animated model into the next one, or takes a finished one
 * out of the stock. A stock hit is recorded as the last geometry straight away; otherwise the
 * cached record is matched against the request and copied into a PreviousPosition, which the split
 * build or the box build reads after the cache lock is released. Both builds end in one step that
 * puts the result in the stock on the building-ahead thread and in the geometry cache on other
 * threads. The cache is therefore the link between calls: each recorded position is the starting
 * point of the next incremental build.
 */
#include "refine/levels/animation_geometry.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "core/diagnostic_logs.hpp"
#include "core/elapsed.hpp"
#include "core/shared_state.hpp"
#include "geometry/voxel/voxel.hpp"
#include "geometry/wall/surface_links.hpp"
#include "geometry/wall/wall_normals.hpp"
#include "moving/vertex_clustering.hpp"
#include "refine/ahead/mesh_content_hash.hpp"
#include "refine/ahead/prefetch_stock.hpp"
#include "refine/ahead/static_geometry.hpp"
#include "refine/ahead/static_geometry_reuse.hpp"
#include "refine/levels/level_rebuild.hpp"

namespace kestrum {

namespace {

using Clock = std::chrono::steady_clock;
using Lattices = std::vector<LevelLattice>;
using Normals = std::vector<LevelNormals>;
using Bands = std::vector<std::vector<std::uint8_t>>;

double ms_since(Clock::time_point start) { return seconds_since(start, Clock::now()) * 1000.0; }

// Compares bit patterns, not values, so 0.0 and -0.0 differ and a NaN equals an identical NaN. The
// stock's cosine key is made from the same bits, so both lookups agree on what the same cosine is.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Carries a text and no voxel error, unlike voxel_error, which keeps the error value beside its
// message.
GeometryBuildError text_error(std::string text) { return GeometryBuildError{std::move(text), std::nullopt}; }

GeometryBuildError voxel_error(VoxelError error) { return GeometryBuildError{std::string(message(error)), error}; }

std::array<float, 6> bounds_of(const TriangleMesh& mesh) {
    return {mesh.min[0], mesh.min[1], mesh.min[2], mesh.max[0], mesh.max[1], mesh.max[2]};
}

std::array<std::uint32_t, 3> dims_of(const RefinementLevel& level) { return {level.nx, level.ny, level.nz}; }

GridSize grid_size_of(const RefinementLevel& level) {
    return GridSize{std::int32_t(level.nx), std::int32_t(level.ny), std::int32_t(level.nz)};
}

// The shorter of the two lists bounds the loop, so indexing both the plan's levels and the params
// with one counter stays in range.
std::size_t level_count(const GeometryBuildRequest& request) {
    return std::min(request.levels.params.size(), request.plan.levels.size());
}

// ---- taking a position built ahead ----

void explain_stock_miss(const GeometryBuildRequest& request, std::uint64_t fingerprint) {
    // Diagnostic output only; nothing in the stock changes. The counts and the reason are gathered
    // under the stock lock, and the printing comes after the guard's scope has ended, so other
    // threads don't wait on the console.
    std::size_t stored = 0, same_model = 0;
    std::string reason;
    {
        auto guard = lock_prefetch_stock();
        if (guard.poisoned()) return;
        stored = guard.value().size();
        for (const StockEntry& entry : guard.value()) {
            if (entry.fingerprint != fingerprint) continue;
            // The count goes up for each entry with this fingerprint, but the key differences are
            // described just for the first one. With three such entries the line reports 3 and
            // explains one.
            if (same_model++ == 0) {
                const std::string text = describe_level_key_differences(request.levels.keys, entry.level_keys);
                if (!text.empty()) reason = reason_suffix(text);
            }
        }
    }
    fmt::print("Animation geometry: no position built ahead for this model ({} in store, {} same model{})\n", stored,
               same_model, reason);
}

// ---- the previous position ----

struct PreviousPosition {
    // Lattices, normals, triangles and bands are shared pointers, so this copy stays usable after
    // the cache lock is released, even if another thread replaces the record meanwhile.
    SharedLattices lattices;
    SharedNormals normals;
    std::shared_ptr<const std::vector<Triangle>> moved_triangles;
    SharedBands bands;
    // Where the moving parts sweep in the current request, not a value from the record. The box
    // build reads it; the split build asks for the animation sweep box itself.
    SweepBox window_box;
    std::uint8_t fill_mode = 0;
    std::vector<AnimationEntry> entries;
    std::vector<GridPlacement> placements;  // the current axes with the record's numbers
    // The bounds of the mesh as it was at the recorded position, as min x, y, z and then max x, y,
    // z. They go with moved_triangles when the old moving mesh is put together.
    std::array<float, 6> bounds{};
};

// The order counts, and lists of different length are unequal because both ends are passed to
// std::equal. Only the two range limits are compared.
bool same_entries(std::span<const AnimationEntry> a, std::span<const AnimationEntry> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const AnimationEntry& x, const AnimationEntry& y) {
        return x.first == y.first && x.end == y.end;
    });
}

// The wheels are compared byte by byte, so values that are equal but stored differently count as a
// change. The empty test comes first so that memcmp is not called on the data pointer of an empty
// list.
bool same_wheel_bytes(const LevelKey& a, const LevelKey& b) {
    return a.wheels.size() == b.wheels.size() &&
           (a.wheels.empty() || std::memcmp(a.wheels.data(), b.wheels.data(), a.wheels.size() * sizeof(WheelPlinth)) == 0);
}

// The level keys agree on everything but where the model sits in the grid.
bool same_level_frame(const LevelKey& a, const LevelKey& b, bool strict_wheels) {
    // Origin, unit scale, reference length and resolution are left out on purpose: a shift of the
    // model in the grid must not rule out reuse, and previous_of carries those recorded numbers on
    // in its placements.
    if (a.nx != b.nx || a.ny != b.ny || a.nz != b.nz) return false;
    if (a.front_axis != b.front_axis || a.front_sign != b.front_sign || a.up_axis != b.up_axis || a.up_sign != b.up_sign)
        return false;
    if (a.symmetry != b.symmetry || a.plinth != b.plinth) return false;
    // The flags are compared as yes or no, so two different non-zero values still match. The child
    // limits count only when a child box is present; without one, leftover numbers in them can't
    // cause a miss.
    if ((a.has_child_box != 0) != (b.has_child_box != 0)) return false;
    if (a.has_child_box != 0 && (a.child_lo != b.child_lo || a.child_hi != b.child_hi)) return false;
    return !strict_wheels || same_wheel_bytes(a, b);
}

// Reads the record by reference, so the caller must hold the cache lock during the call. Each
// mismatch gives an empty result and leaves the record untouched.
std::optional<PreviousPosition> previous_of(const LastGeometry& record, const GeometryBuildRequest& request,
                                            const std::vector<AnimationEntry>& entries, const SweepBox& window_box) {
    // The entries are ranges into the triangle list, so they can be applied to the new mesh only
    // if it has as many triangles as the recorded one. A record without entries can't be a
    // starting point.
    if (!record.entries || record.triangle_count != request.mesh.triangles.size()) return std::nullopt;
    const auto& keys = request.levels.keys;
    if (record.level_keys.size() != keys.size()) return std::nullopt;
    const bool strict_wheels = env_var_present("KESTRUM_PLINTH_STRICT");
    for (std::size_t j = 0; j < keys.size(); ++j)
        if (!same_level_frame(record.level_keys[j], keys[j], strict_wheels)) return std::nullopt;
    SharedNormals normals;
    // The record can hold normals for several cosines. Lattices do not depend on this choice here,
    // but without normals for exactly the requested cosine there is no previous position.
    for (const KeyedNormals& entry : record.normals_list)
        if (same_bits(entry.cosine, request.sharp_cosine)) normals = entry.normals;
    if (!normals || entries.empty() || !same_entries(entries, *record.entries)) return std::nullopt;
    PreviousPosition previous;
    previous.lattices = record.lattices;
    previous.normals = std::move(normals);
    previous.moved_triangles = record.moved_triangles;
    previous.bands = record.band_lists;
    previous.window_box = window_box;
    previous.fill_mode = record.fill_mode;
    previous.entries = entries;
    for (std::size_t j = 0; j < keys.size(); ++j) {
        const LevelKey& key = record.level_keys[j];
        // The axes come from the current request, and the four position numbers are overwritten
        // from the record. The result describes where the old lattice lay, which can differ from
        // the new placement after the model has shifted. A key without matching params starts from
        // a default placement.
        GridPlacement placement = j < request.levels.params.size() ? request.levels.params[j].placement : GridPlacement{};
        placement.unit_scale = key.unit_scale;
        placement.reference_length = key.reference_length;
        placement.resolution = key.resolution;
        placement.origin = key.origin;
        previous.placements.push_back(placement);
    }
    previous.bounds = record.bounds;
    if (!previous.lattices) return std::nullopt;
    return previous;
}

// The previous position, or why there is none (its text is for the building-ahead thread).
std::expected<PreviousPosition, std::string> find_previous_position(const GeometryBuildRequest& request,
                                                                    const SweepBox& window_box) {
    // The entries are copied once, before the cache lock is taken. The same snapshot then serves
    // both the match and the mismatch text, so the reason given fits the decision even if the
    // animation entries change in between.
    const std::vector<AnimationEntry> entries = animation_entries_snapshot();
    auto guard = lock_geometry_cache();
    if (guard.poisoned()) return std::unexpected("no cache");
    if (auto previous = previous_of(guard.value(), request, entries, window_box)) return std::move(*previous);
    // Reached only after a failed match, with the cache still locked, so the text describes the
    // very record that was refused. The fallback text covers a mismatch that the description can't
    // name.
    const GeometryRequest asked{&request.mesh, request.levels.keys, request.sharp_cosine};
    return std::unexpected(describe_cache_mismatch(asked, guard.value(), entries).value_or("no cache"));
}

// The bounds are taken as given and not computed from the triangles. A mesh holding just the
// moving or nearby triangles thus keeps the box of the whole model and is placed in the grid with
// it.
TriangleMesh mesh_with_bounds(std::vector<Triangle> triangles, const std::array<float, 6>& bounds) {
    TriangleMesh mesh;
    mesh.triangles = std::move(triangles);
    mesh.min = {bounds[0], bounds[1], bounds[2]};
    mesh.max = {bounds[3], bounds[4], bounds[5]};
    return mesh;
}

// Decides what the static store holds after a split build: reused data is put back, a complete new
// set replaces it, and anything less empties it. Stale data from an earlier build is thus not left
// behind for the next reuse.
void keep_static_geometry_of_split(const GeometryBuildRequest& request, std::shared_ptr<const StaticGeometry> reused,
                                   const std::optional<StaticBuildSummary>& summary,
                                   std::vector<std::optional<StaticLevel>>& made) {
    if (reused) {
        keep_static_geometry(std::const_pointer_cast<StaticGeometry>(std::move(reused)));
        return;
    }
    // One level without static data makes the whole set unusable, and an empty list does not count
    // as complete, although all_of alone would say so.
    const bool every_level = !made.empty() && std::all_of(made.begin(), made.end(), [](const auto& l) { return l.has_value(); });
    if (!summary || !every_level) {
        // Declared before the guard so that it is destroyed after it: the old geometry, which may
        // be large, is freed once the lock is already released.
        std::optional<KeptStaticGeometry> dropped;
        auto guard = lock_static_split_store();
        if (!guard.poisoned()) dropped = std::exchange(guard.value(), std::nullopt);
        return;
    }
    auto geometry = std::make_shared<StaticGeometry>();
    geometry->entries = summary->entries;
    geometry->level_keys = summary->level_keys;
    geometry->sweep_box = summary->sweep_box;
    geometry->triangle_count = summary->triangle_count;
    geometry->fill_mode = summary->flag;
    geometry->placements = level_grid_records(request.levels.params);
    // The optional can be read without a test because every_level was checked above. The data is
    // moved out, so `made` must not be used afterwards.
    for (auto& level : made) geometry->levels.push_back(std::move(*level));
    geometry->model_centre = mesh_center(request.mesh);
    keep_static_geometry(std::move(geometry));
}

// A position built on the building-ahead thread goes into the stock.
void store_position_ahead(const GeometryBuildRequest& request, const PositionGeometry& position, SharedBands bands,
                          std::uint8_t fill_mode) {
    StockEntry entry;
    entry.level_keys = request.levels.keys;
    entry.lattices = position.lattices;
    entry.normals = position.normals;
    // Fingerprint, level keys and cosine bits are the three things take_position_built_ahead looks
    // up by. They must be formed from the same inputs here, or a finished position is never found.
    entry.fingerprint = mesh_content_hash(request.mesh);
    entry.cosine_key = std::bit_cast<std::uint64_t>(request.sharp_cosine);
    entry.bands = std::move(bands);
    entry.flag = fill_mode;
    entry.animation_key = animation_entries_key();
    prefetch_store(std::move(entry));
}

std::expected<IncrementalBuild, GeometryBuildError> finish_incremental(const GeometryBuildRequest& request,
                                                                       PositionGeometry position, SharedBands bands,
                                                                       std::uint8_t fill_mode) {
    // On the building-ahead thread the last geometry stays as it is, because that position has not
    // been shown yet; it is recorded when it is taken from the stock. The returned position is
    // empty in that case.
    if (building_ahead()) {
        store_position_ahead(request, position, std::move(bands), fill_mode);
        return IncrementalBuild{IncrementalBuild::Outcome::StoredAhead, {}};
    }
    record_last_geometry(request, position, std::move(bands), fill_mode);
    return IncrementalBuild{IncrementalBuild::Outcome::Built, std::move(position)};
}

// ---- the split build ----

std::expected<IncrementalBuild, GeometryBuildError> split_build(const GeometryBuildRequest& request,
                                                                const PreviousPosition& previous) {
    // Rebuilds the levels from two sets of moving triangles, the recorded ones and the present
    // ones, and takes the rest from static data where that can be reused. The previous position
    // must have its lattices set, which previous_of ensures.
    const TriangleMesh& mesh = request.mesh;
    std::vector<Triangle> moving = gather_triangle_ranges(mesh.triangles, previous.entries);
    // For an open fill the moving triangles may be replaced by a clustered set, with the cluster
    // size taken from the last level's placement. All levels then use that same set. If no size
    // comes back, the gathered triangles stay as they are.
    if (previous.fill_mode == kFillOpen && !request.levels.params.empty()) {
        if (const auto size = vertex_cluster_limits(request.levels.params.back().placement))
            moving = vertex_clustering_plan(previous.entries, mesh.triangles.size(), moving, *size);
    }

    const std::optional<SweepBox> sweep_box = animation_sweep_box();
    const bool split = sweep_box && split_allowed(request.sharp_cosine);
    // Both stay empty when splitting is not possible, that is, without a sweep box or when
    // split_allowed refuses the cosine. The level workers then get a null static geometry and
    // split set to false.
    std::optional<StaticBuildSummary> summary;
    std::shared_ptr<const StaticGeometry> fixed;
    if (split) {
        summary = static_build_summary(previous.entries, sweep_box, mesh.triangles.size(), request.plan.levels,
                                       request.levels.params, previous.fill_mode);
        fixed = reuse_static_geometry_ahead(mesh, level_grid_records(request.levels.params), *summary);
    }
    // The building-ahead thread gives up here when nothing can be reused, which includes the case
    // where splitting was refused. Other threads go on, and the workers may hand back new static
    // data to keep.
    if (building_ahead() && !fixed) return std::unexpected(text_error("prefetch: no static data yet"));

    // The old triangles keep the bounds of the old position and the new ones get the current
    // bounds, since the two meshes belong to different placements. A missing list becomes an empty
    // mesh.
    const TriangleMesh old_moving = mesh_with_bounds(
        previous.moved_triangles ? *previous.moved_triangles : std::vector<Triangle>{}, previous.bounds);
    const TriangleMesh new_moving = mesh_with_bounds(std::move(moving), bounds_of(mesh));
    LevelBuildContext context;
    // The context borrows raw pointers to locals of this function and to `previous`. These must
    // stay alive and unmoved until level_workers has returned, which is why `fixed` is moved away
    // only further down.
    context.static_geometry = fixed.get();
    context.previous_placements = previous.placements;
    context.old_moving = &old_moving;
    context.new_moving = &new_moving;
    context.previous_bands = previous.bands.get();
    context.fill_mode = previous.fill_mode;
    context.mesh = &mesh;
    context.normal_options = level_wall_normal_options(request.sharp_cosine);
    context.split = split;
    context.animation_sweep_box = sweep_box;
    context.previous_entries = previous.entries;

    const std::span<const LevelLattice> old_lattices = *previous.lattices;
    const std::span<const LevelNormals> old_normals = previous.normals ? std::span<const LevelNormals>(*previous.normals)
                                                                       : std::span<const LevelNormals>();
    auto results = level_workers(request.plan.levels, request.levels.params, old_lattices, old_normals, context);

    auto lattices = std::make_shared<Lattices>();
    auto normals = std::make_shared<Normals>();
    auto bands = std::make_shared<Bands>();
    std::vector<std::optional<StaticLevel>> made;
    for (auto& result : results) {
        // The first failed level ends the build before the static store, the cache or the stock
        // has been touched, so a failure leaves no half-finished position behind.
        if (!result) return std::unexpected(voxel_error(result.error()));
        lattices->push_back(std::move(result->lattice));
        normals->push_back(std::move(result->normals));
        made.push_back(std::move(result->static_data));
        bands->push_back(std::move(result->band));
    }
    // Left out on the building-ahead thread, which got this far only by reusing static data and so
    // has nothing new to keep.
    if (!building_ahead()) keep_static_geometry_of_split(request, std::move(fixed), summary, made);
    return finish_incremental(request, PositionGeometry{std::move(lattices), std::move(normals)}, std::move(bands),
                              previous.fill_mode);
}

// ---- the box-incremental build ----

struct BoxLevel {
    LevelLattice lattice;
    LevelNormals normals;
};

// Tests the bounding box of each triangle against the box grown by `reach`, limits included. With
// a box from 10 to 20 and a reach of 2, a triangle spanning 21 to 30 on that axis is kept and one
// starting at 23 is not. A slanted triangle may be kept although it misses the box; that costs
// time but loses nothing.
std::vector<Triangle> triangles_near_box(const TriangleMesh& mesh, const SweepBox& box, double reach) {
    std::vector<Triangle> near;
    for (const Triangle& t : mesh.triangles) {
        bool overlaps = true;
        for (int a = 0; a < 3 && overlaps; ++a) {
            const float lo = std::min({t.v[0][a], t.v[1][a], t.v[2][a]});
            const float hi = std::max({t.v[0][a], t.v[1][a], t.v[2][a]});
            overlaps = double(lo) <= box.max[a] + reach && double(hi) >= box.min[a] - reach;
        }
        if (overlaps) near.push_back(t);
    }
    return near;
}

// The window box grown by `reach`, in the level's lattice coordinates.
std::expected<std::array<std::array<double, 3>, 2>, VoxelError> lattice_box_of(const TriangleMesh& mesh,
                                                                               const GridPlacement& placement,
                                                                               const SweepBox& box, double reach) {
    // Sends the corners of the grown box through the grid placement as a triangle, so the box is
    // mapped exactly like the model. The mesh gets the real model's bounds and not those of its
    // single triangle. The third vertex repeats the second, since two corners describe the box.
    TriangleMesh corners;
    corners.min = mesh.min;
    corners.max = mesh.max;
    Triangle t;
    for (int a = 0; a < 3; ++a) {
        t.v[0][a] = float(box.min[a] - reach);
        t.v[1][a] = float(box.max[a] + reach);
        t.v[2][a] = float(box.max[a] + reach);
    }
    corners.triangles.push_back(t);
    std::vector<Triangle> placed;
    auto ok = place_triangles_in_grid(corners, placement, placed);
    if (!ok) return std::unexpected(ok.error());
    std::array<std::array<double, 3>, 2> out{};
    for (int a = 0; a < 3; ++a) {
        // Smallest and largest are sought again after placing, because turned or mirrored axes can
        // swap which corner is the lower one.
        out[0][a] = std::min({placed[0].v[0][a], placed[0].v[1][a], placed[0].v[2][a]});
        out[1][a] = std::max({placed[0].v[0][a], placed[0].v[1][a], placed[0].v[2][a]});
    }
    return out;
}

// The three results belong together: links and normals are addressed by the record numbers stored
// in this lattice's mask, so they can't be paired with another lattice.
struct LevelPasses {
    VoxelLattice lattice;
    SurfaceLinks links;
    WallNormals normals;
};

// The voxels come from the whole mesh, while links and normals come from `near` alone. The lattice
// must be made first because both later passes read it. Passing the whole mesh twice gives a full
// build, which the incremental check uses for comparison.
std::expected<LevelPasses, VoxelError> level_passes(const TriangleMesh& whole, const TriangleMesh& near,
                                                    const RefinementLevel& level, const LevelBuildParams& params,
                                                    std::uint8_t fill_mode, double sharp_cosine) {
    const WheelPlinths plinths{std::vector<WheelPlinth>(params.wheels.begin(), params.wheels.end()), params.plinth != 0};
    auto lattice = voxelize_into_lattice(whole, grid_size_of(level), params.placement, params.symmetry != 0, plinths,
                                         fill_mode);
    if (!lattice) return std::unexpected(lattice.error());
    auto links = build_surface_links(near, grid_size_of(level), params.placement, params.symmetry != 0, *lattice,
                                     child_skip_box(params));
    if (!links) return std::unexpected(links.error());
    const LinkSkipBox finer = child_skip_box(params);
    auto normals = build_wall_normals(near, dims_of(level), params.placement, params.symmetry, *lattice,
                                      level_wall_normal_options(sharp_cosine),
                                      finer.present ? std::optional<LinkSkipBox>(finer) : std::nullopt,
                                      wall_normal_strips());
    if (!normals) return std::unexpected(normals.error());
    return LevelPasses{std::move(*lattice), std::move(*links), std::move(*normals)};
}

// Takes the cell number apart with x running fastest, then y, then z, and tests the cell's centre,
// limits included. With nx = 10 and ny = 5, cell 73 has x = 3, y = 7 % 5 = 2 and z = 73 / 50 = 1,
// so its centre is (3.5, 2.5, 1.5).
bool centre_inside(const std::array<std::array<double, 3>, 2>& box, std::uint64_t k, const RefinementLevel& level) {
    const std::uint64_t nx = level.nx, ny = level.ny;
    const double c[3] = {double(k % nx) + 0.5, double((k / nx) % ny) + 0.5, double(k / (nx * ny)) + 0.5};
    for (int a = 0; a < 3; ++a)
        if (c[a] < box[0][a] || c[a] > box[1][a]) return false;
    return true;
}

std::uint64_t keep_outside_box(const LevelPasses& built, const LevelLattice& old_lattice,
                               const LevelNormals& old_normals, const std::array<std::array<double, 3>, 2>& box,
                               const RefinementLevel& level, std::vector<std::uint32_t>& links,
                               std::vector<std::uint32_t>& normals) {
    // The new links and normals saw only triangles near the window, so wall cells outside the box
    // get their records back from the old position. Normals with a different number of words per
    // cell can't be copied; then nothing is kept and 0 is returned.
    const std::uint64_t stride = built.normals.words_per_cell;
    if (old_normals.stride != stride) return 0;
    std::uint64_t kept = 0;
    const auto& mask = built.lattice.mask;
    for (std::uint64_t k = 0; k < mask.size(); ++k) {
        const std::uint32_t v = mask[k];
        // Mask values from 2 up mark wall cells and carry the record number plus 2. Other cells
        // have no record, and wall cells inside the box keep their new one. The size test guards
        // the read of the old mask.
        if (v < 2 || centre_inside(box, k, level) || k >= old_lattice.mask.size()) continue;
        const std::uint32_t w = old_lattice.mask[k];
        // A cell that was no wall before has no old record to take, so the new one stays.
        if (w < 2) continue;
        // Old and new number their wall cells separately, so source and target are found apart. If
        // a cell has 4 in the old mask and 7 in the new one, old record 2 is copied to new record
        // 5.
        const std::size_t from_link = std::size_t(w - 2) * link_words_per_record;
        const std::size_t from_normal = std::size_t(w - 2) * stride;
        // Both source ranges are checked before either copy, so a cell gets its old link and its
        // old normal together or neither of them.
        if (from_link + link_words_per_record > old_lattice.links.size() ||
            from_normal + stride > old_normals.values.size())
            continue;
        std::copy_n(old_lattice.links.begin() + std::ptrdiff_t(from_link), link_words_per_record,
                    links.begin() + std::ptrdiff_t(std::size_t(v - 2) * link_words_per_record));
        std::copy_n(old_normals.values.begin() + std::ptrdiff_t(from_normal), stride,
                    normals.begin() + std::ptrdiff_t(std::size_t(v - 2) * stride));
        ++kept;
    }
    return kept;
}

struct IncrementalDifferences {
    std::uint64_t wall_cells = 0, mask = 0, link = 0, normal = 0;
};

bool record_equal(std::span<const std::uint32_t> a, std::size_t ra, std::span<const std::uint32_t> b, std::size_t rb,
                  std::size_t words) {
    // A record beyond the end of its list can't be read. Two such records count as equal, and one
    // against a readable one counts as different. With 4 words per record, record 3 needs a list
    // of at least 16 words.
    if ((ra + 1) * words > a.size() || (rb + 1) * words > b.size()) return (ra + 1) * words > a.size() && (rb + 1) * words > b.size();
    return std::equal(a.begin() + std::ptrdiff_t(ra * words), a.begin() + std::ptrdiff_t((ra + 1) * words),
                      b.begin() + std::ptrdiff_t(rb * words));
}

IncrementalDifferences compare_with_full(const LevelLattice& got, const LevelNormals& got_normals,
                                         const LevelPasses& full) {
    IncrementalDifferences d;
    const std::size_t n = std::min(got.mask.size(), full.lattice.mask.size());
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t a = got.mask[k], b = full.lattice.mask[k];
        // Compares the kind of cell, not the number: 0 against 1 is a difference, 7 against 9 is
        // none, as both are wall cells with differently numbered records. After a difference in
        // kind there are no two records to compare, so the cell is skipped.
        if ((a == 1) != (b == 1) || (a < 2) != (b < 2)) {
            ++d.mask;
            continue;
        }
        if (a < 2) continue;
        ++d.wall_cells;
        if (!record_equal(got.links, a - 2, full.links.words, b - 2, link_words_per_record)) ++d.link;
        if (!record_equal(got_normals.values, std::size_t(a - 2) * got_normals.stride, full.normals.words,
                          std::size_t(b - 2) * full.normals.words_per_cell, 1))
            ++d.normal;
    }
    return d;
}

std::expected<IncrementalBuild, GeometryBuildError> box_incremental_build(const GeometryBuildRequest& request,
                                                                          const PreviousPosition& previous) {
    const TriangleMesh& mesh = request.mesh;
    // The count is limited by the old levels too, since each new level needs its old counterpart.
    // Without previous normals it is 0 and no level is built.
    const std::size_t count =
        std::min({level_count(request), previous.lattices->size(), previous.normals ? previous.normals->size() : 0});
    const bool check = env_var_present("KESTRUM_CHECK_INCREMENTAL");
    auto lattices = std::make_shared<Lattices>();
    auto normals = std::make_shared<Normals>();
    for (std::size_t i = 0; i < count; ++i) {
        const auto started = Clock::now();
        const RefinementLevel& level = request.plan.levels[i];
        const LevelBuildParams& params = request.levels.params[i];
        // The cell size of this level in the mesh's own units, since the window box and the
        // triangles are measured in them. With dx = 0.04, scale 4 and unit scale 0.01 a cell is
        // 0.04 / 4 / 0.01 = 1 unit.
        const double cell = request.plan.setup.dx / level.scale / params.placement.unit_scale;
        // Triangles are gathered within 4 cells of the window, but new records are kept only
        // within 2 cells. The difference gives cells at the rim of the box the triangles around
        // them; narrowing it could leave their links and normals incomplete.
        TriangleMesh near = mesh_with_bounds(triangles_near_box(mesh, previous.window_box, 4 * cell), bounds_of(mesh));
        const auto box = lattice_box_of(mesh, params.placement, previous.window_box, 2 * cell);
        if (!box) return std::unexpected(voxel_error(box.error()));
        auto built = level_passes(mesh, near, level, params, previous.fill_mode, request.sharp_cosine);
        if (!built) return std::unexpected(voxel_error(built.error()));
        // Must run before the built parts are moved out below, because it reads the new mask and
        // writes the old records into the new links and normals in place.
        const std::uint64_t kept = keep_outside_box(*built, (*previous.lattices)[i], (*previous.normals)[i], *box, level,
                                                    built->links.words, built->normals.words);
        // Read before the lattice is moved from; the log line further down still needs it.
        const std::uint32_t boundary_count = built->lattice.boundary_count;
        LevelLattice lattice = level_lattice_of(std::move(built->lattice), std::move(built->links));
        LevelNormals level_normals = level_normals_of(std::move(built->normals));
        if (check) {
            // Builds the level again from all triangles and prints the differences. The
            // incremental result is still the one used, though a failure of this second build ends
            // the whole call.
            auto full = level_passes(mesh, mesh, level, params, previous.fill_mode, request.sharp_cosine);
            if (!full) return std::unexpected(voxel_error(full.error()));
            const IncrementalDifferences d = compare_with_full(lattice, level_normals, *full);
            fmt::print("Incremental check level {}: {} wall cells, {} mask, {} link, {} normal differences\n", i,
                       d.wall_cells, d.mask, d.link, d.normal);
        }
        log_startup_step(fmt::format("solver: level {} (moving parts only): {} triangles near, {} of {} wall cells kept, {:.0f} ms",
                                     i, near.triangles.size(), kept, boundary_count, ms_since(started)));
        lattices->push_back(std::move(lattice));
        normals->push_back(std::move(level_normals));
    }
    // This path makes no bands, so the record or stock entry gets a null pointer. A later split
    // build then passes null as the previous bands.
    return finish_incremental(request, PositionGeometry{std::move(lattices), std::move(normals)}, nullptr,
                              previous.fill_mode);
}

}  // namespace

void record_last_geometry(const GeometryBuildRequest& request, const PositionGeometry& position, SharedBands bands,
                          std::uint8_t fill_mode, std::optional<std::uint64_t> fingerprint) {
    // Gathering and hashing walk over the mesh, so they are done before the cache lock is taken. A
    // caller that already knows the fingerprint passes it and saves the hash.
    MovingTriangles moved = gather_moving_triangles(request.mesh.triangles);
    const std::uint64_t hash = fingerprint ? *fingerprint : mesh_content_hash_cached(request.mesh);
    LastGeometry replaced;
    {
        auto guard = lock_geometry_cache();
        if (guard.poisoned()) return;
        LastGeometry& record = guard.value();
        replaced = std::move(record);  // released after the lock is let go
        // A moved-from record has unspecified contents in its members, so it is reset before being
        // filled. The normals list therefore starts afresh with this one cosine.
        record = LastGeometry{};
        record.entries = std::move(moved.entries);
        record.moved_triangles = std::make_shared<const std::vector<Triangle>>(std::move(moved.triangles));
        record.level_keys = request.levels.keys;
        normals_list_push(record.normals_list, request.sharp_cosine, position.normals);
        record.time_stamp = Clock::now();
        record.lattices = position.lattices;
        record.fingerprint = hash;
        record.triangle_count = request.mesh.triangles.size();
        record.band_lists = std::move(bands);
        record.bounds = bounds_of(request.mesh);
        record.fill_mode = fill_mode;
    }
}

std::optional<PositionGeometry> take_position_built_ahead(const GeometryBuildRequest& request) {
    const auto started = Clock::now();
    // The fingerprint is computed once and used for both lookups, the wait and the recording.
    const std::uint64_t fingerprint = mesh_content_hash_cached(request.mesh);
    pose_trace(fmt::format("take: fingerprint {:.0f} ms", ms_since(started)));
    const std::uint64_t cosine_key = std::bit_cast<std::uint64_t>(request.sharp_cosine);
    std::optional<StockEntry> taken = prefetch_take(fingerprint, request.levels.keys, cosine_key);
    // The wait comes only after a first miss, so a position already in the stock is taken without
    // delay. A finished wait does not promise a hit, because the build ahead may have had other
    // level keys or another cosine; hence the second lookup.
    if (!taken && !env_var_present("KESTRUM_PREFETCH_NOWAIT")) {
        const auto waiting = Clock::now();
        if (wait_for_build_ahead(fingerprint)) {
            taken = prefetch_take(fingerprint, request.levels.keys, cosine_key);
            pose_trace(fmt::format("prepare waited {:.0f} ms for the build ahead ({})", ms_since(waiting),
                                   taken ? "taken" : "not usable"));
        }
    }
    if (!taken) {
        if (env_var_present("KESTRUM_SWAP_TIMING")) explain_stock_miss(request, fingerprint);
        return std::nullopt;
    }
    pose_trace(fmt::format("take: from store {:.0f} ms", ms_since(started)));
    fmt::print("Animation geometry: position built ahead taken ({} more ready)\n", prefetch_stock_len());
    PositionGeometry position{taken->lattices, taken->normals};
    // The taken position becomes the last geometry with its own bands and fill mode, so the next
    // incremental build can start from it.
    record_last_geometry(request, position, taken->bands, taken->flag, fingerprint);
    pose_trace(fmt::format("take: cache updated {:.0f} ms", ms_since(started)));
    return position;
}

std::expected<IncrementalBuild, GeometryBuildError> build_from_previous_position(const GeometryBuildRequest& request) {
    std::optional<SweepBox> window_box = window_sweep_box();
    // Without a window an ordinary call reports no previous position, and the caller builds from
    // scratch. The building-ahead thread goes on with a default box, which the split build does
    // not read.
    if (!window_box) {
        if (!building_ahead()) return IncrementalBuild{};
        window_box = SweepBox{};
    }
    auto previous = find_previous_position(request, *window_box);
    // The same miss has two meanings: building ahead it is an error with the reason in its text,
    // elsewhere it is the ordinary NoPreviousPosition outcome and the reason is dropped.
    if (!previous) {
        if (building_ahead())
            return std::unexpected(text_error(fmt::format("prefetch: no previous position ({})", previous.error())));
        return IncrementalBuild{};
    }
    if (env_var_present("KESTRUM_BOX_INCREMENTAL")) return box_incremental_build(request, *previous);
    return split_build(request, *previous);
}

}  // namespace kestrum
