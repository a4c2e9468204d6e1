#include "moving/vertex_clustering.hpp"

namespace kestrum {

VertexClusterPlanCache& vertex_cluster_plan_cache() {
    static VertexClusterPlanCache cache;
    return cache;
}

std::optional<std::vector<Triangle>> cluster_mean_positions(const VertexClusterPlan& plan,
                                                            std::span<const Triangle> triangles) {
    if (triangles.size() * 3 != plan.corner_clusters.size()) return std::nullopt;
    struct Sum {
        double x = 0.0, y = 0.0, z = 0.0, count = 0.0;
    };
    std::vector<Sum> sums(plan.cluster_count);
    std::size_t corner = 0;
    for (const Triangle& t : triangles) {
        for (const Vertex& v : t.v) {
            const std::uint32_t id = plan.corner_clusters[corner++];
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
    for (const auto& ids : plan.kept_triangles) {
        if (ids[0] >= positions.size() || ids[1] >= positions.size() || ids[2] >= positions.size()) {
            return std::nullopt;
        }
        clustered.push_back(Triangle{{positions[ids[0]], positions[ids[1]], positions[ids[2]]}});
    }
    return clustered;
}

}  // namespace kestrum
