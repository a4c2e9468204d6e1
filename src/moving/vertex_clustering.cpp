/*
 * Coarsens triangle sets by sorting corners into cubes of a given side, replacing each cube's
 * corners with their mean and dropping triangles that collapse or repeat. For moving parts the
 * grouping is kept as a cached plan, and only the mean positions are recomputed from the triangles
 * of each call. A second path does grouping and averaging in one pass for triangles that carry a
 * group number, without a cache. The cube side follows from the grid's cell size, a switch and
 * environment settings, and may come out as "no clustering".
 */
#include "moving/vertex_clustering.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/diagnostic_logs.hpp"

#include "geometry/voxel/grid_placement.hpp"
#include "geometry/voxel/lattice_math.hpp"

namespace kestrum {

namespace {

std::atomic<std::uint8_t> cluster_moving_byte{1};

// Converting an out-of-range double to an integer is undefined in C++, so the limits are clamped
// first and NaN becomes 0.
std::int32_t saturating_i32(double integral) {
    if (std::isnan(integral)) return 0;
    if (integral <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    if (integral >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(integral);
}

// The range is part of the key, so corners of different moving ranges never merge, even inside the
// same cube.
struct RangeKey {
    std::uint32_t range = 0;
    std::array<std::int64_t, 3> q{};
    friend bool operator==(const RangeKey&, const RangeKey&) = default;
};

// Same idea for grouped triangles: equal cubes in different groups stay separate clusters.
struct GroupKey {
    std::uint32_t group = 0;
    std::array<std::int32_t, 3> q{};
    friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

struct RangeKeyHash {
    std::size_t operator()(const RangeKey& k) const noexcept {
        std::uint64_t h = k.range;
        for (std::int64_t q : k.q) h = mix(h, std::uint64_t(q));
        return std::size_t(h);
    }
};

struct GroupKeyHash {
    std::size_t operator()(const GroupKey& k) const noexcept {
        std::uint64_t h = k.group;
        for (std::int32_t q : k.q) h = mix(h, std::uint64_t(std::uint32_t(q)));
        return std::size_t(h);
    }
};

using Triple = std::array<std::uint32_t, 3>;

// Depends on the order of the ids, so the filter must sort a triple before looking it up.
struct TripleHash {
    std::size_t operator()(const Triple& t) const noexcept {
        return std::size_t(mix(mix(t[0], t[1]), t[2]));
    }
};

// Keeps a triangle of cluster ids unless two corners share a cluster or its three
// clusters were met before in any order.
class TriangleFilter {
public:
    explicit TriangleFilter(std::size_t capacity) { seen_.reserve(capacity); }
    // Stateful: the first triangle on three clusters wins and later ones are refused. After (7, 2,
    // 5), both (5, 7, 2) and (2, 7, 5) are dropped, so opposite winding does not save a duplicate.
    bool keep(const Triple& ids) {
        if (ids[0] == ids[1] || ids[1] == ids[2] || ids[0] == ids[2]) return false;
        // Sorting a copy leaves the caller's ids in their original winding.
        Triple sorted = ids;
        std::sort(sorted.begin(), sorted.end());
        return seen_.insert(sorted).second;
    }

private:
    std::unordered_set<Triple, TripleHash> seen_;
};

bool same_ranges(std::span<const AnimationEntry> a, std::span<const AnimationEntry> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const AnimationEntry& x, const AnimationEntry& y) {
        return x.first == y.first && x.end == y.end;
    });
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Expects the moving triangles range after range, in the order of the ranges. Cluster ids are
// dense and numbered as first met, so each id below cluster_count has at least one corner.
VertexClusterPlan make_plan(std::span<const AnimationEntry> ranges, std::uint64_t model_triangle_count,
                            std::span<const Triangle> moving, double size) {
    // Names the range of each moving triangle: ranges [10, 13) and [40, 42) expand to 0, 0, 0, 1,
    // 1. Empty ranges add nothing.
    std::vector<std::uint32_t> range_of;
    for (std::size_t k = 0; k < ranges.size(); ++k)
        if (ranges[k].end > ranges[k].first) range_of.insert(range_of.end(), ranges[k].end - ranges[k].first, std::uint32_t(k));
    const std::size_t processed = std::min(range_of.size(), moving.size());

    VertexClusterPlan plan;
    plan.ranges.assign(ranges.begin(), ranges.end());
    plan.model_triangle_count = model_triangle_count;
    plan.size = size;
    plan.corner_clusters.reserve(3 * processed);
    plan.kept_triangles.reserve(processed / 2);
    std::unordered_map<RangeKey, std::uint32_t, RangeKeyHash> clusters;
    clusters.reserve(processed);
    for (std::size_t i = 0; i < processed; ++i) {
        for (const Vertex& v : moving[i].v) {
            RangeKey key{range_of[i], {}};
            // Rounds down rather than towards zero, so cubes on both sides of the origin have
            // equal width: with size 0.5, -0.2 falls in cube -1 and 0.2 in cube 0.
            for (int a = 0; a < 3; ++a) key.q[std::size_t(a)] = saturating_floor_i64(double(v[a]) / size);
            // The size is read before the insertion, so a new cube gets the next free number and a
            // known cube keeps its own.
            const auto [found, added] = clusters.try_emplace(key, std::uint32_t(clusters.size()));
            plan.corner_clusters.push_back(found->second);
        }
    }
    TriangleFilter filter(processed / 2);
    for (std::size_t i = 0; i < processed; ++i) {
        const Triple ids{plan.corner_clusters[3 * i], plan.corner_clusters[3 * i + 1], plan.corner_clusters[3 * i + 2]};
        if (filter.keep(ids)) plan.kept_triangles.push_back(ids);
    }
    plan.cluster_count = clusters.size();
    return plan;
}

}  // namespace

void set_cluster_moving_switch(bool on) { cluster_moving_byte.store(on ? 1 : 0); }
bool cluster_moving_switch() { return cluster_moving_byte.load() != 0; }

// Cube side as a fraction of the finest cell. The environment value wins over the switch, so it
// can enable clustering while the switch is off; zero or less disables it.
double vertex_cluster_size() {
    if (const auto value = env_number("KESTRUM_CLUSTER")) return *value;
    return cluster_moving_switch() ? 0.125 : 0.0;
}

double cluster_min_mm() { return env_number("KESTRUM_CLUSTER_MIN_MM").value_or(0.5); }

double cluster_max_mm() { return env_number("KESTRUM_CLUSTER_MAX_MM").value_or(2.0); }

// With the default settings an 8 mm cell gives 1 mm, a 40 mm cell gives 5 mm capped to 2 mm, and a
// 2 mm cell gives 0.25 mm, which is under the minimum and means no clustering.
std::optional<double> cluster_size_mm(double cell_mm) {
    const double f = vertex_cluster_size();
    if (!(f > 0.0)) return std::nullopt;
    const double wanted = f * cell_mm;
    const double max = cluster_max_mm();
    // A side that is not a number leaves the other.
    const double size_mm = std::isnan(wanted) ? max : std::isnan(max) ? wanted : std::min(wanted, max);
    // A side that is too small turns clustering off instead of being raised to the minimum. The
    // negated test also rejects NaN.
    if (!(size_mm >= cluster_min_mm())) return std::nullopt;
    return size_mm;
}

// Goes from metres to millimetres for the limits, then back to model units. A reference length of
// 4 at resolution 500 is an 8 mm cell and a 1 mm cube; with unit_scale 0.001 the result is 1 model
// unit.
std::optional<double> vertex_cluster_limits(const GridPlacement& finest) {
    const auto size_mm = cluster_size_mm(finest.reference_length * 1000.0 / finest.resolution);
    if (!size_mm || !(finest.unit_scale > 0.0)) return std::nullopt;
    return *size_mm / 1000.0 / finest.unit_scale;
}

// Vertex positions are not part of the cache key, so a plan made from one pose is reused for later
// poses and corners stay in the same clusters while the parts move. The cache holds one plan,
// replaced when ranges, triangle count or size change. If the lock is poisoned or the plan does
// not fit, the triangles come back unclustered.
std::vector<Triangle> vertex_clustering_plan(std::span<const AnimationEntry> ranges,
                                             std::uint64_t model_triangle_count,
                                             std::span<const Triangle> moving, double size) {
    // Shared ownership keeps the plan alive after the lock is released, even if another caller
    // replaces the cached one meanwhile, so the averaging runs outside the lock.
    std::shared_ptr<const VertexClusterPlan> plan;
    {
        auto guard = vertex_cluster_plan_cache().lock();
        if (guard.poisoned()) return std::vector<Triangle>(moving.begin(), moving.end());
        const auto& cached = guard.value();
        if (cached && same_ranges(cached->ranges, ranges) && cached->model_triangle_count == model_triangle_count &&
            same_bits(cached->size, size)) {
            plan = cached;
        } else {
            // Built while the lock is held, so concurrent callers wait for this plan rather than
            // each making their own.
            const auto started = std::chrono::steady_clock::now();
            auto made = std::make_shared<const VertexClusterPlan>(make_plan(ranges, model_triangle_count, moving, size));
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            fmt::print("Animation geometry: vertex clustering plan {:.2f} mm: {} -> {} moving triangles in {} ms\n",
                       size * 1000.0, moving.size(), made->kept_triangles.size(), ms.count());
            guard.value() = made;
            plan = std::move(made);
        }
    }
    if (auto clustered = cluster_mean_positions(*plan, moving)) return std::move(*clustered);
    return std::vector<Triangle>(moving.begin(), moving.end());
}

// Survivors keep their input order, winding and group. Means are taken over the corners of all
// input triangles, so those dropped afterwards still influence the positions.
std::vector<GroupedTriangle> cluster_grouped_triangles(std::span<const GroupedTriangle> triangles, float size) {
    struct Sum {
        double x = 0.0, y = 0.0, z = 0.0, count = 0.0;
    };
    std::unordered_map<GroupKey, std::uint32_t, GroupKeyHash> clusters;
    clusters.reserve(triangles.size());
    std::vector<Sum> sums;
    sums.reserve(triangles.size() / 2);
    std::vector<Triple> ids(triangles.size());
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        for (std::size_t k = 0; k < 3; ++k) {
            const Vertex& v = triangles[i].triangle.v[k];
            GroupKey key{triangles[i].group, {}};
            for (int a = 0; a < 3; ++a) key.q[std::size_t(a)] = saturating_i32(std::floor(v[a] / size));
            const auto [found, added] = clusters.try_emplace(key, std::uint32_t(clusters.size()));
            // Grows in step with the ids, so sums[id] exists for each cluster and its count is at
            // least 1 when the means are formed.
            if (added) sums.emplace_back();
            Sum& s = sums[found->second];
            s.x += v[0];
            s.y += v[1];
            s.z += v[2];
            s.count += 1.0;
            ids[i][k] = found->second;
        }
    }
    std::vector<Vertex> positions(sums.size());
    for (std::size_t c = 0; c < sums.size(); ++c)
        positions[c] = {float(sums[c].x / sums[c].count), float(sums[c].y / sums[c].count),
                        float(sums[c].z / sums[c].count)};
    std::vector<GroupedTriangle> out;
    out.reserve(triangles.size() / 2);
    TriangleFilter filter(triangles.size() / 2);
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        if (!filter.keep(ids[i])) continue;
        out.push_back(GroupedTriangle{Triangle{{positions[ids[i][0]], positions[ids[i][1]], positions[ids[i][2]]}},
                                      triangles[i].group});
    }
    return out;
}

// The function-local static is created on first use, and C++ makes that initialisation
// thread-safe; all callers share this one cache.
VertexClusterPlanCache& vertex_cluster_plan_cache() {
    static VertexClusterPlanCache cache;
    return cache;
}

// Corners are matched to clusters purely by position, so the triangles must come in the order the
// plan was made from. Only a differing count is detected; a reordered list of equal length would
// be averaged into the wrong clusters.
std::optional<std::vector<Triangle>> cluster_mean_positions(const VertexClusterPlan& plan,
                                                            std::span<const Triangle> triangles) {
    if (triangles.size() * 3 != plan.corner_clusters.size()) return std::nullopt;
    struct Sum {
        double x = 0.0, y = 0.0, z = 0.0, count = 0.0;
    };
    // Sums are kept in double and narrowed to float only once, after the division.
    std::vector<Sum> sums(plan.cluster_count);
    std::size_t corner = 0;
    for (const Triangle& t : triangles) {
        for (const Vertex& v : t.v) {
            const std::uint32_t id = plan.corner_clusters[corner++];
            // Together with the check on kept triangles below, this turns an inconsistent plan
            // into an empty result instead of an out-of-bounds access.
            if (id >= sums.size()) return std::nullopt;
            sums[id].x += v[0];
            sums[id].y += v[1];
            sums[id].z += v[2];
            sums[id].count += 1.0;
        }
    }
    std::vector<Vertex> positions(sums.size());
    for (std::size_t c = 0; c < sums.size(); ++c) {
        const Sum& s = sums[c];
        positions[c] = {static_cast<float>(s.x / s.count), static_cast<float>(s.y / s.count),
                        static_cast<float>(s.z / s.count)};
    }
    std::vector<Triangle> clustered;
    clustered.reserve(plan.kept_triangles.size());
    // Only positions vary from call to call; which triangles survive was settled when the plan was
    // made, so the output count is constant for a plan.
    for (const auto& ids : plan.kept_triangles) {
        if (ids[0] >= positions.size() || ids[1] >= positions.size() || ids[2] >= positions.size()) {
            return std::nullopt;
        }
        clustered.push_back(Triangle{{positions[ids[0]], positions[ids[1]], positions[ids[2]]}});
    }
    return clustered;
}

}  // namespace kestrum
