/*
 * Keeps one mesh slot in a function-local static store; taking exchanges the slot for none inside
 * the store's callback, so a second take without a new set finds nothing.
 */
#include "geometry/mesh/pose_verify_mesh.hpp"

#include <utility>

#include "core/shared_store.hpp"

namespace kestrum {
namespace {

SharedStore<std::optional<TriangleMesh>>& pose_verify_mesh_store() {
    static SharedStore<std::optional<TriangleMesh>> store;
    return store;
}

}  // namespace

void set_pose_verify_mesh(std::optional<TriangleMesh> mesh) { pose_verify_mesh_store().set(std::move(mesh)); }

std::optional<TriangleMesh> take_pose_verify_mesh() {
    auto taken = pose_verify_mesh_store().with([](std::optional<TriangleMesh>& mesh) { return std::exchange(mesh, std::nullopt); });
    // Folds a store that gave no result and an empty slot into the same none.
    return taken.value_or(std::nullopt);
}

}  // namespace kestrum
