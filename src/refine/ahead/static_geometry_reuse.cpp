/*
 * Decides whether static geometry built earlier can serve the levels about to be built. A
 * candidate comes from the kept store or, failing that, from joining the pending background build;
 * it is then compared with the wanted key, and last by placing one non-moving vertex with the old
 * and the new placements. A candidate that fails a test yields null, and nothing is built here.
 */
#include "refine/ahead/static_geometry_reuse.hpp"

#include <cmath>
#include <cstring>

#include "geometry/wall/wall_normals.hpp"
#include "moving/animated_static_geometry.hpp"
#include "refine/levels/refinement_geometry.hpp"

namespace kestrum {

namespace {

bool same_grid(const GridDescription& a, const GridDescription& b) {
    if (a.nx != b.nx || a.ny != b.ny || a.nz != b.nz) return false;
    // The flags are compared as yes or no, so 1 and 2 match; the corners count only when both
    // levels have a box.
    if ((a.has_child_box != 0) != (b.has_child_box != 0)) return false;
    if (a.has_child_box != 0 && (a.child_lo != b.child_lo || a.child_hi != b.child_hi)) return false;
    return a.symmetry == b.symmetry && a.wheels == b.wheels;
}

bool same_ranges(std::span<const AnimationEntry> a, std::span<const AnimationEntry> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].first != b[i].first || a[i].end != b[i].end) return false;
    return true;
}

// Ranges are half open: 4 to 7 covers 4, 5 and 6.
bool in_any_range(std::span<const AnimationEntry> ranges, std::uint64_t index) {
    for (const AnimationEntry& r : ranges)
        if (index >= r.first && index < r.end) return true;
    return false;
}

// The inner block releases the store's lock before the wait for the pending build. A thread that
// builds ahead leaves before taking the handle, so it stays in the slot for another caller.
// Otherwise joining consumes the handle, and its result is not put back.
std::shared_ptr<StaticGeometry> kept_or_pending() {
    {
        auto guard = lock_static_split_store();
        if (guard.poisoned()) return nullptr;
        if (guard.value()) return guard.value()->geometry;
    }
    if (building_ahead()) return nullptr;
    std::optional<StaticBuildHandle> pending = take_static_build_handle();
    if (!pending) return nullptr;
    return pending->join();
}

}  // namespace

bool grid_descriptions_match(std::span<const GridDescription> a, std::span<const GridDescription> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_grid(a[i], b[i])) return false;
    return true;
}

std::optional<std::array<double, 3>> static_anchor(const TriangleMesh& mesh, std::span<const AnimationEntry> ranges) {
    for (std::size_t i = 0; i < mesh.triangles.size(); ++i) {
        if (in_any_range(ranges, i)) continue;
        const auto& v = mesh.triangles[i].v[0];
        return std::array<double, 3>{double(v[0]), double(v[1]), double(v[2])};
    }
    return std::nullopt;
}

bool static_geometry_matches(const StaticGeometry& candidate, const TriangleMesh& mesh,
                             std::span<const GridPlacement> placements, const StaticBuildSummary& wanted) {
    if (candidate.fill_mode != wanted.flag) return false;
    if (!same_ranges(candidate.entries, wanted.entries)) return false;
    // Bit for bit, so that -0.0 and 0.0 differ and a NaN corner matches itself.
    if (std::memcmp(&candidate.sweep_box, &wanted.sweep_box, sizeof(SweepBox)) != 0) return false;
    if (candidate.triangle_count != wanted.triangle_count) return false;
    if (!grid_descriptions_match(candidate.level_keys, wanted.level_keys)) return false;
    const auto anchor = static_anchor(mesh, wanted.entries);
    if (!anchor || placements.size() != candidate.placements.size()) return false;
    const auto centre = mesh_center(mesh);
    for (std::size_t j = 0; j < placements.size(); ++j) {
        // The same vertex is placed twice, with the stored placement and centre and then with the
        // current ones, so a shift of the model within the grid shows up as a difference in cells.
        const auto stored = place_point_in_lattice(mesh, candidate.placements[j], candidate.model_centre, *anchor);
        const auto current = place_point_in_lattice(mesh, placements[j], centre, *anchor);
        if (!stored || !current) return false;
        // Written as a negated less-than so that a NaN difference fails as well. 12.0 against
        // 12.0004 passes, 12.0 against 12.002 does not.
        for (int a = 0; a < 3; ++a)
            if (!(std::abs((*stored)[a] - (*current)[a]) < 0.001)) return false;
    }
    return true;
}

std::shared_ptr<const StaticGeometry> reuse_static_geometry_ahead(const TriangleMesh& mesh,
                                                                  std::span<const GridPlacement> placements,
                                                                  const StaticBuildSummary& wanted) {
    std::shared_ptr<StaticGeometry> candidate = kept_or_pending();
    if (!candidate || !static_geometry_matches(*candidate, mesh, placements, wanted)) return nullptr;
    return candidate;
}

}  // namespace kestrum
