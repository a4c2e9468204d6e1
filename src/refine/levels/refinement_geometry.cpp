/*
 * Turns one level of a refinement plan into the inputs of its geometry build and repacks the
 * results for storage. The build parameters carry the grid placement and, where one applies, the
 * box of the next finer level; the key is then filled from those parameters and the grid size.
 * Separate helpers pick the triangles near a box, in parallel over chunks of the mesh, and read
 * back the link fractions of single cells. State outside the arguments is limited to the precise
 * tuning values, a per-thread flag and one set of counters for the whole process.
 */
#include "refine/levels/refinement_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/fatal_error.hpp"
#include "core/par.hpp"
#include "core/precise_tuning.hpp"

namespace kestrum {

namespace {
// Thread-local, so it starts false on every thread and setting it on one thread does not reach
// workers started from there.
thread_local bool building_ahead_flag = false;
}  // namespace

// Cells with a mask value below 2 have no link record and get 0.5 in every direction.
std::array<float, 27> cell_link_fractions(const LevelGeometry& geometry, std::size_t cell) {
    std::array<float, 27> fractions;
    fractions.fill(0.5f);
    const std::uint32_t value = geometry.mask.at(cell);
    if (value < 2) return fractions;
    // Mask values from 2 up number the records: value 2 reads from offset 0, value 5 from 3 *
    // kLinkDirectionCount.
    const std::size_t first = kLinkDirectionCount * (static_cast<std::size_t>(value) - 2);
    if (first + kLinkDirectionCount > geometry.link_fractions.size()) {
        throw FatalError("link record of a boundary cell is missing");
    }
    std::copy_n(geometry.link_fractions.begin() + static_cast<std::ptrdiff_t>(first), kLinkDirectionCount,
                fractions.begin());
    return fractions;
}

// Takes over the mask and link buffers without copying them, so the caller's lattice and links
// must not be used for those afterwards. The counts are plain values and stay readable after the
// moves.
LevelLattice level_lattice_of(VoxelLattice&& lattice, SurfaceLinks&& links) {
    LevelLattice level;
    level.mask = std::move(lattice.mask);
    level.links = std::move(links.words);
    level.solid_count = lattice.solid_cells;
    level.missed_link_count = links.missed_links;
    level.boundary_count = lattice.boundary_count;
    level.fill_mode = lattice.fill_mode;
    return level;
}

LevelNormals level_normals_of(WallNormals&& normals) {
    return LevelNormals{std::move(normals.words), normals.words_per_cell};
}

// Takes a snapshot of the tuning values; later changes to them do not reach options already built.
SharpSettings precise_sharp_settings() {
    const PreciseTuning& t = precise_tuning();
    SharpSettings s;
    s.shadow = t.sharp_shadow.load() != 0;
    s.lead_off = t.sharp_lead_off.load() != 0;
    s.strict_leading = t.sharp_lead_off_strict.load() != 0;
    s.approach = t.knob_app.load() != 0;
    s.two_normal = t.knob_two.load() != 0;
    s.ramp_mm = t.sharp_ramp.load();
    s.lead_deg_given = t.knob_k_lead.load() != 0;
    return s;
}

// The one cosine does two jobs: it is the crease threshold and it decides whether sharp mode is
// on. The sharp settings are filled in either way.
WallNormalOptions level_wall_normal_options(double sharp_cosine) {
    WallNormalOptions options;
    options.crease_cosine = sharp_cosine;
    options.edge_cosine = 0.0;
    options.edge_radius = 1.5;
    options.edge_weights = 0;
    options.sharp_mode = is_precise_sharp_cosine(sharp_cosine);
    options.sharp = precise_sharp_settings();
    return options;
}

// The coarse cell count scales both length and resolution, so it cancels in their ratio, which is
// scale / dx. With 100 coarse cells, dx 0.02 and scale 2, the reference length is 2, the
// resolution 200, and the ratio 100.
GridPlacement level_grid_placement(const PhysicalSetup& setup, const RefinementLevel& level, const ModelAxes& axes) {
    const double k = setup.coarse_cells;
    GridPlacement placement;
    placement.up_axis = axes.up_axis;
    placement.up_sign = axes.up_sign;
    placement.front_axis = axes.front_axis;
    placement.front_sign = axes.front_sign;
    placement.unit_scale = axes.unit_scale;
    placement.reference_length = k * setup.dx;
    placement.resolution = k * level.scale;
    placement.origin = {level.model_position[0] + 0.5, level.model_position[1] + 0.5, level.model_position[2] + 0.5};
    return placement;
}

LevelBuildParams make_level_build_params(const RefinementPlan& plan, std::size_t index, const ModelAxes& axes,
                                         bool symmetry, FloorKind floor_kind,
                                         std::span<const WheelPlinth> wheels, std::uint8_t plinth,
                                         bool last_level_local) {
    const RefinementLevel& level = plan.levels.at(index);
    LevelBuildParams params;
    if (index == 0) {
        params.symmetry = symmetry ? 1 : 0;
        params.floor = has_floor(floor_kind) ? 1 : 0;
    } else {
        // Finer levels ignore the caller's symmetry and floor arguments and follow their parent
        // box; without a parent box both stay 0.
        params.symmetry = level.parent_box && level.parent_box->on_symmetry ? 1 : 0;
        params.floor = level.parent_box && level.parent_box->on_floor ? 1 : 0;
    }
    // Off the floor, wheels and plinth keep their defaults, so they cannot make the keys of such
    // levels differ.
    if (params.floor != 0) {
        params.wheels = wheels;
        params.plinth = plinth;
    }
    params.placement = level_grid_placement(plan.setup, level, axes);
    const std::size_t next = index + 1;
    // A local last level is not reported as a child box. With four levels and last_level_local
    // set, index 2 gets no child box, while index 1 still gets that of level 2.
    const bool next_is_local = last_level_local && next + 1 == plan.levels.size();
    if (next < plan.levels.size() && plan.levels[next].parent_box && !next_is_local) {
        const ParentBox& box = *plan.levels[next].parent_box;
        params.has_child_box = 1;
        for (int a = 0; a < 3; ++a) {
            // A box from the floor or the plane reaches through it.
            params.child_lo[a] = box.lo[a] == 0 ? -1 : box.lo[a];
            params.child_hi[a] = box.hi[a];
        }
    }
    return params;
}

// Copies the wheel entries themselves, so the key holds its own list.
LevelKey level_key_of(const LevelBuildParams& params, std::uint32_t nx, std::uint32_t ny,
                      std::uint32_t nz) {
    LevelKey key;
    key.wheels.assign(params.wheels.begin(), params.wheels.end());
    key.unit_scale = params.placement.unit_scale;
    key.reference_length = params.placement.reference_length;
    key.resolution = params.placement.resolution;
    key.origin = params.placement.origin;
    key.front_axis = params.placement.front_axis;
    key.front_sign = params.placement.front_sign;
    key.up_axis = params.placement.up_axis;
    key.up_sign = params.placement.up_sign;
    key.has_child_box = params.has_child_box;
    key.child_lo = params.child_lo;
    key.child_hi = params.child_hi;
    key.nx = nx;
    key.ny = ny;
    key.nz = nz;
    key.symmetry = params.symmetry;
    key.plinth = params.plinth;
    return key;
}

// Tests the triangle's bounding box, not its surface, so a triangle that only passes near a corner
// may be kept. Indices come out ascending from the half-open range [start, end).
std::vector<std::uint64_t> triangles_in_box(const TriangleMesh& mesh, const std::array<double, 3>& box_min,
                                            const std::array<double, 3>& box_max, std::uint64_t start,
                                            std::uint64_t end) {
    std::vector<std::uint64_t> inside;
    for (std::uint64_t i = start; i < end; ++i) {
        bool overlaps = true;
        for (int a = 0; a < 3 && overlaps; ++a) {
            double lo = std::numeric_limits<double>::infinity();
            double hi = -std::numeric_limits<double>::infinity();
            for (const Vertex& v : mesh.triangles[i].v) {
                // NaN coordinates are skipped; if all three are NaN on an axis, the range stays
                // inverted (lo +inf, hi -inf) and a finite box rejects the triangle.
                if (std::isnan(v[a])) continue;
                lo = std::min<double>(lo, v[a]);
                hi = std::max<double>(hi, v[a]);
            }
            // Touching counts as overlap: a box from 0 to 1 keeps a triangle spanning 1 to 2. The
            // first separated axis ends the loop.
            overlaps = box_min[a] <= hi && box_max[a] >= lo;
        }
        if (overlaps) inside.push_back(i);
    }
    return inside;
}

std::vector<std::uint64_t> par_select_triangles(const TriangleMesh& mesh,
                                                const std::array<double, 3>& box_min,
                                                const std::array<double, 3>& box_max) {
    // Every chunk fills its own vector, so the workers need no lock; the lists are joined
    // afterwards in the order they are returned.
    auto chunks = par_run_chunks(mesh.triangles.size(), [&](std::size_t start, std::size_t end) {
        return triangles_in_box(mesh, box_min, box_max, start, end);
    });
    std::vector<std::uint64_t> inside;
    for (const auto& chunk : chunks) inside.insert(inside.end(), chunk.begin(), chunk.end());
    return inside;
}

bool building_ahead() { return building_ahead_flag; }
void set_building_ahead(bool on) { building_ahead_flag = on; }

// The counters are created on the first call, which the language makes safe across threads, and
// all callers share the same object by reference.
GeometryCacheCounters& geometry_cache_counters() {
    static GeometryCacheCounters counters;
    return counters;
}

}  // namespace kestrum
