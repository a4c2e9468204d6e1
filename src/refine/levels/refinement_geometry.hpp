#pragma once
// What one refinement level knows about the solid model: its voxel mask, the link records
// and wall normals of its boundary cells, and the per-level record the solver models get.
//
// Mask values: 0 fluid, 1 solid, v >= 2 a boundary cell whose link and normal records are
// number v - 2. Cell (x, y, z) has index x + nx (y + ny z).
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/floor_kind.hpp"
#include "core/shared_state.hpp"
#include "core/triangle.hpp"
#include "geometry/mesh/mesh.hpp"
#include "geometry/voxel/grid_placement.hpp"
#include "geometry/voxel/voxel.hpp"
#include "geometry/wall/surface_links.hpp"
#include "geometry/wall/wall_normals.hpp"
#include "refine/plan/refinement_plan.hpp"

namespace kestrum {

// A boundary cell's link record is `link_words_per_record` 32-bit words: bytes 0..26 are
// the link bytes of the 27 directions of D3q27Directions, byte 27 is unused.
inline constexpr std::size_t kLinkDirectionCount = D3q27Directions.size();

// The fraction of a link at which the wall lies, from its stored byte.
constexpr float link_fraction_of_byte(std::uint8_t byte) {
    return (static_cast<float>(byte) + 0.5f) / 256.0f;
}

// Link byte l (0..26) of a record, least significant byte of each word first.
inline std::uint8_t link_byte(std::span<const std::uint32_t> links, std::size_t record,
                              std::size_t l) {
    const std::uint32_t word = links[link_words_per_record * record + l / 4];
    return static_cast<std::uint8_t>(word >> (8 * (l % 4)));
}

struct LevelLattice {
    std::vector<std::uint32_t> mask;
    std::vector<std::uint32_t> links;  // empty until the surface-link pass has run
    std::uint64_t solid_count = 0;
    std::uint64_t missed_link_count = 0;
    std::uint32_t boundary_count = 0;
    std::uint8_t fill_mode = 0;
};

struct LevelNormals {
    std::vector<std::uint32_t> values;  // `stride` words per boundary cell
    std::uint64_t stride = 1;
};

struct LevelGeometry {
    std::vector<std::uint32_t> mask;
    std::vector<std::uint8_t> solid;
    std::vector<std::uint32_t> skip;
    std::vector<std::uint32_t> links;
    std::vector<float> link_fractions;  // 27 per boundary cell
    std::vector<std::pair<std::uint32_t, std::uint32_t>> cell_normal;
    std::uint64_t solid_count = 0;
    std::uint64_t missed_link_count = 0;
    std::uint32_t boundary_count = 0;
    std::uint8_t symmetry = 0;
    std::uint8_t floor = 0;
};

// The voxel part of a level from the voxeliser's lattice and the surface-link pass.
LevelLattice level_lattice_of(VoxelLattice&& lattice, SurfaceLinks&& links);
LevelNormals level_normals_of(WallNormals&& normals);

// The Precise solver's current sharp-edge settings.
SharpSettings precise_sharp_settings();

// The options every level's wall normals are built with; the sharp-edge treatment is on
// when the cosine is the one the last Precise build recorded.
WallNormalOptions level_wall_normal_options(double sharp_cosine);

// What the per-level builders receive for one level of a plan.
struct LevelBuildParams {
    std::span<const WheelPlinth> wheels;  // only on a level that rests on the floor
    std::uint8_t plinth = 0;
    GridPlacement placement;
    std::uint32_t has_child_box = 0;
    // The next level's box in this level's cells; a lo of 0 is written as -1 because a box
    // that starts on the floor or the symmetry plane reaches through it.
    std::array<std::int32_t, 3> child_lo{};
    std::array<std::int32_t, 3> child_hi{};  // inclusive
    std::uint8_t symmetry = 0;
    std::uint8_t floor = 0;
};

// The facts of one level that decide whether stored geometry can serve a new build.
struct LevelKey {
    std::vector<WheelPlinth> wheels;
    double unit_scale = 0.0;
    double reference_length = 0.0;
    double resolution = 0.0;
    std::array<double, 3> origin{};
    std::uint64_t front_axis = 0;
    std::int8_t front_sign = 0;
    std::uint64_t up_axis = 0;
    std::int8_t up_sign = 0;
    std::uint32_t has_child_box = 0;
    std::array<std::int32_t, 3> child_lo{};
    std::array<std::int32_t, 3> child_hi{};
    std::uint32_t nx = 0, ny = 0, nz = 0;
    std::uint8_t symmetry = 0;
    std::uint8_t plinth = 0;
};

// How a model sits in the grid of one level.
struct ModelAxes {
    double unit_scale = 1.0;  // metres per model unit
    std::uint64_t front_axis = 0;
    std::int8_t front_sign = -1;
    std::uint64_t up_axis = 1;
    std::int8_t up_sign = 1;
};

// The model's placement in the continuous cell coordinates of a level of the plan.
GridPlacement level_grid_placement(const PhysicalSetup& setup, const RefinementLevel& level, const ModelAxes& axes);

// The build parameters of level `index` of the plan. Wheels and their plinth flag go only
// to a level that rests on the floor. When the plan's last level is a local refinement, it
// is not announced to its parent as a child box.
LevelBuildParams make_level_build_params(const RefinementPlan& plan, std::size_t index, const ModelAxes& axes,
                                         bool symmetry, FloorKind floor_kind,
                                         std::span<const WheelPlinth> wheels, std::uint8_t plinth,
                                         bool last_level_local);

LevelKey level_key_of(const LevelBuildParams& params, std::uint32_t nx, std::uint32_t ny,
                      std::uint32_t nz);

// Normals built for one sharp-edge cosine (its bits are the key).
struct KeyedNormals {
    double cosine = 0.0;
    std::shared_ptr<const std::vector<LevelNormals>> normals;
};

// The geometry of the last model the refinement geometry build produced or took.
struct LastGeometry {
    std::optional<std::vector<AnimationEntry>> entries;
    std::vector<LevelKey> level_keys;
    std::vector<KeyedNormals> normals_list;  // at most two, newest last
    std::chrono::steady_clock::time_point time_stamp{};
    std::shared_ptr<const std::vector<Triangle>> moved_triangles;
    std::shared_ptr<const std::vector<LevelLattice>> lattices;
    std::uint64_t fingerprint = 0;
    std::uint64_t triangle_count = 0;
    std::shared_ptr<const std::vector<std::vector<std::uint8_t>>> band_lists;
    std::array<float, 6> bounds{};  // min x, y, z, max x, y, z
    std::uint8_t fill_mode = 0;
};

// Indices, ascending, of the triangles in [start, end) whose bounding box overlaps the
// closed box; NaN coordinates are left out of a triangle's box.
std::vector<std::uint64_t> triangles_in_box(const TriangleMesh& mesh, const std::array<double, 3>& box_min,
                                            const std::array<double, 3>& box_max, std::uint64_t start,
                                            std::uint64_t end);

// triangles_in_box over the whole mesh, split over worker threads.
std::vector<std::uint64_t> par_select_triangles(const TriangleMesh& mesh,
                                                const std::array<double, 3>& box_min,
                                                const std::array<double, 3>& box_max);

// The 27 link fractions of a cell; 0.5 in every direction for a cell that is not a
// boundary cell. The cell index must lie inside the mask.
std::array<float, 27> cell_link_fractions(const LevelGeometry& geometry, std::size_t cell);

// Set on the thread that builds animation positions ahead, while it builds one.
bool building_ahead();
void set_building_ahead(bool on);

// Hits and misses of the same-model lookup of the geometry build.
struct GeometryCacheCounters {
    std::atomic<std::uint64_t> hits{0};
    std::atomic<std::uint64_t> misses{0};
};
GeometryCacheCounters& geometry_cache_counters();

}  // namespace kestrum
