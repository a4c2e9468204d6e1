/*
 * Holds the process-wide values that threads hand to each other, each in a SharedStore reached
 * through an accessor function. Setters replace a whole value and snapshots copy it out, while the
 * voxel window lookup and the frontal area list run a lambda under the lock, so a search and the
 * change that follows it are one step. The static geometry carries a time stamp that touching
 * renews and expiry tests. Because every store locks separately, two reads from different stores
 * can straddle an update. The mesh hash memo is thread-local instead and takes no lock.
 */
#include "core/shared_state.hpp"

#include <algorithm>
#include <bit>

namespace kestrum {
namespace {

// Function-local statics: constructed on first use, so no store depends on the order in
// which translation units are initialised.
SharedStore<std::vector<MovingPart>>& moving_parts_store() {
    static SharedStore<std::vector<MovingPart>> store;
    return store;
}

SharedStore<std::optional<SweepBox>>& window_sweep_box_store() {
    static SharedStore<std::optional<SweepBox>> store;
    return store;
}

SharedStore<std::optional<SweepBox>>& animation_sweep_box_store() {
    static SharedStore<std::optional<SweepBox>> store;
    return store;
}

SharedStore<std::optional<AnimationPoseLists>>& animation_pose_lists_store() {
    static SharedStore<std::optional<AnimationPoseLists>> store;
    return store;
}

SharedStore<std::vector<AnimationEntry>>& animation_entries_store() {
    static SharedStore<std::vector<AnimationEntry>> store;
    return store;
}

SharedStore<std::vector<ModelVoxelWindow>>& model_voxel_windows_store() {
    static SharedStore<std::vector<ModelVoxelWindow>> store;
    return store;
}

SharedStore<std::vector<FrontalAreaAhead>>& frontal_areas_ahead_store() {
    static SharedStore<std::vector<FrontalAreaAhead>> store;
    return store;
}

struct MeshHashMemo {
    MeshIdentity mesh;
    std::uint64_t hash = 0;
};

// Holds one mesh per thread: a hash stored for another mesh replaces the previous one.
thread_local std::optional<MeshHashMemo> mesh_hash_memo;

}  // namespace

// Widens `ny` before the shift, since shifting a 32-bit value by 32 is undefined. For nx = 3 and
// ny = 2 the key is 2 * 2^32 + 3 = 8589934595.
std::uint64_t model_voxel_window_key_xy(std::uint32_t nx, std::uint32_t ny) {
    return std::uint64_t{nx} | (std::uint64_t{ny} << 32);
}

void set_moving_parts(std::vector<MovingPart> parts) { moving_parts_store().set(std::move(parts)); }
std::vector<MovingPart> moving_parts_snapshot() { return moving_parts_store().snapshot(); }

void set_window_sweep_box(std::optional<SweepBox> box) { window_sweep_box_store().set(box); }
std::optional<SweepBox> window_sweep_box() { return window_sweep_box_store().snapshot(); }

void set_animation_sweep_box(std::optional<SweepBox> box) { animation_sweep_box_store().set(box); }
std::optional<SweepBox> animation_sweep_box() { return animation_sweep_box_store().snapshot(); }

void set_animation_pose_lists(std::optional<AnimationPoseLists> lists) {
    animation_pose_lists_store().set(std::move(lists));
}
std::optional<AnimationPoseLists> animation_pose_list_snapshot() {
    return animation_pose_lists_store().snapshot();
}

// Outside the unnamed namespace because the header hands this store to readers that take the lock
// themselves.
SharedStore<std::vector<std::uint32_t>>& animation_u32_list_store() {
    static SharedStore<std::vector<std::uint32_t>> store;
    return store;
}
void set_animation_u32_list(std::vector<std::uint32_t> groups) {
    animation_u32_list_store().set(std::move(groups));
}

void set_animation_entries(std::vector<AnimationEntry> entries) {
    animation_entries_store().set(std::move(entries));
}
std::vector<AnimationEntry> animation_entries_snapshot() { return animation_entries_store().snapshot(); }

void set_model_voxel_windows(std::vector<ModelVoxelWindow> windows) {
    model_voxel_windows_store().set(std::move(windows));
}

std::optional<VoxelWindowCorners> find_model_voxel_window(std::uint64_t key_xy, std::uint32_t key_z) {
    // Copies the corners out inside the lambda, because the iterator is valid only while the lock
    // is held.
    auto found = model_voxel_windows_store().with([&](std::vector<ModelVoxelWindow>& windows) {
        auto it = std::find_if(windows.begin(), windows.end(), [&](const ModelVoxelWindow& w) {
            return w.key_xy == key_xy && w.key_z == key_z;
        });
        return it == windows.end() ? std::optional<VoxelWindowCorners>{}
                                   : std::optional<VoxelWindowCorners>(VoxelWindowCorners{it->lo, it->hi});
    });
    // `with` wraps the lambda's optional in another one: the outer is empty when the store is
    // poisoned, the inner when no window matches. Both come back as none.
    return found.value_or(std::nullopt);
}

void put_frontal_area_ahead(FrontalAreaAhead entry) {
    frontal_areas_ahead_store().with([&](std::vector<FrontalAreaAhead>& areas) {
        if (areas.size() >= frontal_areas_ahead_limit) {
            // Makes room for exactly one entry: at 64 entries it erases 64 - 64 + 1 = 1 from the
            // front, and the append below brings the list back to 64.
            areas.erase(areas.begin(), areas.begin() + static_cast<std::ptrdiff_t>(areas.size() - frontal_areas_ahead_limit + 1));
        }
        areas.push_back(entry);
    });
}

std::optional<double> take_frontal_area_ahead(std::uint64_t mesh_hash, double unit_scale) {
    // The scale must be the very same number, NaN included: a rounding difference means the
    // area belongs to another placement.
    const auto scale_bits = std::bit_cast<std::uint64_t>(unit_scale);
    auto taken = frontal_areas_ahead_store().with([&](std::vector<FrontalAreaAhead>& areas) {
        auto it = std::find_if(areas.begin(), areas.end(), [&](const FrontalAreaAhead& a) {
            return a.mesh_hash == mesh_hash && std::bit_cast<std::uint64_t>(a.unit_scale) == scale_bits;
        });
        if (it == areas.end()) return std::optional<double>{};
        // Read before the erase, which invalidates the iterator. Each stored area is handed out
        // once; a duplicate entry stays for a later call.
        const double area = it->area_m2;
        areas.erase(it);
        return std::optional<double>(area);
    });
    return taken.value_or(std::nullopt);
}

SharedStore<std::optional<KeptStaticGeometry>>& static_geometry_store() {
    static SharedStore<std::optional<KeptStaticGeometry>> store;
    return store;
}

// Storing again replaces both the geometry and its time stamp, so the age starts over from
// `stored_at`.
void keep_static_geometry(std::shared_ptr<StaticGeometry> geometry, std::chrono::steady_clock::time_point stored_at) {
    static_geometry_store().set(KeptStaticGeometry{std::move(geometry), stored_at});
}

void expire_static_geometry(std::uint64_t limit_s, std::chrono::steady_clock::time_point now) {
    std::optional<KeptStaticGeometry> dropped;  // released after the lock
    {
        auto guard = static_geometry_store().try_lock();
        // Leaves quietly when the lock is busy, the store is poisoned or nothing is kept; a later
        // call can try again.
        if (!guard || guard->poisoned() || !guard->value()) return;
        const auto age = now - guard->value()->stored_at;
        // An age below zero, possible when the stamp is later than `now`, counts as 0; cast to
        // unsigned it would look enormous and expire at once. Fractions are cut off, so 2.9 s
        // counts as 2 and a limit of 3 keeps the geometry.
        const auto whole_s = age.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(age).count();
        if (static_cast<std::uint64_t>(whole_s) >= limit_s) std::swap(dropped, guard->value());
    }
}

void touch_static_geometry(std::chrono::steady_clock::time_point now) {
    // Waits for the lock, unlike expiry, so a renewal is not skipped because another thread is
    // reading.
    auto guard = static_geometry_store().lock();
    if (guard.poisoned() || !guard.value()) return;
    guard.value()->stored_at = now;
}

std::optional<std::uint64_t> memoised_mesh_hash(const MeshIdentity& mesh) {
    // Compares generation, triangle count and bounds together; any difference is a miss and the
    // caller has to hash the mesh.
    if (mesh_hash_memo && mesh_hash_memo->mesh == mesh) return mesh_hash_memo->hash;
    return std::nullopt;
}

void memoise_mesh_hash(const MeshIdentity& mesh, std::uint64_t hash) { mesh_hash_memo = MeshHashMemo{mesh, hash}; }

}  // namespace kestrum
