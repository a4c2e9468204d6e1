/*
 * Checks that each refinement level's box fits its parent, and turns the builder's masks, packed
 * links and normals into one geometry record per level. check_refinement_parent_box yields the
 * layout of one parent and child pair; assemble_level_geometry takes the list of those layouts and
 * gives each level the pair where it is the parent and the pair where it is the child. From these
 * the assembly flags the cells a level leaves to its neighbours. The mask ties the lists together:
 * 1 is solid, and a value of 2 or more names boundary record value - 2. Failures come back as
 * message strings, and the first one ends the build.
 */
#include "refine/levels/level_geometry_assembly.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include <fmt/format.h>

#include "core/grid_dims.hpp"
#include "refine/ahead/mesh_content_hash.hpp"
#include "refine/plan/local_refine.hpp"
#include "platform/environment.hpp"

namespace kestrum {

namespace {

constexpr std::uint64_t kMaxDimension = 2147483646;
constexpr std::uint64_t kMaxLevelCells = 153391689;  // (2^32 - 1) / 28

std::string layout_error() { return std::string(message(PreciseRefinementError::Layout)); }

const std::string kRecordsMismatch = "Refinement geometry: link/normal records do not match the mask";
const std::string kPrefixOutOfRange = "Refinement geometry: boundary prefix out of range";

// One axis of a child box: at least four parent cells, clear of the parent's outer layer,
// and starting at 0 exactly when the child has no ghost layer there.
bool box_axis_ok(std::int64_t lo, std::int64_t hi, std::int64_t parent_n, bool touches_plane) {
    // hi is inclusive. With 20 parent cells, 1..18 is the widest range away from a plane; hi = 19
    // would reach the outer layer.
    if (hi - lo < 3 || hi > parent_n - 2) return false;
    return touches_plane ? lo == 0 : lo >= 1;
}

std::int64_t expected_child_dim(std::int64_t lo, std::int64_t hi, bool touches_plane) {
    // This equals two child cells per parent cell of the box plus 2, less one at a plane: 4..10 is
    // 7 parent cells and gives 16, or 15 when the low side touches a plane.
    return 2 * (hi - lo) + 4 - (touches_plane ? 1 : 0);
}

bool dims_equal(const RefinementLevel& level, std::uint32_t nx, std::uint32_t ny, std::uint32_t nz) {
    return level.nx == nx && level.ny == ny && level.nz == nz;
}

void print_geometry_hash(const TriangleMesh& mesh, const std::vector<LevelLattice>& lattices,
                         const std::vector<LevelNormals>& normals) {
    const std::size_t count = std::min(lattices.size(), normals.size());
    std::string hashes;
    for (std::size_t j = 0; j < count; ++j) {
        if (j > 0) hashes += ' ';
        hashes += fmt::format("{:016x}", level_geometry_hash(lattices[j], normals[j]));
    }
    fmt::print("GEOM HASH model {:016x}: {}\n", mesh_content_hash(mesh), hashes);
    // Flushed so that the line is out at once even when stdout is a buffered pipe.
    std::fflush(stdout);
}

bool geometry_hash_requested() {
    return platform::env_present("KESTRUM_GEOM_HASH") && !building_ahead();
}

// Cells this level does not own: those under the next finer level's box, and those of
// its outer layer toward the parent (not the floor or symmetry side).
std::vector<std::uint32_t> skip_flags(const RefinementLevel& level, const ParentBoxLayout* as_parent,
                                      const ParentBoxLayout* as_child) {
    // Widened to 64 bits so that the products are not computed in 32. The caller has checked the
    // grid against level_grid_within_limit before this allocation.
    const std::uint64_t nx = level.nx, ny = level.ny, nz = level.nz;
    std::vector<std::uint32_t> skip(nx * ny * nz, 0);
    if (as_parent == nullptr && as_child == nullptr) return skip;
    std::size_t k = 0;
    for (std::uint64_t z = 0; z < nz; ++z) {
        for (std::uint64_t y = 0; y < ny; ++y) {
            // k advances in the loop header, so the continue below keeps it in step with x, y and
            // z.
            for (std::uint64_t x = 0; x < nx; ++x, ++k) {
                if (as_parent != nullptr) {
                    const ParentBoxLayout& b = *as_parent;
                    // The sum is formed in 64 bits, so a large box start plus size cannot wrap and
                    // miss cells.
                    if (x >= b.box_lo_x && x < b.box_lo_x + std::uint64_t{b.box_size_x} &&
                        y >= b.box_lo_y && y < b.box_lo_y + std::uint64_t{b.box_size_y} &&
                        z >= b.box_lo_z && z < b.box_lo_z + std::uint64_t{b.box_size_z}) {
                        skip[k] = 1;
                        continue;
                    }
                }
                if (as_child != nullptr) {
                    const ParentBoxLayout& c = *as_child;
                    // The low x side and the three high sides count as outer in any case; low y
                    // and low z count when a ghost layer exists there. A child on the floor has
                    // ghost_y = 0 and keeps its row y = 0.
                    const bool outer = x == nx - 1 || y == ny - 1 || z == nz - 1 || x == 0 ||
                                       (y == 0 && c.ghost_y == 1) || (z == 0 && c.ghost_z == 1);
                    if (outer) skip[k] = 1;
                }
            }
        }
    }
    return skip;
}

std::expected<LevelGeometry, std::string> assemble_one_level(const RefinementLevel& level,
                                                             const LevelBuildParams& params,
                                                             const ParentBoxLayout* as_parent,
                                                             const ParentBoxLayout* as_child,
                                                             const LevelLattice& lattice,
                                                             const LevelNormals& normals) {
    const std::uint64_t records = lattice.boundary_count;
    std::uint64_t normal_words = 0;
    // Dividing the word count avoids an overflow that multiplying records could cause. The product
    // for the normals is tested as it is formed, and normal_words is compared after that. A stride
    // of 0 needs its own test: it would ask for no words, yet the loop below reads one per record.
    if (lattice.links.size() / link_words_per_record < records ||
        __builtin_mul_overflow(normals.stride, records, &normal_words) ||
        normals.values.size() < normal_words || (records > 0 && normals.stride == 0)) {
        return std::unexpected(kRecordsMismatch);
    }

    LevelGeometry geometry;
    // Half a link is the starting value; a record that no mask cell names keeps it.
    geometry.link_fractions.assign(kLinkDirectionCount * records, 0.5f);
    geometry.cell_normal.assign(lattice.mask.size(), {0u, 0u});
    for (std::size_t k = 0; k < lattice.mask.size(); ++k) {
        const std::uint32_t value = lattice.mask[k];
        if (value < 2) continue;
        // A mask value of 5 names record 3: its fractions start at 3 * kLinkDirectionCount and its
        // normal words at 3 * stride.
        const std::uint64_t r = value - 2u;
        // The mask may hold any number, so this test guards the reads of links and normals that
        // follow.
        if (r >= records) return std::unexpected(kPrefixOutOfRange);
        for (std::size_t l = 0; l < kLinkDirectionCount; ++l) {
            geometry.link_fractions[kLinkDirectionCount * r + l] =
                link_fraction_of_byte(link_byte(lattice.links, r, l));
        }
        // The second word carries the edge direction of the two-word layout.
        const std::uint32_t second = normals.stride >= 2 ? normals.values[r * normals.stride + 1] : 0u;
        geometry.cell_normal[k] = {normals.values[r * normals.stride], second};
    }

    // A mask of another size than its grid would send every per-cell list out of step.
    const std::uint64_t cells = std::uint64_t{level.nx} * level.ny * level.nz;
    // This runs after the record loop, so a bad record number is reported ahead of a bad layout.
    // It has to come before skip_flags, which sizes its list from the level and not from the mask.
    if (!level_grid_within_limit(level.nx, level.ny, level.nz) || lattice.mask.size() != cells ||
        (as_parent != nullptr &&
         !dims_equal(level, as_parent->parent_nx, as_parent->parent_ny, as_parent->parent_nz)) ||
        (as_child != nullptr &&
         !dims_equal(level, as_child->child_nx, as_child->child_ny, as_child->child_nz))) {
        return std::unexpected(layout_error());
    }

    geometry.skip = skip_flags(level, as_parent, as_child);
    geometry.solid.resize(lattice.mask.size());
    // Boundary cells, with values of 2 and up, do not count as solid here.
    for (std::size_t k = 0; k < lattice.mask.size(); ++k) geometry.solid[k] = lattice.mask[k] == 1 ? 1 : 0;
    geometry.mask = lattice.mask;
    geometry.links = lattice.links;
    geometry.solid_count = lattice.solid_count;
    geometry.missed_link_count = lattice.missed_link_count;
    geometry.boundary_count = lattice.boundary_count;
    geometry.symmetry = params.symmetry;
    geometry.floor = params.floor;
    return geometry;
}

}  // namespace

bool level_grid_within_limit(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz) {
    for (std::uint64_t n : {nx, ny, nz}) {
        if (n < 3 || n > kMaxDimension) return false;
    }
    // Three dimensions near the upper limit multiply to more than 64 bits hold, hence the checked
    // product.
    const auto cells = checked_cell_count(nx, ny, nz);
    return cells && *cells <= kMaxLevelCells;
}

std::expected<ParentBoxLayout, std::string> check_refinement_parent_box(const RefinementLevel& parent,
                                                                        const RefinementLevel& child) {
    if (!child.parent_box) return std::unexpected(std::string("Missing refinement parent box"));
    const ParentBox& box = *child.parent_box;
    if (!level_grid_within_limit(parent.nx, parent.ny, parent.nz)) return std::unexpected(layout_error());
    // On x the box may not touch a plane; y may start at the floor and z at the symmetry plane.
    const bool box_ok = box_axis_ok(box.lo[0], box.hi[0], parent.nx, false) &&
                        box_axis_ok(box.lo[1], box.hi[1], parent.ny, box.on_floor) &&
                        box_axis_ok(box.lo[2], box.hi[2], parent.nz, box.on_symmetry);
    if (!box_ok) return std::unexpected(layout_error());
    // The axis checks above guarantee hi - lo >= 3, so these sizes are at least 9 and pass to the
    // unsigned parameters unchanged.
    const std::int64_t nx = expected_child_dim(box.lo[0], box.hi[0], false);
    const std::int64_t ny = expected_child_dim(box.lo[1], box.hi[1], box.on_floor);
    const std::int64_t nz = expected_child_dim(box.lo[2], box.hi[2], box.on_symmetry);
    if (!level_grid_within_limit(nx, ny, nz)) return std::unexpected(layout_error());
    if (!dims_equal(child, nx, ny, nz)) {
        return std::unexpected(
            std::string("Refinement geometry child dimensions do not match its parent box"));
    }
    ParentBoxLayout layout;
    layout.parent_nx = parent.nx;
    layout.parent_ny = parent.ny;
    layout.parent_nz = parent.nz;
    // The casts lose nothing: lo is at least 0 and hi is below the parent's dimension, which is
    // within 32 bits.
    layout.box_lo_x = static_cast<std::uint32_t>(box.lo[0]);
    layout.box_lo_y = static_cast<std::uint32_t>(box.lo[1]);
    layout.box_lo_z = static_cast<std::uint32_t>(box.lo[2]);
    // Both ends belong to the box, hence the + 1: 4..10 has size 7.
    layout.box_size_x = static_cast<std::uint32_t>(box.hi[0] - box.lo[0] + 1);
    layout.box_size_y = static_cast<std::uint32_t>(box.hi[1] - box.lo[1] + 1);
    layout.box_size_z = static_cast<std::uint32_t>(box.hi[2] - box.lo[2] + 1);
    layout.ghost_x = 1;
    layout.ghost_y = box.on_floor ? 0 : 1;
    layout.ghost_z = box.on_symmetry ? 0 : 1;
    layout.child_nx = child.nx;
    layout.child_ny = child.ny;
    layout.child_nz = child.nz;
    layout.on_floor = box.on_floor ? 1 : 0;
    layout.on_symmetry = box.on_symmetry ? 1 : 0;
    return layout;
}

std::uint64_t fnv1a_words(std::span<const std::uint32_t> words) {
    // An empty list hashes to this start value. One multiplication per word, not per byte, gives
    // other results than the bytewise hash of the same memory.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::uint32_t word : words) {
        hash ^= word;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

std::uint64_t level_geometry_hash(const LevelLattice& lattice, const LevelNormals& normals) {
    // The rotations keep the three parts apart: with a plain XOR, equal mask and link lists would
    // cancel out, and swapping them would go unnoticed. The stride and the counts do not enter the
    // hash.
    return fnv1a_words(lattice.mask) ^ std::rotl(fnv1a_words(lattice.links), 21) ^
           std::rotl(fnv1a_words(normals.values), 42);
}

std::expected<std::vector<LevelGeometry>, std::string> assemble_level_geometry(
    const TriangleMesh& mesh, const RefinementPlan& plan, std::span<const LevelBuildParams> params,
    std::span<const ParentBoxLayout> layouts, SharedLattices lattices, SharedNormals normals) {
    // Our shares of the builder output go when this call ends, whatever its outcome.
    const SharedLattices held_lattices = std::move(lattices);
    const SharedNormals held_normals = std::move(normals);
    static const std::vector<LevelLattice> no_lattices;
    static const std::vector<LevelNormals> no_normals;
    // A null share counts as an empty list, so the result is then an empty vector and not an
    // error. Both choices are lvalues of one type, so nothing is copied.
    const auto& lattice_list = held_lattices ? *held_lattices : no_lattices;
    const auto& normal_list = held_normals ? *held_normals : no_normals;

    // Printed before the assembly, so the hashes also appear when a level fails below.
    if (geometry_hash_requested()) print_geometry_hash(mesh, lattice_list, normal_list);

    const std::size_t n = std::min({plan.levels.size(), params.size(), lattice_list.size(), normal_list.size()});
    std::vector<LevelGeometry> levels;
    levels.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        // layouts[j] describes the pair of levels j and j + 1. With three levels and two layouts,
        // level 1 is the parent in layouts[1] and the child in layouts[0]; level 0 has no child
        // role and level 2 no parent role.
        const ParentBoxLayout* as_parent = j < layouts.size() ? &layouts[j] : nullptr;
        const ParentBoxLayout* as_child = j >= 1 && j - 1 < layouts.size() ? &layouts[j - 1] : nullptr;
        auto level = assemble_one_level(plan.levels[j], params[j], as_parent, as_child, lattice_list[j],
                                        normal_list[j]);
        if (!level) return std::unexpected(level.error());
        levels.push_back(std::move(*level));
    }
    return levels;
}

}  // namespace kestrum
