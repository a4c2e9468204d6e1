#pragma once
// A 64-bit fingerprint of a mesh's content, and the comparisons that decide or explain
// whether the stored geometry of the last model still serves a new request.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/shared_store.hpp"
#include "geometry/mesh/mesh.hpp"
#include "refine/levels/refinement_geometry.hpp"

namespace kestrum {

// Same triangles in the same order with the same bounds give the same value; floats are
// hashed by their bit patterns. Hashes up to 16 chunks on threads of their own.
std::uint64_t mesh_content_hash(const TriangleMesh& mesh);

// The calling thread's memoised hash when it last hashed this very mesh object with the
// same triangle count and bounds; otherwise mesh_content_hash.
std::uint64_t mesh_content_hash_cached(const TriangleMesh& mesh);

// Chunk length of the hash for n triangles: at most 16 chunks.
std::size_t mesh_hash_chunk_size(std::size_t triangle_count);

// One fold step of the hash.
std::uint64_t mesh_hash_fold(std::uint64_t h, std::uint64_t word);

using GeometryCacheStore = SharedStore<LastGeometry>;

// The process-wide last geometry; check `poisoned()` before trusting the value.
GeometryCacheStore::Guard lock_geometry_cache();

bool level_keys_differ(const LevelKey& a, const LevelKey& b);

// Removes the oldest entry and returns its normals; the list must not be empty.
std::shared_ptr<const std::vector<LevelNormals>> normals_list_pop_front(std::vector<KeyedNormals>& list);
void normals_list_push(std::vector<KeyedNormals>& list, double cosine,
                       std::shared_ptr<const std::vector<LevelNormals>> normals);
// Keeps the normals of the two most recent cosines, newest last.
void normals_list_store(std::vector<KeyedNormals>& list, double cosine,
                        std::shared_ptr<const std::vector<LevelNormals>> normals);

// The moving part of a model as the geometry cache stores it.
struct MovingTriangles {
    std::vector<AnimationEntry> entries;
    std::vector<Triangle> triangles;
};

// The triangles of every moving-part range, range after range; the clustered triangles
// instead when the process-wide clustering plan was made for these ranges and this model.
// Both lists are empty without ranges or with a range outside the model.
MovingTriangles gather_moving_triangles(std::span<const Triangle> model_triangles);
MovingTriangles gather_moving_triangles(std::span<const Triangle> model_triangles,
                                        std::vector<AnimationEntry> entries);

// What a geometry build asks of the cache.
struct GeometryRequest {
    const TriangleMesh* mesh = nullptr;
    std::span<const LevelKey> level_keys;
    double cosine = 0.0;
};

// One line that tells where a stored geometry differs from a request; none when nothing
// is stored. `current_entries` are the moving-part ranges of the model now.
std::optional<std::string> describe_cache_mismatch(const GeometryRequest& request, const LastGeometry& stored,
                                                   std::span<const AnimationEntry> current_entries);
// As above with the process-wide moving-part ranges.
std::optional<std::string> describe_cache_mismatch(const GeometryRequest& request, const LastGeometry& stored);

}  // namespace kestrum
