#pragma once
// Mesh edge analysis: whether every edge of a triangle soup is shared by exactly two
// triangle sides. Corners match by their exact bit patterns. The same model is asked
// about many times, so results are kept in a small process-wide cache by content key.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "geometry/mesh/mesh.hpp"
#include "geometry/voxel/voxel_error.hpp"

namespace kestrum {

struct EdgeAnalysis {
    std::uint64_t edges = 0;             // distinct non-degenerate edges
    std::uint64_t open_edges = 0;        // used by exactly one triangle side
    std::uint64_t overshared_edges = 0;  // used by three or more sides
    bool closed = true;                  // every edge used by exactly two sides

    friend bool operator==(const EdgeAnalysis&, const EdgeAnalysis&) = default;
};

std::expected<EdgeAnalysis, VoxelError> analyze_mesh_edges_cached(const TriangleMesh& mesh);

// 64-bit content key of the triangles and stored bounds; depends on the chunking of
// the parallel hash, so it serves only as an in-process cache key.
std::uint64_t mesh_content_key(const TriangleMesh& mesh);

std::optional<EdgeAnalysis> edge_analysis_cache_lookup(std::uint64_t key);

// Use counts of the distinct non-degenerate edges, in ascending edge-key order.
std::expected<std::vector<std::uint32_t>, VoxelError> pair_mesh_edges(std::span<const Triangle> triangles);

}  // namespace kestrum
