/*
 * Rebuilds the mask, wall links and wall normals of refinement levels after part of the model has
 * moved, and keeps the old records of wall cells the movement did not affect. For each level it
 * flags as dirty the cells near the old and new moving triangles and near cells whose class
 * changed. Records for dirty wall cells then come from the level's static data joined with the
 * moving triangles or, without complete static data, from the model triangles close by. The
 * records of clean cells are copied over last, once the new record numbers are settled. Levels are
 * worked on separately, each with its own result or error.
 */
#include "refine/levels/level_rebuild.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/diagnostic_logs.hpp"
#include "core/elapsed.hpp"
#include "core/fatal_error.hpp"
#include "core/par.hpp"
#include "geometry/voxel/lattice_math.hpp"
#include "geometry/voxel/lattice_passes.hpp"
#include "geometry/voxel/slab_raster.hpp"
#include "geometry/voxel/solid_fill.hpp"
#include "geometry/voxel/voxel.hpp"
#include "geometry/wall/surface_links.hpp"
#include "moving/animated_static_geometry.hpp"
#include "moving/split_links.hpp"
#include "refine/levels/lattice_pool.hpp"
#include "refine/levels/refinement_geometry_build.hpp"

namespace kestrum {

namespace {

using Clock = std::chrono::steady_clock;
using Dims = std::array<std::uint32_t, 3>;
using Bytes = std::vector<std::uint8_t>;

double ms_since(Clock::time_point start) { return seconds_since(start, Clock::now()) * 1000.0; }

bool swap_timing() { return env_var_present("KESTRUM_SWAP_TIMING"); }

Dims dims_of(const RefinementLevel& level) { return {level.nx, level.ny, level.nz}; }

GridSize grid_size_of(const Dims& d) {
    return GridSize{std::int32_t(d[0]), std::int32_t(d[1]), std::int32_t(d[2])};
}

// Values from 2 up are record numbers, which shift whenever a wall cell appears or goes. Reduced
// to a class, 7 and 12 compare equal, while 1 and 5 differ.
std::uint32_t cell_class(std::uint32_t value) { return std::min<std::uint32_t>(value, 2); }

WheelPlinths plinths_of(const LevelBuildParams& params) {
    return WheelPlinths{std::vector<WheelPlinth>(params.wheels.begin(), params.wheels.end()), params.plinth != 0};
}

// The placement of the previous position on this level: the current axes with the
// previous scale, resolution and origin; a zero unit scale when none was kept, which the
// placement then refuses.
GridPlacement previous_placement(const LevelBuildContext& context, std::size_t index, const GridPlacement& now) {
    GridPlacement placement = now;
    if (index < context.previous_placements.size()) {
        const GridPlacement& before = context.previous_placements[index];
        placement.unit_scale = before.unit_scale;
        placement.reference_length = before.reference_length;
        placement.resolution = before.resolution;
        placement.origin = before.origin;
    } else {
        placement.unit_scale = 0.0;
    }
    return placement;
}

std::expected<Bytes, VoxelError> band_of(const TriangleMesh& moving, const GridPlacement& placement, const Dims& d) {
    auto placed = lattice_pool_take(moving, placement);
    if (!placed) return std::unexpected(placed.error());
    auto band = triangle_band_mask(placed->triangles(), d[0], d[1], d[2]);
    // The band is a list of its own, so the buffer can go back right away, also when the band
    // failed.
    lattice_pool_give_back(*placed);
    return band;
}

// Sets the dirty flag of every cell within two cells of a cell whose class changed; all
// of them when the previous mask belongs to another grid.
void mark_class_changes(std::span<const std::uint32_t> before, std::span<const std::uint32_t> after, const Dims& d,
                        Bytes& dirty) {
    // Beyond detecting another grid, equal sizes are what allows before[k] to be read for each k
    // below.
    if (before.size() != after.size()) {
        std::fill(dirty.begin(), dirty.end(), std::uint8_t{1});
        return;
    }
    const std::int64_t nx = d[0], ny = d[1], nz = d[2];
    for (std::uint64_t k = 0; k < after.size(); ++k) {
        if (cell_class(before[k]) == cell_class(after[k])) continue;
        const auto c = cell_of_index(k, d);
        // Up to 125 flags per changed cell, fewer at the border: a change at x = 0 flags x = 0 to
        // 2. The flags go to another list than the one compared, so they do not spread further.
        for (std::int64_t z = std::max<std::int64_t>(c[2] - 2, 0); z <= std::min(c[2] + 2, nz - 1); ++z)
            for (std::int64_t y = std::max<std::int64_t>(c[1] - 2, 0); y <= std::min(c[1] + 2, ny - 1); ++y)
                for (std::int64_t x = std::max<std::int64_t>(c[0] - 2, 0); x <= std::min(c[0] + 2, nx - 1); ++x)
                    dirty[std::size_t(x + nx * (y + ny * z))] = 1;
    }
}

// The mask of the static data joined with the placed moving triangles, before the
// voxeliser's final pass.
std::expected<std::vector<std::uint32_t>, VoxelError> moving_only_raw_mask(const StaticLevel& fixed,
                                                                         std::span<const Triangle> placed,
                                                                         const Dims& d, bool symmetry,
                                                                         std::uint64_t& surface_cells) {
    const std::uint64_t cells = std::uint64_t(d[0]) * d[1] * d[2];
    // With stored crossings the rows are filled straight from them and surface_cells is left as
    // the caller set it. The other route joins surface bytes, fills the solid and sets the count.
    if (fixed.surface_crossings) {
        const ColumnCrossingTable& table = *fixed.surface_crossings;
        // Moving shells are numbered after the highest static one, so crossings of the two are not
        // paired with each other: static shells 0, 1 and 4 make the moving ones start at 5.
        // Without a shell list the static crossings count as shell 0, hence 1.
        const std::uint32_t static_shells =
            table.shells.empty() ? 1 : *std::max_element(table.shells.begin(), table.shells.end()) + 1;
        return solid_rows_of_crossings(table, shell_row_crossings(placed, d[1], d[2], static_shells), d);
    }
    if (!fixed.surface_bytes) return std::unexpected(VoxelError(VoxelErrorKind::InvalidMask));
    // Worked on as a copy, because the static data has to stay free of this position's moving
    // cells.
    Bytes raster = *fixed.surface_bytes;
    auto moving = raster_triangles_parallel(placed, d[0], d[1], d[2], cells);
    if (!moving) return std::unexpected(moving.error());
    const std::size_t common = std::min(raster.size(), moving->size());
    for (std::size_t k = 0; k < common; ++k) raster[k] |= (*moving)[k];
    auto fill = voxel_fill_solid(raster, d[0], d[1], d[2], cells, symmetry);
    if (!fill) return std::unexpected(fill.error());
    surface_cells = fill->surface_cells;
    return std::move(fill->mask);
}

// Lattice coordinates back to model coordinates: the inverse of the level's placement.
std::array<double, 3> model_point(const PlacementTransform& t, const std::array<double, 3>& p) {
    std::array<double, 3> d{};
    // Undoes shift and scale first, then the turn, then the centring. With origin 5, unit scale 1
    // and 10 cells per metre, lattice 25 becomes 2.0 ahead of the turn.
    for (int r = 0; r < 3; ++r) d[r] = (p[r] - t.origin[r]) / (t.unit_scale * t.cells_per_metre);
    std::array<double, 3> out{};
    for (int a = 0; a < 3; ++a) {
        double v = 0.0;
        for (int r = 0; r < 3; ++r) v += double(t.axes[r][a]) * d[r];  // the axes turn by their transpose
        out[a] = v + t.centre[a];
    }
    return out;
}

// The whole model's triangles near the kept cells: their box, widened, back in model
// units, then the triangles that reach a kept cell.
std::expected<TriangleMesh, VoxelError> near_mesh_of(const TriangleMesh& model, const GridPlacement& placement,
                                                     const Dims& d, const Bytes& keep) {
    TriangleMesh near;
    // The selection carries the bounds of the whole model, not of its own triangles, so that code
    // placing a mesh by its bounds puts both in the same spot.
    near.min = model.min;
    near.max = model.max;
    const auto kept = cells_matching<std::uint8_t>(keep, d[0], d[1], d[2], [](std::uint8_t b) { return b != 0; });
    // With no kept cell there is nothing to rebuild near; the result is a mesh without triangles,
    // not an error.
    if (!kept) return near;
    const auto transform = placement_transform(model, placement);
    if (!transform) return std::unexpected(transform.error());
    std::array<double, 3> lo{};
    std::array<double, 3> hi{};
    for (int a = 0; a < 3; ++a) {
        // Three cells of margin on each side. Cell hi ends at hi + 1, hence + 4: kept cells 10..12
        // give 7 to 16. That is wider than the two cells near_triangle_filter_chunk allows for.
        lo[a] = double(kept->box.lo[a] - 3);
        hi[a] = double(kept->box.hi[a] + 4);
    }
    const auto corner_a = model_point(*transform, lo);
    const auto corner_b = model_point(*transform, hi);
    std::array<double, 3> box_min{};
    std::array<double, 3> box_max{};
    for (int a = 0; a < 3; ++a) {
        // The axes can reverse a direction, so the image of lo may be the larger one; each axis is
        // put in order again.
        box_min[a] = std::min(corner_a[a], corner_b[a]);
        box_max[a] = std::max(corner_a[a], corner_b[a]);
    }
    std::vector<std::uint64_t> selected = par_select_triangles(model, box_min, box_max);
    // Ascending indices keep the candidates in the model's own order, whatever order the selection
    // came in.
    std::sort(selected.begin(), selected.end());
    TriangleMesh candidates;
    candidates.min = model.min;
    candidates.max = model.max;
    candidates.triangles.reserve(selected.size());
    for (std::uint64_t i : selected) candidates.triangles.push_back(model.triangles[i]);
    auto placed = placed_triangles(candidates, placement);
    if (!placed) return std::unexpected(placed.error());
    // The filter tests lattice coordinates but returns indices into the model, through selected.
    // This relies on placed[i] being model triangle selected[i]; the triangles pushed below are
    // the unplaced originals.
    auto chunks = par_run_chunks(placed->size(), [&](std::size_t first, std::size_t end) {
        return near_triangle_filter_chunk(*placed, first, end, d, keep, selected);
    });
    for (const auto& chunk : chunks)
        for (std::uint64_t i : chunk) near.triangles.push_back(model.triangles[i]);
    return near;
}

struct SplitOutcome {
    VoxelLattice lattice;  // numbered by the link pass
    SurfaceLinks links;
    WallNormals normals;
    // Set when the static data lacked something a cell needed; rebuild_level then drops the whole
    // outcome.
    bool incomplete = false;
};

std::uint64_t normal_strips() {
    const std::uint64_t cap = par_worker_cap();
    const std::uint64_t processors = processor_count();
    // Two strips per worker, where a cap of 0 means no cap: 16 processors with a cap of 6 give 12
    // strips, without a cap 32.
    return 2 * std::max<std::uint64_t>(1, cap == 0 ? processors : std::min(processors, cap));
}

void print_swap_split(const char* label, double ms, const Dims& d) {
    fmt::print("SWAP SPLIT {} {:.0f} ms (grid {}x{}x{})\n", label, ms, d[0], d[1], d[2]);
}

// The links and normals of the dirty wall cells from the static data and the moving
// triangles.
std::expected<SplitOutcome, VoxelError> split_level(const LevelBuildContext& context, const StaticLevel& fixed,
                                                    const LevelBuildParams& params, const Dims& d,
                                                    const VoxelLattice& lattice, std::span<const Triangle> placed,
                                                    const Bytes& dirty) {
    const bool timing = swap_timing();
    const bool symmetry = params.symmetry != 0;
    const LinkSkipBox finer = child_skip_box(params);
    SplitOutcome out;
    // The link pass renumbers this copy. The caller's lattice stays as it was, which it needs if
    // this outcome turns out incomplete.
    out.lattice = lattice;

    auto started = Clock::now();
    // A mesh without triangles makes the link pass number the wall cells and lay out their
    // records. The links of the dirty cells are written over those records further down.
    TriangleMesh empty;
    empty.min = context.new_moving->min;
    empty.max = context.new_moving->max;
    auto links = build_surface_links(empty, grid_size_of(d), params.placement, symmetry, out.lattice, finer);
    if (!links) return std::unexpected(links.error());
    out.links = std::move(*links);
    if (timing) print_swap_split("surface links (empty mesh)", ms_since(started), d);

    started = Clock::now();
    const std::array<std::int64_t, 3> box_lo{-1, -1, -1};
    const std::array<std::int64_t, 3> box_hi{std::int64_t(d[0]) - 1, std::int64_t(d[1]) - 1, std::int64_t(d[2]) - 1};
    const CellTriangleMap bins = merge_chunk_maps(par_run_chunks(placed.size(), [&](std::size_t first, std::size_t end) {
        return cell_triangle_map_chunk(placed, first, end, d, symmetry, finer, box_lo, box_hi);
    }));
    if (timing) print_swap_split("bins of moving lattice", ms_since(started), d);

    started = Clock::now();
    // Clean wall cells are left out, as keep_clean_cells fills their records from the previous
    // position.
    std::vector<std::uint64_t> wall_cells;
    for (std::uint64_t k = 0; k < out.lattice.mask.size() && k < dirty.size(); ++k)
        if (out.lattice.mask[k] >= 2 && dirty[k] != 0) wall_cells.push_back(k);
    // Atomic because the chunks that report gaps may run at the same time. The normals below share
    // it through bins_input.
    std::atomic<std::uint8_t> missing{0};
    const SplitContext split{wall_cells, d, fixed, finer, out.lattice.mask, symmetry, placed, bins, missing};
    const auto records = par_run_chunks(wall_cells.size(), [&](std::size_t first, std::size_t end) {
        return split_parts_chunk(split, first, end);
    });
    for (const auto& chunk : records)
        for (const SplitLinkRecord& record : chunk) {
            const std::size_t at = std::size_t(record.record) * link_words_per_record;
            // A negative record has turned into a huge offset by now, so it is tested here before
            // anything is written.
            if (record.record < 0 || at + link_words_per_record > out.links.words.size()) continue;
            // The literal 7 must stay equal to link_words_per_record, which is what the range
            // check above covers.
            pack_link_record(record.links, std::span<std::uint32_t, 7>(out.links.words.data() + at, 7));
        }
    if (timing) {
        const std::string label = fmt::format("links of {} dirty wall cells", wall_cells.size());
        print_swap_split(label.c_str(), ms_since(started), d);
    }

    started = Clock::now();
    const StaticNormalInput bins_input{dirty, fixed, missing, d};
    auto normals = build_wall_normals(*context.new_moving, d, params.placement, params.symmetry, out.lattice,
                                      context.normal_options, std::optional<LinkSkipBox>(finer), normal_strips(),
                                      placed, std::span<const std::uint8_t>(dirty), static_bin_normals(bins_input));
    if (!normals) return std::unexpected(normals.error());
    out.normals = std::move(*normals);
    if (timing) print_swap_split("wall normals (moving mesh + static bins)", ms_since(started), d);
    // Read after both links and normals, since either may find a gap in the static data.
    out.incomplete = missing.load() != 0;
    return out;
}

// Copies the previous records of every clean wall cell that was a wall cell before too;
// returns how many cells kept theirs.
std::uint64_t keep_clean_cells(const LevelLattice& previous, const LevelNormals& previous_normals,
                               const VoxelLattice& lattice, const Bytes& dirty, std::vector<std::uint32_t>& links,
                               WallNormals& normals) {
    // Normals of another word count cannot be copied word for word, so no cell keeps its records
    // then, links included.
    if (previous_normals.stride != normals.words_per_cell) return 0;
    const std::uint64_t stride = normals.words_per_cell;
    std::uint64_t kept = 0;
    const std::size_t n = std::min(lattice.mask.size(), previous.mask.size());
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t v = lattice.mask[k];
        const std::uint32_t w = previous.mask[k];
        // A cell that became a wall is normally dirty through mark_class_changes; testing w as
        // well keeps w - 2 from wrapping.
        if (v < 2 || w < 2 || (k < dirty.size() && dirty[k] != 0)) continue;
        // The number of a clean cell can change although its content does not: from w = 5 to v =
        // 9, record 3 of the old lists goes to record 7 of the new.
        const std::size_t from_link = std::size_t(w - 2) * link_words_per_record;
        const std::size_t to_link = std::size_t(v - 2) * link_words_per_record;
        const std::size_t from_normal = std::size_t(w - 2) * stride;
        const std::size_t to_normal = std::size_t(v - 2) * stride;
        // All four ranges are tested before the first copy, so a cell does not end up with old
        // links and new normals.
        if (from_link + link_words_per_record > previous.links.size() ||
            from_normal + stride > previous_normals.values.size() ||
            to_link + link_words_per_record > links.size() || to_normal + stride > normals.words.size())
            continue;
        std::copy_n(previous.links.begin() + std::ptrdiff_t(from_link), link_words_per_record,
                    links.begin() + std::ptrdiff_t(to_link));
        std::copy_n(previous_normals.values.begin() + std::ptrdiff_t(from_normal), stride,
                    normals.words.begin() + std::ptrdiff_t(to_normal));
        ++kept;
    }
    return kept;
}

// The level's own static data of the animation, made from the new mask.
std::optional<StaticLevel> make_static_data(const LevelBuildContext& context, std::size_t index,
                                            const LevelBuildParams& params, const Dims& d,
                                            std::span<const std::uint32_t> mask, std::span<const Triangle> placed) {
    const auto started = Clock::now();
    const TriangleMesh& mesh = *context.mesh;
    const auto cells = part_frame_placement(mesh, params.placement, d, *context.animation_sweep_box);
    // A failure at any of these steps yields nullopt, not an error: the level's geometry is still
    // good, it just comes without static data.
    if (!cells) return std::nullopt;
    auto static_triangles = static_level_cell_flags(mesh, context.previous_entries, params.placement);
    if (!static_triangles) return std::nullopt;
    auto level = build_static_level_parallel(*static_triangles, d, params.symmetry != 0, child_skip_box(params),
                                             context.fill_mode == kFillParity, mask, *cells, placed);
    if (!level) return std::nullopt;
    log_startup_step(fmt::format("solver: level {}: static data of the animation {:.0f} ms ({} link cells, {} normal cells)",
                                 index, ms_since(started), level->near_cells.size(), level->normal_groups.size()));
    return std::move(*level);
}

// context.new_moving must be set for any call. old_moving is read when no previous band of this
// grid's size is at hand, and mesh when static data is absent or incomplete.
LevelBuildResult rebuild_level(const LevelBuildContext& context, std::size_t index, const RefinementLevel& level,
                               const LevelBuildParams& params, const LevelLattice& previous_lattice,
                               const LevelNormals& previous_normals) {
    const auto started = Clock::now();
    const Dims d = dims_of(level);
    const std::uint64_t n = std::uint64_t(d[0]) * d[1] * d[2];
    const StaticLevel* fixed = level_static_data(context, index);
    const bool timing = swap_timing();
    if (env_var_present("KESTRUM_SPLIT_DEBUG")) {
        const std::size_t covered = context.static_geometry ? context.static_geometry->levels.size() : 0;
        fmt::print("split debug level {}: split {} levels {} this {}\n", index, context.static_geometry != nullptr,
                   covered, fixed != nullptr);
    }

    Bytes dirty;
    if (!try_resize(dirty, n, std::uint8_t{0})) return std::unexpected(VoxelError(VoxelErrorKind::AllocationFailed));

    auto stage = Clock::now();
    // Held until after make_static_data, because the band, the mask, the split and the static data
    // all read these placed triangles.
    auto placed_new = lattice_pool_take(*context.new_moving, params.placement);
    if (!placed_new) return std::unexpected(placed_new.error());
    auto band = triangle_band_mask(placed_new->triangles(), d[0], d[1], d[2]);
    if (!band) return std::unexpected(band.error());
    const double new_ms = ms_since(stage);

    stage = Clock::now();
    const Bytes* old_band = nullptr;
    Bytes old_band_built;
    // A stored band is used by pointer, without a copy, if its size matches this grid. Otherwise
    // the band of the old position is built from the old triangles under the previous placement.
    if (context.previous_bands && index < context.previous_bands->size() &&
        (*context.previous_bands)[index].size() == n) {
        old_band = &(*context.previous_bands)[index];
    } else {
        auto built = band_of(*context.old_moving, previous_placement(context, index, params.placement), d);
        if (!built) return std::unexpected(built.error());
        old_band_built = std::move(*built);
        old_band = &old_band_built;
    }
    const double old_ms = ms_since(stage);

    stage = Clock::now();
    const std::size_t marked = std::min<std::size_t>({old_band->size(), band->size(), std::size_t(n)});
    // Cells a part has left need new records as much as those it has reached. Moving from x cells
    // 10..12 to 20..22 flags 8..14 and 18..24, and 15..17 stay clean.
    for (std::size_t k = 0; k < marked; ++k) dirty[k] = (*old_band)[k] | (*band)[k];
    const double mark_ms = ms_since(stage);

    stage = Clock::now();
    std::expected<VoxelLattice, VoxelError> voxels;
    // Without static data the whole model is voxelised again; with it, just the moving triangles
    // are added to what is stored. Both routes get the same symmetry, plinths and fill mode.
    if (!fixed) {
        voxels = voxelize_into_lattice(*context.mesh, grid_size_of(d), params.placement, params.symmetry != 0,
                                       plinths_of(params), context.fill_mode);
    } else {
        std::uint64_t surface_cells = 0;
        auto raw = moving_only_raw_mask(*fixed, placed_new->triangles(), d, params.symmetry != 0, surface_cells);
        if (!raw) return std::unexpected(raw.error());
        voxels = finish_voxel_lattice(std::move(*raw), 0, surface_cells, grid_size_of(d), params.placement,
                                      params.symmetry != 0, plinths_of(params), context.fill_mode);
    }
    if (!voxels) return std::unexpected(voxels.error());
    VoxelLattice& lattice = *voxels;
    const double voxel_ms = ms_since(stage);
    if (timing)
        fmt::print("SWAP DETAIL level {}: new lattice {:.0f} ms, old lattice {:.0f} ms, mark {:.0f} ms, voxels {:.0f} ms\n",
                   index, new_ms, old_ms, mark_ms, voxel_ms);

    stage = Clock::now();
    // Needs the final mask and has to precede the record building below. Filling can turn cells
    // solid or open far from the moving triangles, where the bands do not reach.
    mark_class_changes(previous_lattice.mask, lattice.mask, d, dirty);
    if (timing) fmt::print("SWAP DETAIL level {}: class compare {:.0f} ms\n", index, ms_since(stage));
    const double voxels_total_ms = ms_since(started);
    const auto near_start = Clock::now();

    std::optional<SplitOutcome> split;
    if (fixed) {
        auto outcome = split_level(context, *fixed, params, d, lattice, placed_new->triangles(), dirty);
        if (!outcome) return std::unexpected(outcome.error());
        // Dropping the outcome costs time but changes nothing else: split stays empty and the
        // route through near_mesh_of takes over with the same lattice and dirty flags.
        if (outcome->incomplete) {
            fmt::print("Animation geometry level {}: static data incomplete, built the long way\n", index);
        } else {
            split = std::move(*outcome);
        }
    }

    std::uint64_t near_count = 0;
    SurfaceLinks links;
    WallNormals normals;
    double near_ms = 0.0;
    auto links_start = Clock::now();
    if (split) {
        // On this route the count is that of all moving triangles, with no test for nearness.
        near_count = context.new_moving->triangles.size();
        near_ms = ms_since(near_start);
        links_start = Clock::now();
        // Links and normals are laid out by the numbers in the split's own mask, so the three are
        // replaced together.
        lattice = std::move(split->lattice);
        links = std::move(split->links);
        normals = std::move(split->normals);
    } else {
        Bytes keep;
        if (!try_resize(keep, n, std::uint8_t{0})) return std::unexpected(VoxelError(VoxelErrorKind::AllocationFailed));
        const std::size_t common = std::min(dirty.size(), lattice.mask.size());
        // Cells that are not walls have no record, and clean walls get theirs copied, so neither
        // needs triangles.
        for (std::size_t k = 0; k < common; ++k) keep[k] = dirty[k] != 0 && lattice.mask[k] >= 2 ? 1 : 0;
        auto near = near_mesh_of(*context.mesh, params.placement, d, keep);
        if (!near) return std::unexpected(near.error());
        near_count = near->triangles.size();
        near_ms = ms_since(near_start);
        links_start = Clock::now();
        auto built_links = build_surface_links(*near, grid_size_of(d), params.placement, params.symmetry != 0, lattice,
                                               child_skip_box(params));
        if (!built_links) return std::unexpected(built_links.error());
        links = std::move(*built_links);
        // Comes after the links: the link pass settles the record numbers in the lattice, and the
        // normals are laid out by them.
        auto built_normals = build_wall_normals_default(*near, d, params.placement, params.symmetry, lattice,
                                                        context.normal_options, child_skip_box(params));
        if (!built_normals) return std::unexpected(built_normals.error());
        normals = std::move(*built_normals);
    }

    // Record numbers are final here. The builders had just the triangles that matter to dirty
    // cells, so what they left in clean wall cells is replaced by the previous records.
    const std::uint64_t kept = keep_clean_cells(previous_lattice, previous_normals, lattice, dirty, links.words, normals);

    std::optional<StaticLevel> static_data;
    // Made when the level has none yet, the split is asked for and the sweep box of the animation
    // is known. The next line gives up the placed triangles, so the order matters.
    if (!fixed && context.split && context.animation_sweep_box)
        static_data = make_static_data(context, index, params, d, lattice.mask, placed_new->triangles());
    lattice_pool_give_back(*placed_new);

    log_startup_step(fmt::format(
        "solver: level {} (moving parts only{}): {} triangles near, {} of {} wall cells kept, {:.0f} ms (voxels {:.0f}, "
        "near {:.0f}, links + normals {:.0f})",
        index, split ? ", static data" : "", near_count, kept, lattice.boundary_count, ms_since(started),
        voxels_total_ms, near_ms, ms_since(links_start)));

    LevelBuild build;
    build.lattice = level_lattice_of(std::move(lattice), std::move(links));
    // Carried over from the previous position, because this build did not look at the links of the
    // whole model.
    build.lattice.missed_link_count = previous_lattice.missed_link_count;
    build.normals = level_normals_of(std::move(normals));
    build.static_data = std::move(static_data);
    // A caller that passes this band back in previous_bands saves the next rebuild from placing
    // the old triangles again.
    build.band = std::move(*band);
    return build;
}

}  // namespace

// The pointer leads into the context's static geometry and is good for as long as that lives. Null
// makes rebuild_level work from the whole model.
const StaticLevel* level_static_data(const LevelBuildContext& context, std::size_t level) {
    if (!context.static_geometry || level >= context.static_geometry->levels.size()) return nullptr;
    return &context.static_geometry->levels[level];
}

RowCrossings shell_row_crossings(std::span<const Triangle> placed, std::uint32_t ny, std::uint32_t nz,
                                 std::uint32_t first_shell) {
    std::uint32_t shells = 0;
    const std::vector<std::uint32_t> shell_of = closed_shells(placed, shells);
    RowCrossings rows;
    for (std::size_t t = 0; t < placed.size(); ++t)
        for_each_column_crossing(placed[t], ny, 0, nz, [&](std::uint64_t row, float x) {
            // first_shell shifts the numbers past those already in use: shell 2 with first_shell 5
            // is stored as 7. Rows without a crossing get no entry in the map.
            rows[row].push_back(ShellCrossing{first_shell + shell_of[t], x});
        });
    return rows;
}

std::vector<std::uint32_t> solid_rows_of_crossings(const ColumnCrossingTable& fixed, const RowCrossings& moving,
                                                   const Dims& d) {
    const std::uint64_t nx = d[0], rows = std::uint64_t(d[1]) * d[2];
    std::vector<std::uint32_t> mask(nx * rows, 0);
    std::vector<ShellCrossing> row;
    auto fill_pairs = [&](std::uint64_t r, std::size_t begin, std::size_t end) {
        // Crossings are taken two by two as entry and exit; a single one left at the end fills
        // nothing.
        for (std::size_t p = begin; p + 1 < end; p += 2) {
            // The cells whose centre lies in [c0, c1).
            const std::int64_t first = std::max<std::int64_t>(saturating_ceil_i64(double(row[p].x) - 0.5), 0);
            const std::int64_t last =
                std::min<std::int64_t>(saturating_ceil_i64(double(row[p + 1].x) - 0.5) - 1, std::int64_t(nx) - 1);
            for (std::int64_t x = first; x <= last; ++x) mask[r * nx + std::uint64_t(x)] = 1;
        }
    };
    for (std::uint64_t r = 0; r < rows; ++r) {
        row.clear();
        // Row r takes the values from offsets[r] up to offsets[r + 1]. A table with fewer rows
        // than the grid counts as having no crossings in the others.
        if (r + 1 < fixed.offsets.size())
            for (std::uint64_t k = fixed.offsets[r]; k < fixed.offsets[r + 1] && k < fixed.values.size(); ++k)
                row.push_back(ShellCrossing{k < fixed.shells.size() ? fixed.shells[k] : 0u, fixed.values[k]});
        if (const auto found = moving.find(r); found != moving.end())
            row.insert(row.end(), found->second.begin(), found->second.end());
        // Sorting by shell first lets overlapping shells join. Shell A from 1 to 10 and shell B
        // from 4 to 6 fill 1 to 10; paired by x alone, 1-4 and 6-10 would leave a hole.
        std::sort(row.begin(), row.end(), [](const ShellCrossing& a, const ShellCrossing& b) {
            return a.shell != b.shell ? a.shell < b.shell : a.x < b.x;
        });
        for (std::size_t a = 0; a < row.size();) {
            std::size_t b = a;
            while (b < row.size() && row[b].shell == row[a].shell) ++b;
            fill_pairs(r, a, b);
            a = b;
        }
    }
    return mask;
}

std::vector<std::uint64_t> near_triangle_filter_chunk(std::span<const Triangle> placed, std::size_t first,
                                                      std::size_t end, const Dims& d, std::span<const std::uint8_t> keep,
                                                      std::span<const std::uint64_t> mesh_indices) {
    std::vector<std::uint64_t> near;
    end = std::min(end, placed.size());
    for (std::size_t i = first; i < end; ++i) {
        std::array<std::int64_t, 3> lo{};
        std::array<std::int64_t, 3> hi{};
        for (int a = 0; a < 3; ++a) {
            const AxisExtent e = triangle_axis_extent(placed[i], a);
            // std::clamp needs top >= 0, so no dimension may be 0.
            const std::int64_t top = std::int64_t(d[std::size_t(a)]) - 1;
            // Cells reached, plus two on each side: an extent of 4.2 to 6.9 gives 2..8. A triangle
            // outside the grid is clamped to the border cells and tested there, so it may be kept
            // without need but is not lost.
            lo[a] = std::clamp<std::int64_t>(saturating_floor_i64(e.min) - 2, 0, top);
            hi[a] = std::clamp<std::int64_t>(saturating_floor_i64(e.max) + 2, 0, top);
        }
        bool touches = false;
        for (std::int64_t z = lo[2]; z <= hi[2] && !touches; ++z)
            for (std::int64_t y = lo[1]; y <= hi[1] && !touches; ++y)
                for (std::int64_t x = lo[0]; x <= hi[0] && !touches; ++x) {
                    // The first kept cell decides; the conditions of all three loops then end the
                    // search.
                    const std::uint64_t k = index_of_cell({x, y, z}, d);
                    touches = k < keep.size() && keep[k] != 0;
                }
        // The result is the index in the full model, not the position in placed.
        if (touches && i < mesh_indices.size()) near.push_back(mesh_indices[i]);
    }
    return near;
}

LevelBuildResult build_level_geometry(const LevelBuildContext& context, std::size_t index,
                                      const RefinementLevel& level, const LevelBuildParams& params,
                                      const LevelLattice& previous_lattice, const LevelNormals& previous_normals) {
    // A vector throws length_error for a size it could not hold at all, so it is reported as a
    // failed allocation just like bad_alloc. Other exceptions pass through to the caller.
    try {
        return rebuild_level(context, index, level, params, previous_lattice, previous_normals);
    } catch (const std::bad_alloc&) {
        return std::unexpected(VoxelError(VoxelErrorKind::AllocationFailed));
    } catch (const std::length_error&) {
        return std::unexpected(VoxelError(VoxelErrorKind::AllocationFailed));
    }
}

std::vector<LevelBuildResult> level_workers(std::span<const RefinementLevel> levels,
                                            std::span<const LevelBuildParams> params,
                                            std::span<const LevelLattice> previous_lattices,
                                            std::span<const LevelNormals> previous_normals,
                                            const LevelBuildContext& context) {
    const std::size_t count =
        std::min({levels.size(), params.size(), previous_lattices.size(), previous_normals.size()});
    // One slot per level, allocated before the workers start: each writes its own, so no lock is
    // needed. The optional is there because the slots have to exist before their results do.
    std::vector<std::optional<LevelBuildResult>> results(count);
    par_run_scoped(
        count,
        [&](std::size_t i) {
            results[i].emplace(
                build_level_geometry(context, i, levels[i], params[i], previous_lattices[i], previous_normals[i]));
        },
        "level worker panicked");
    std::vector<LevelBuildResult> out;
    out.reserve(count);
    // Relies on each index having been run by now. The results are in level order, and a failed
    // level keeps its error in its own place without stopping the others.
    for (auto& result : results) out.push_back(std::move(*result));
    return out;
}

}  // namespace kestrum
