/*
 * Adds up the memory behind an animation's source model, job and geometry caches and logs it as
 * labelled byte counts. The part builders only read what they are handed and return labels with
 * sizes; the logging function at the end takes the store locks and passes the guarded values to
 * them. Sizes follow reserved capacity, not the elements in use. Memory with several holders is
 * counted in full wherever it is reached, so the lines need not add up to the real total.
 */
#include "app/link/geometry_cache_ram.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <memory>

#include <fmt/format.h>

#include "app/shell/app_state.hpp"
#include "core/diagnostic_logs.hpp"
#include "refine/ahead/mesh_content_hash.hpp"

namespace kestrum {

namespace {

template <class T>
std::uint64_t capacity_bytes(const std::vector<T>& list) {
    // Counts only the list's own block: 10 elements of 12 bytes in a list with room for 16 give
    // 192. Memory that the elements own themselves has to be added by the caller.
    return static_cast<std::uint64_t>(list.capacity()) * sizeof(T);
}

std::string shared_label(std::string_view label, long holders) {
    return fmt::format("{} (shared, {} holders)", label, holders);
}

std::uint64_t mesh_bytes(const TriangleMesh& mesh) { return capacity_bytes(mesh.triangles); }

// Empty entries of the cache add nothing, and the view vertices are a second list that an entry
// may lack.
std::uint64_t moved_cache_bytes(const AnimationJob& job) {
    std::uint64_t bytes = 0;
    for (const auto& entry : job.moved_cache) {
        if (!entry) continue;
        bytes += capacity_bytes(entry->triangles);
        if (entry->view_vertices) bytes += capacity_bytes(*entry->view_vertices);
    }
    return bytes;
}

std::uint64_t pending_view_bytes(const AnimationJob& job) {
    std::uint64_t bytes = 0;
    if (!job.pending_view) return 0;
    for (const ViewPiece& piece : *job.pending_view) bytes += capacity_bytes(piece.vertices);
    return bytes;
}

// Looks at whether the pointers are set, not at what they hold: a cache with an empty triangle
// list still gets its full set of lines.
bool cache_is_empty(const LastGeometry& cache) {
    return !cache.moved_triangles && !cache.lattices && cache.normals_list.empty();
}

std::uint64_t normal_map_bytes(const std::unordered_map<std::uint64_t, std::vector<NormalGroup>>& map) {
    using Slot = std::unordered_map<std::uint64_t, std::vector<NormalGroup>>::value_type;
    // A map that never held an entry has allocated no slots (its one bucket is built in).
    if (map.empty() && map.bucket_count() <= 1) return 0;
    // Entries plus what the map still takes before it grows, one control byte per slot.
    const auto room = static_cast<std::uint64_t>(std::floor(map.max_load_factor() * static_cast<float>(map.bucket_count())));
    // The entry count is the lower bound, in case the rounded-down product falls below it. With a
    // load factor of 1, 5 entries in 8 buckets count as 8 slots.
    const std::uint64_t slots = std::max<std::uint64_t>(room, map.size());
    std::uint64_t bytes = slots * (sizeof(Slot) + 1);
    // The slots cover only the list objects inside the map; the blocks those lists reserved come
    // on top.
    for (const auto& [cell, groups] : map) bytes += capacity_bytes(groups);
    return bytes;
}

// The memory log's own switch, read once like the one of the lines it prints through, so
// that with the log off not a single list is walked.
bool ram_log_on() {
    static const bool on = env_var_present("KESTRUM_RAM_LOG");
    return on;
}

void print_parts(const std::vector<RamPart>& parts) {
    for (const RamPart& part : parts) log_ram_part(part.label, part.bytes);
}

}  // namespace

std::vector<RamPart> animation_ram_parts(const AppState& app, const AnimationJob& job) {
    std::vector<RamPart> parts;
    if (app.scene_source) {
        const SceneSource& source = *app.scene_source;
        // This line appears with 0 bytes when the source has no mesh of its own, while the shared
        // mesh below is listed only when it exists.
        parts.push_back({"source.mesh", source.mesh ? mesh_bytes(*source.mesh) : 0});
        if (source.shared_mesh)
            parts.push_back({shared_label("source.memory", source.shared_mesh.use_count()), mesh_bytes(*source.shared_mesh)});
    }
    // A null base reports 0 holders and 0 bytes.
    parts.push_back({shared_label("animation.base", job.base.use_count()), job.base ? mesh_bytes(*job.base) : 0});
    parts.push_back({"animation.moved_cache", moved_cache_bytes(job)});
    parts.push_back({"animation.pending_view", pending_view_bytes(job)});
    // The size is a fixed 0, not a measurement: this line only tells, in its label, whether the
    // slot is filled.
    parts.push_back({fmt::format("animation.ahead (pending: {})", job.build_ahead_slot.has_value()), 0});
    return parts;
}

std::vector<RamPart> geometry_cache_ram_parts(const LastGeometry& cache) {
    if (cache_is_empty(cache)) return {{"geometry cache: empty", 0}};
    std::uint64_t lattice_bytes = 0;
    if (cache.lattices)
        for (const LevelLattice& level : *cache.lattices) lattice_bytes += capacity_bytes(level.mask) + capacity_bytes(level.links);
    std::uint64_t normal_bytes = 0;
    for (const KeyedNormals& keyed : cache.normals_list)
        if (keyed.normals)
            for (const LevelNormals& level : *keyed.normals) normal_bytes += capacity_bytes(level.values);
    return {
        {"geometry cache: moving triangles", cache.moved_triangles ? capacity_bytes(*cache.moved_triangles) : 0},
        {shared_label("geometry cache: mask+links", cache.lattices.use_count()), lattice_bytes},
        {"geometry cache: normals", normal_bytes},
    };
}

// The surface lists are optional per level and add nothing when absent, while the normal map is
// measured at every level.
std::uint64_t static_split_bytes(const StaticGeometry& geometry) {
    std::uint64_t bytes = 0;
    for (const StaticLevel& level : geometry.levels) {
        bytes += capacity_bytes(level.near_cells) + capacity_bytes(level.static_links);
        if (level.surface_bytes) bytes += capacity_bytes(*level.surface_bytes);
        if (level.surface_crossings) {
            const ColumnCrossingTable& table = *level.surface_crossings;
            bytes += capacity_bytes(table.offsets) + capacity_bytes(table.values) + capacity_bytes(table.shells);
        }
        bytes += normal_map_bytes(level.normal_groups);
    }
    return bytes;
}

void log_geometry_cache_ram(const AppState& app, const AnimationJob& job, std::string_view text) {
    if (!ram_log_on()) return;
    log_ram_usage(text);
    print_parts(animation_ram_parts(app, job));
    {
        // The block ends the guard's life before the next store is locked. The sizes are worked
        // out and printed while the guard is held, because they are read straight from the guarded
        // value.
        auto cache = lock_geometry_cache();
        if (!cache.poisoned()) print_parts(geometry_cache_ram_parts(cache.value()));
    }
    {
        auto split = lock_static_split_store();
        if (!split.poisoned()) {
            const auto& kept = split.value();
            // A store without geometry still prints a line with 0, so a missing line means the
            // store was poisoned rather than empty.
            log_ram_part("static split (SPLIT)", kept && kept->geometry ? static_split_bytes(*kept->geometry) : 0);
        }
    }
    auto build = lock_static_build_handle();
    if (!build.poisoned()) log_ram_part(fmt::format("static build handle held: {}", build.value().has_value()), 0);
}

}  // namespace kestrum
