/*
 * Prepares and starts the window-ahead job for the GPU voxels of an animated model. The moving
 * ranges and their box are gathered first and checked against the mesh, then packed with the
 * placement and grid into a job that is handed to the starter. An unmet condition ends in false
 * with no job started.
 */
#include "refine/ahead/window_ahead_prefetch.hpp"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/heavy_parts.hpp"
#include "moving/gpu_voxel_window.hpp"
#include "platform/environment.hpp"

namespace kestrum {

namespace {

bool env_is_exactly(const char* name, const char* value) {
    const std::optional<std::string> text_env = platform::env_value(name);
    const char* text = text_env ? text_env->c_str() : nullptr;
    return text != nullptr && std::strcmp(text, value) == 0;
}

struct MovingBox {
    std::vector<AnimationEntry> entries;
    SweepBox box;
};

// The pose lists when published, else the animation entries with the animation sweep box.
std::optional<MovingBox> moving_box() {
    if (auto lists = animation_pose_list_snapshot()) return MovingBox{std::move(lists->entries), lists->box};
    auto box = animation_sweep_box();
    if (!box) return std::nullopt;
    return MovingBox{animation_entries_snapshot(), *box};
}

bool ranges_fit(const std::vector<AnimationEntry>& entries, std::size_t triangle_count) {
    // An empty list is refused, since nothing would move. The end is exclusive, so it may equal
    // the triangle count.
    if (entries.empty()) return false;
    for (const auto& entry : entries) {
        if (entry.end > triangle_count) return false;
    }
    return true;
}

}  // namespace

std::optional<WindowAheadJob> window_ahead_job(const TriangleMesh& mesh, const GridPlacement& placement,
                                               std::array<std::uint32_t, 3> grid, bool symmetry, bool closed) {
    if (!gpu_voxel_enabled() || heavy_parts_moving()) return std::nullopt;
    auto moving = moving_box();
    if (!moving || !ranges_fit(moving->entries, mesh.triangles.size())) return std::nullopt;
    WindowAheadJob job{mesh, std::move(moving->entries), placement, moving->box, grid, closed, symmetry};
    // Only the exact text 0 turns the job off; an unset variable or 00 leaves it on.
    if (env_is_exactly("KESTRUM_WINDOW_AHEAD", "0")) return std::nullopt;
    return job;
}

bool spawn_window_ahead_prefetch(const TriangleMesh& mesh, const GridPlacement& placement,
                                 std::array<std::uint32_t, 3> grid, bool symmetry, bool closed) {
    auto job = window_ahead_job(mesh, placement, grid, symmetry, closed);
    if (!job) return false;
    auto started = start_window_ahead(std::move(*job));
    // An error means the start failed and is reported; a plain false from the starter is passed on
    // without a message.
    if (!started) {
        fmt::print("GPU voxels: window-ahead prefetch could not start ({}); prepared when needed\n", started.error());
        return false;
    }
    return *started;
}

}  // namespace kestrum
