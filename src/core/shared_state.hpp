#pragma once
// Values shared between the window thread, the solver thread, the animation code and the
// threads that build geometry ahead. Each lives in a store of its own with its own lock
// (see shared_store.hpp for the poisoning rule); no operation here holds two store locks,
// and every reader gets a deep copy it can work on without any lock.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/moving_parts.hpp"
#include "core/shared_store.hpp"

namespace kestrum {

// An axis-aligned box in model coordinates.
struct SweepBox {
    std::array<double, 3> min{};
    std::array<double, 3> max{};
};

// Triangle range [first, end) of one moving object of the queued animation.
struct AnimationEntry {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
};

// The light moving objects of the queued animation: their ranges, one motion group per
// range, and the box they sweep.
struct AnimationPoseLists {
    std::vector<AnimationEntry> entries;
    std::vector<std::uint32_t> groups;
    SweepBox box;
};

// The GPU voxel window of a model build, keyed by the grid it belongs to: `key_xy` holds the
// x count in its low and the y count in its high 32 bits, `key_z` the z count. The window
// covers the cells from `lo` up to, not including, `hi`.
struct ModelVoxelWindow {
    std::array<std::uint64_t, 3> lo{};
    std::uint64_t key_xy = 0;
    std::uint32_t key_z = 0;
    std::array<std::uint64_t, 3> hi{};
};

struct VoxelWindowCorners {
    std::array<std::uint64_t, 3> lo{};
    std::array<std::uint64_t, 3> hi{};
};

struct FrontalAreaAhead {
    std::uint64_t mesh_hash = 0;
    double unit_scale = 0.0;
    double area_m2 = 0.0;
};

// The most frontal areas kept ahead; the oldest goes first.
inline constexpr std::size_t frontal_areas_ahead_limit = 64;

// The static (non-moving) geometry of the current animated model, built once for reuse by
// the geometry that is built ahead. Its content belongs to the code that builds it.
struct StaticGeometry;

struct KeptStaticGeometry {
    std::shared_ptr<StaticGeometry> geometry;
    std::chrono::steady_clock::time_point stored_at;
};

// What identifies a mesh for the per-thread hash memo. The generation is unique to one
// mesh content for the life of the process, so a new mesh that happens to occupy the
// memory of an old one can never be mistaken for it.
struct MeshIdentity {
    std::uint64_t generation = 0;
    std::uint64_t triangle_count = 0;
    std::array<std::uint32_t, 6> bound_words{};

    friend bool operator==(const MeshIdentity&, const MeshIdentity&) = default;
};

std::uint64_t model_voxel_window_key_xy(std::uint32_t nx, std::uint32_t ny);

void set_moving_parts(std::vector<MovingPart> parts);
std::vector<MovingPart> moving_parts_snapshot();

void set_window_sweep_box(std::optional<SweepBox> box);
std::optional<SweepBox> window_sweep_box();

void set_animation_sweep_box(std::optional<SweepBox> box);
std::optional<SweepBox> animation_sweep_box();

void set_animation_pose_lists(std::optional<AnimationPoseLists> lists);
std::optional<AnimationPoseLists> animation_pose_list_snapshot();

// The motion group of each moving object; readers copy it under the lock.
void set_animation_u32_list(std::vector<std::uint32_t> groups);
SharedStore<std::vector<std::uint32_t>>& animation_u32_list_store();

void set_animation_entries(std::vector<AnimationEntry> entries);
std::vector<AnimationEntry> animation_entries_snapshot();

// An empty list clears the windows.
void set_model_voxel_windows(std::vector<ModelVoxelWindow> windows);
// Corners of the first window stored under both keys.
std::optional<VoxelWindowCorners> find_model_voxel_window(std::uint64_t key_xy, std::uint32_t key_z);

// Appends an area computed ahead, first dropping the oldest when the list is full.
void put_frontal_area_ahead(FrontalAreaAhead entry);
// Removes and returns the first area stored for this hash and this exact scale (bitwise).
std::optional<double> take_frontal_area_ahead(std::uint64_t mesh_hash, double unit_scale);

SharedStore<std::optional<KeptStaticGeometry>>& static_geometry_store();
void keep_static_geometry(std::shared_ptr<StaticGeometry> geometry,
                          std::chrono::steady_clock::time_point stored_at = std::chrono::steady_clock::now());
// Drops the kept static geometry once its age in whole seconds reaches the limit (0 drops it
// at once). Never waits: gives up when another thread holds the lock.
void expire_static_geometry(std::uint64_t limit_s,
                            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Marks the kept static geometry, when there is one, as used now: a running solver keeps it
// from expiring.
void touch_static_geometry(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Per-thread memo of the last mesh content hash; no lock.
std::optional<std::uint64_t> memoised_mesh_hash(const MeshIdentity& mesh);
void memoise_mesh_hash(const MeshIdentity& mesh, std::uint64_t hash);

}  // namespace kestrum
