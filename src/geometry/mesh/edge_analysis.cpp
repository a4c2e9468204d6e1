/*
 * Counts how many triangles share each edge of a mesh and sums that up as open, overshared and
 * closed, keeping recent results in a small cache. Corners are sorted by position so that equal
 * positions get one vertex id; each triangle then yields three edge keys, and sorting those puts
 * uses of the same edge side by side to be counted. The cached entry point hashes the mesh, looks
 * the key up, and computes only on a miss. The lock for computing is taken before the cache lock,
 * which is held just for a lookup or an insert.
 */
#include "geometry/mesh/edge_analysis.hpp"

#include <algorithm>
#include <bit>
#include <mutex>
#include <new>
#include <tuple>

#include "core/counting_allocator.hpp"
#include "core/par.hpp"
#include "geometry/voxel/lattice_passes.hpp"

namespace kestrum {

namespace {

constexpr std::size_t kCacheEntries = 4;
// Keeps corner numbers and vertex ids within 32 bits: 3 * 1,431,655,764 = 4,294,967,292.
constexpr std::uint64_t kMaxTriangles = 1'431'655'764;
// The largest 64-bit value, so these keys sort behind all real edges. No real edge can equal it,
// as both ends would have to be the same id.
constexpr std::uint64_t kDegenerate = ~std::uint64_t{0};

struct CacheEntry {
    std::uint64_t key;
    EdgeAnalysis analysis;
};

std::mutex& edge_analysis_cache_lock() {
    static std::mutex m;
    return m;
}

std::vector<CacheEntry>& edge_analysis_cache() {
    static std::vector<CacheEntry> entries;
    return entries;
}

// Lets one analysis compute at a time; callers for the same mesh then find it cached.
std::mutex& edge_analysis_lock() {
    static std::mutex m;
    return m;
}

void edge_analysis_cache_insert(std::uint64_t key, const EdgeAnalysis& analysis) {
    std::lock_guard lock(edge_analysis_cache_lock());
    auto& entries = edge_analysis_cache();
    FallibleAllocationScope fallible;
    try {
        // The front entry is the one inserted first; lookups do not reorder the list, so frequent
        // use does not keep an entry in.
        if (entries.size() >= kCacheEntries) entries.erase(entries.begin());
        entries.push_back({key, analysis});
    } catch (const std::bad_alloc&) {
        // A result that cannot be kept is computed again next time.
    }
}

// The position as bit patterns, plus the corner number 3 * t + k that leads back to the triangle
// after sorting.
struct CornerRecord {
    std::uint32_t x, y, z, corner;
};

bool corner_less(const CornerRecord& a, const CornerRecord& b) {
    return std::tie(a.x, a.y, a.z, a.corner) < std::tie(b.x, b.y, b.z, b.corner);
}

// Both zeros are one vertex; NaN keeps its bits.
std::uint32_t corner_bits(float v) { return v == 0.0f ? 0u : std::bit_cast<std::uint32_t>(v); }

// Puts the smaller id in the high half, so both directions of an edge give one key: (7, 3) and (3,
// 7) both become 3 * 2^32 + 7.
std::uint64_t edge_key(std::uint32_t a, std::uint32_t b) {
    if (a == b) return kDegenerate;
    return (std::uint64_t{std::min(a, b)} << 32) | std::max(a, b);
}

// One scoped thread per chunk of triangles, even for a single triangle.
template <class Work>
void for_triangle_chunks(std::size_t n, Work&& work) {
    const std::size_t chunk = std::max<std::size_t>(1, par_chunk_size(n, par_worker_limit()));
    par_run_scoped(
        par_chunk_size(n, chunk),
        [&](std::size_t k) { work(k * chunk, std::min(n, (k + 1) * chunk)); }, par_scope_failed);
}

// `closed` is only ever cleared here, so an empty list leaves its default. Counts {1, 2, 3} give 3
// edges, 1 open, 1 overshared, not closed.
EdgeAnalysis summarise_counts(std::span<const std::uint32_t> counts) {
    EdgeAnalysis a;
    a.edges = counts.size();
    for (const std::uint32_t c : counts) {
        if (c == 1) ++a.open_edges;
        if (c >= 3) ++a.overshared_edges;
        if (c != 2) a.closed = false;
    }
    return a;
}

}  // namespace

// Starts from the triangle count and folds in the chunk hashes and then the bounds; the rotation
// after each multiply makes the result depend on their order.
std::uint64_t mesh_content_key(const TriangleMesh& mesh) {
    const auto mix = [](std::uint64_t s, std::uint64_t w) {
        return std::rotl((s ^ w) * 0x9e3779b97f4a7c15ull, 29);
    };
    std::uint64_t s = mesh.triangles.size();
    for (const std::uint64_t h : par_chunk_hashes(mesh.triangles)) s = mix(s, h);
    for (int a = 0; a < 3; ++a) s = mix(s, std::bit_cast<std::uint32_t>(mesh.min[a]));
    for (int a = 0; a < 3; ++a) s = mix(s, std::bit_cast<std::uint32_t>(mesh.max[a]));
    return s;
}

// Returns a copy made under the lock, since an insert may move or erase the entries.
std::optional<EdgeAnalysis> edge_analysis_cache_lookup(std::uint64_t key) {
    std::lock_guard lock(edge_analysis_cache_lock());
    for (const CacheEntry& e : edge_analysis_cache())
        if (e.key == key) return e.analysis;
    return std::nullopt;
}

std::expected<EdgeAnalysis, VoxelError> analyze_mesh_edges_cached(const TriangleMesh& mesh) {
    const std::uint64_t key = mesh_content_key(mesh);
    if (auto hit = edge_analysis_cache_lookup(key)) return *hit;
    std::lock_guard computing(edge_analysis_lock());
    // Looks again because another thread may have finished this mesh while this one waited for the
    // lock.
    if (auto hit = edge_analysis_cache_lookup(key)) return *hit;
    auto counts = pair_mesh_edges(mesh.triangles);
    // Errors are not cached, so the next call for this mesh tries again.
    if (!counts) return std::unexpected(counts.error());
    const EdgeAnalysis analysis = summarise_counts(*counts);
    edge_analysis_cache_insert(key, analysis);
    return analysis;
}

std::expected<std::vector<std::uint32_t>, VoxelError> pair_mesh_edges(std::span<const Triangle> triangles) {
    const VoxelError alloc_failed(VoxelErrorKind::AllocationFailed);
    const std::uint64_t n = triangles.size();
    // Too many triangles are reported the same way as memory running out.
    if (n > kMaxTriangles) return std::unexpected(alloc_failed);
    if (n == 0) return std::vector<std::uint32_t>{};

    std::vector<CornerRecord> corners;
    if (!try_resize(corners, 3 * n)) return std::unexpected(alloc_failed);
    for_triangle_chunks(n, [&](std::size_t first, std::size_t last) {
        for (std::size_t t = first; t < last; ++t)
            for (std::uint32_t k = 0; k < 3; ++k) {
                const auto& v = triangles[t].v[k];
                // Each triangle writes only its own three slots, so the chunks need no lock.
                corners[3 * t + k] = {corner_bits(v[0]), corner_bits(v[1]), corner_bits(v[2]),
                                      static_cast<std::uint32_t>(3 * t + k)};
            }
    });
    par_sort(std::span<CornerRecord>(corners), corner_less);

    std::vector<std::uint32_t> vertex_id;
    if (!try_resize(vertex_id, 3 * n)) return std::unexpected(alloc_failed);
    std::uint32_t id = 0;
    for (std::size_t i = 0; i < corners.size(); ++i) {
        const CornerRecord& r = corners[i];
        if (i > 0) {
            const CornerRecord& p = corners[i - 1];
            // Equal positions are neighbours after the sort, so the id rises only where the
            // position changes. Comparing bits lets NaN corners with the same bits match, which
            // float comparison would not.
            if (r.x != p.x || r.y != p.y || r.z != p.z) ++id;
        }
        vertex_id[r.corner] = id;
    }
    // Swapping with an empty vector frees the memory now, before the key list is allocated;
    // clear() would keep the capacity.
    std::vector<CornerRecord>().swap(corners);

    std::vector<std::uint64_t> keys;
    if (!try_resize(keys, 3 * n)) return std::unexpected(alloc_failed);
    for_triangle_chunks(n, [&](std::size_t first, std::size_t last) {
        for (std::size_t t = first; t < last; ++t) {
            const std::uint32_t i0 = vertex_id[3 * t], i1 = vertex_id[3 * t + 1], i2 = vertex_id[3 * t + 2];
            keys[3 * t] = edge_key(i0, i1);
            keys[3 * t + 1] = edge_key(i1, i2);
            keys[3 * t + 2] = edge_key(i0, i2);
        }
    });
    std::vector<std::uint32_t>().swap(vertex_id);
    par_sort(std::span<std::uint64_t>(keys), std::less<std::uint64_t>());

    std::vector<std::uint32_t> counts;
    FallibleAllocationScope fallible;
    try {
        // Each run of equal keys is one edge and its length the number of uses; the first
        // degenerate key ends the loop. Triangles (0, 1, 2) and (2, 1, 3) give counts 1, 1, 2, 1,
        // 1, the 2 being their shared edge 1-2.
        for (std::size_t i = 0; i < keys.size() && keys[i] != kDegenerate;) {
            std::size_t j = i + 1;
            while (j < keys.size() && keys[j] == keys[i]) ++j;
            counts.push_back(static_cast<std::uint32_t>(j - i));
            i = j;
        }
    } catch (const std::bad_alloc&) {
        return std::unexpected(alloc_failed);
    }
    return counts;
}

}  // namespace kestrum
