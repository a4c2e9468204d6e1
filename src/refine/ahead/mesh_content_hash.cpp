/*
 * Reduces a triangle mesh to a 64-bit fingerprint and tells whether stored geometry fits a new
 * request. The triangles are hashed in parallel chunks, whose results are folded in index order
 * with the bounds and then memoised under the mesh's identity. Level keys are compared field by
 * field, doubles by their bits, both for the plain answer and for the text that explains a
 * mismatch. Moving triangles are gathered from the animation ranges, and the shared clustering
 * plan replaces them only when it fits those ranges and the triangle count.
 */
#include "refine/ahead/mesh_content_hash.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "core/fatal_error.hpp"
#include "core/par.hpp"
#include "core/shared_state.hpp"
#include "geometry/mesh/mesh_identity.hpp"
#include "moving/vertex_clustering.hpp"

namespace kestrum {

namespace {

constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15ull;
// The chunk borders follow from this number, so changing it can change the fingerprint of an
// unchanged mesh.
constexpr std::size_t kMaxChunks = 16;

std::uint32_t float_word(float value) { return std::bit_cast<std::uint32_t>(value); }

// Compares bits, not values: a NaN equals its own copy, while 0.0 and -0.0 differ.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

bool same_wheel(const WheelPlinth& a, const WheelPlinth& b) {
    return same_bits(a.x, b.x) && same_bits(a.y, b.y) && same_bits(a.z, b.z) &&
           same_bits(a.radius, b.radius) && same_bits(a.half_width, b.half_width);
}

bool same_wheels(const LevelKey& a, const LevelKey& b) {
    if (a.wheels.size() != b.wheels.size()) return false;
    for (std::size_t i = 0; i < a.wheels.size(); ++i) {
        if (!same_wheel(a.wheels[i], b.wheels[i])) return false;
    }
    return true;
}

bool same_axes(const LevelKey& a, const LevelKey& b) {
    return a.front_axis == b.front_axis && a.front_sign == b.front_sign && a.up_axis == b.up_axis &&
           a.up_sign == b.up_sign;
}

// Absent boxes are equal whatever their bound fields hold.
bool same_child_box(const LevelKey& a, const LevelKey& b) {
    if ((a.has_child_box != 0) != (b.has_child_box != 0)) return false;
    return a.has_child_box == 0 || (a.child_lo == b.child_lo && a.child_hi == b.child_hi);
}

bool same_grid(const LevelKey& a, const LevelKey& b) { return a.nx == b.nx && a.ny == b.ny && a.nz == b.nz; }

bool same_placement(const LevelKey& a, const LevelKey& b) {
    return same_bits(a.unit_scale, b.unit_scale) && same_bits(a.reference_length, b.reference_length) &&
           same_bits(a.resolution, b.resolution) && same_bits(a.origin[0], b.origin[0]) &&
           same_bits(a.origin[1], b.origin[1]) && same_bits(a.origin[2], b.origin[2]);
}

GeometryCacheStore& geometry_cache_store() {
    static GeometryCacheStore store;
    return store;
}

bool entries_equal(std::span<const AnimationEntry> a, std::span<const AnimationEntry> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The order counts: the same ranges in another order are unequal, just as
        // gather_moving_triangles would append their triangles in another order.
        if (a[i].first != b[i].first || a[i].end != b[i].end) return false;
    }
    return true;
}

// The clustering plan when it was made for exactly these ranges and this model.
std::shared_ptr<const VertexClusterPlan> matching_cluster_plan(std::span<const AnimationEntry> entries,
                                                               std::uint64_t triangle_count) {
    // The guard stays locked while the plan is compared; the returned shared_ptr keeps the plan
    // alive after the lock is gone.
    auto guard = vertex_cluster_plan_cache().lock();
    if (guard.poisoned() || !guard.value()) return nullptr;
    const VertexClusterPlan& plan = *guard.value();
    if (plan.model_triangle_count != triangle_count || !entries_equal(plan.ranges, entries)) return nullptr;
    return guard.value();
}

}  // namespace

std::size_t mesh_hash_chunk_size(std::size_t triangle_count) {
    // Rounds up: 100 triangles give (100 + 15) / 16 = 7 per chunk, so 15 chunks with 2 triangles
    // in the last. The floor of 1 keeps an empty mesh from causing a division by zero in
    // mesh_content_hash.
    return std::max<std::size_t>(1, (triangle_count + kMaxChunks - 1) / kMaxChunks);
}

std::uint64_t mesh_hash_fold(std::uint64_t h, std::uint64_t word) {
    // Each step works on the result of the one before, so the order of the words matters. The
    // rotation brings high bits down to where the next multiplication can spread them again.
    return std::rotl((h ^ word) * kMultiplier, 29);
}

std::uint64_t mesh_content_hash(const TriangleMesh& mesh) {
    const std::span<const Triangle> triangles = mesh.triangles;
    const std::size_t n = triangles.size();
    const std::size_t chunk = mesh_hash_chunk_size(n);
    const std::size_t chunks = (n + chunk - 1) / chunk;
    std::vector<std::uint64_t> chunk_hashes(chunks);
    // Each task writes only its own slot of the presized vector and so needs no lock. The fold
    // below goes by index, so the order in which threads finish cannot change the result.
    par_run_scoped(
        chunks,
        [&](std::size_t i) {
            const std::size_t first = i * chunk;
            chunk_hashes[i] = triangle_chunk_hash(i, triangles.subspan(first, std::min(chunk, n - first)));
        },
        par_worker_panicked);
    std::uint64_t h = n;
    for (std::uint64_t chunk_hash : chunk_hashes) h = mesh_hash_fold(h, chunk_hash);
    for (float bound : mesh.min) h = mesh_hash_fold(h, float_word(bound));
    for (float bound : mesh.max) h = mesh_hash_fold(h, float_word(bound));
    // The memo knows a mesh by its generation, never by its address: a mesh freed and
    // another made at the same address must not inherit the old fingerprint.
    memoise_mesh_hash(mesh_identity(mesh), h);
    return h;
}

std::uint64_t mesh_content_hash_cached(const TriangleMesh& mesh) {
    if (auto memo = memoised_mesh_hash(mesh_identity(mesh))) return *memo;
    return mesh_content_hash(mesh);
}

GeometryCacheStore::Guard lock_geometry_cache() { return geometry_cache_store().lock(); }

bool level_keys_differ(const LevelKey& a, const LevelKey& b) {
    // A field added to LevelKey must also be tested here or in one of the helpers, or keys that
    // differ in it would count as equal.
    if (a.symmetry != b.symmetry || a.plinth != b.plinth) return true;
    if (!same_grid(a, b)) return true;
    if (!same_placement(a, b)) return true;
    if (!same_axes(a, b)) return true;
    if (!same_wheels(a, b)) return true;
    return !same_child_box(a, b);
}

std::shared_ptr<const std::vector<LevelNormals>> normals_list_pop_front(std::vector<KeyedNormals>& list) {
    if (list.empty()) throw FatalError("normals list is empty");
    auto normals = std::move(list.front().normals);
    list.erase(list.begin());
    return normals;
}

void normals_list_push(std::vector<KeyedNormals>& list, double cosine,
                       std::shared_ptr<const std::vector<LevelNormals>> normals) {
    list.push_back(KeyedNormals{cosine, std::move(normals)});
}

void normals_list_store(std::vector<KeyedNormals>& list, double cosine,
                        std::shared_ptr<const std::vector<LevelNormals>> normals) {
    // Makes room before the push: cosines {a, b} and a new c leave {b, c}. Entries are not matched
    // by cosine, so storing one cosine twice takes both places.
    if (list.size() >= 2) normals_list_pop_front(list);
    normals_list_push(list, cosine, std::move(normals));
}

MovingTriangles gather_moving_triangles(std::span<const Triangle> model_triangles) {
    return gather_moving_triangles(model_triangles, animation_entries_snapshot());
}

MovingTriangles gather_moving_triangles(std::span<const Triangle> model_triangles,
                                        std::vector<AnimationEntry> entries) {
    const std::uint64_t count = model_triangles.size();
    // All ranges are checked before any triangle is copied, so one bad range gives an empty result
    // and not a partial one. The end is exclusive: first == end is a valid empty range, and end
    // may equal count.
    for (const AnimationEntry& e : entries) {
        if (e.end < e.first || e.end > count) return {};
    }
    if (entries.empty()) return {};
    MovingTriangles moving;
    for (const AnimationEntry& e : entries) {
        moving.triangles.insert(moving.triangles.end(), model_triangles.begin() + static_cast<std::ptrdiff_t>(e.first),
                                model_triangles.begin() + static_cast<std::ptrdiff_t>(e.end));
    }
    // Clustering takes the gathered triangles as its input; they stay as they are when no plan
    // matches or clustering gives no result.
    if (auto plan = matching_cluster_plan(entries, count)) {
        if (auto clustered = cluster_mean_positions(*plan, moving.triangles)) moving.triangles = std::move(*clustered);
    }
    moving.entries = std::move(entries);
    return moving;
}

std::optional<std::string> describe_cache_mismatch(const GeometryRequest& request, const LastGeometry& stored,
                                                   std::span<const AnimationEntry> current_entries) {
    // Stored ranges are the sign that anything is stored, and the dereferences of stored.entries
    // below rely on this test.
    if (!stored.entries) return std::nullopt;
    const std::span<const LevelKey> asked = request.level_keys;
    const std::size_t held = std::min(asked.size(), stored.level_keys.size());
    bool grids = true;
    std::string other_keys;
    for (std::size_t j = 0; j < held; ++j) {
        const LevelKey& a = stored.level_keys[j];
        const LevelKey& b = asked[j];
        grids = grids && same_grid(a, b);
        // True means that the field agrees, so a level that differs only in symmetry reads [axtrue
        // symfalse cftrue pltrue sktrue].
        other_keys += fmt::format("[ax{} sym{} cf{} pl{} sk{}]", same_axes(a, b), a.symmetry == b.symmetry,
                                  a.plinth == b.plinth, same_wheels(a, b), same_child_box(a, b));
    }
    bool normals = false;
    for (const KeyedNormals& entry : stored.normals_list) normals = normals || same_bits(entry.cosine, request.cosine);
    const std::uint64_t requested_triangles = request.mesh != nullptr ? request.mesh->triangles.size() : 0;
    return fmt::format(
        "cache tri {} vs {}, levels {}, grids {}, other keys {}, normals {}, ranges {} (cache {}), equal {}",
        stored.triangle_count, requested_triangles, asked.size() == stored.level_keys.size(), grids, other_keys,
        normals, current_entries.size(), stored.entries->size(), entries_equal(current_entries, *stored.entries));
}

std::optional<std::string> describe_cache_mismatch(const GeometryRequest& request, const LastGeometry& stored) {
    const std::vector<AnimationEntry> current = animation_entries_snapshot();
    return describe_cache_mismatch(request, stored, current);
}

}  // namespace kestrum
