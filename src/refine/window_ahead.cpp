/*
 * Runs a preparation on a background thread and parks its handle in a slot guarded by a lock. A
 * spawn builds a job with its own copy of the mesh, stops the earlier thread, starts a new one and
 * stores the handle; take_window_ahead moves that handle out to whoever needs the result. Thread
 * and handle share a result object that is read after the join. Shutdown raises a flag that both
 * the spawn and a newly started thread check.
 */
#include "refine/window_ahead.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/heavy_parts.hpp"

namespace kestrum {

namespace {

using WindowAheadSlot = SharedStore<std::optional<WindowAheadHandle>>;

WindowAheadSlot& window_ahead_slot() {
    static WindowAheadSlot slot;
    return slot;
}

std::atomic<bool> shutting_down{false};

bool env_is_exactly(const char* name, const char* value) {
    const char* text = std::getenv(name);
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
    if (entries.empty()) return false;
    for (const auto& entry : entries) {
        if (entry.end > triangle_count) return false;
    }
    return true;
}

std::optional<WindowAheadJob> window_ahead_job(const TriangleMesh& mesh, const GridPlacement& placement,
                                               std::array<std::uint32_t, 3> grid, bool symmetry, bool closed) {
    if (env_is_exactly("KESTRUM_GPU_VOXEL", "0") || heavy_parts_moving()) return std::nullopt;
    auto moving = moving_box();
    if (!moving || !ranges_fit(moving->entries, mesh.triangles.size())) return std::nullopt;
    // The two closing bools follow the field order, model_closed before mirror, the reverse of
    // this function's parameters.
    WindowAheadJob job{mesh, std::move(moving->entries), placement, moving->box, grid, closed, symmetry};
    if (env_is_exactly("KESTRUM_WINDOW_AHEAD", "0")) return std::nullopt;
    return job;
}

std::expected<WindowAheadHandle, std::string> start_thread(WindowAheadJob job, const WindowAheadBody& body) {
    auto result = std::make_shared<WindowAheadResult>();
    try {
        std::jthread thread([job = std::move(job), body, result](std::stop_token stop) {
            // Covers a spawn that passed its own check just before shut_down_window_ahead set the
            // flag.
            if (shutting_down.load()) return;
            try {
                result->part = body(job, stop);
            } catch (...) {
                // An exception leaving the thread function would end the process, so it is
                // recorded as a failure instead.
                result->part = nullptr;
                result->failed = true;
            }
        });
        return WindowAheadHandle(std::move(thread), std::move(result));
    } catch (const std::system_error& error) {
        return std::unexpected(std::string(error.what()));
    }
}

}  // namespace

WindowAheadResult WindowAheadHandle::wait() {
    // The join makes the thread's writes visible, so it must come before the result is read. The
    // part is moved out, so a second call returns a null part.
    if (thread_.joinable()) thread_.join();
    return result_ ? std::move(*result_) : WindowAheadResult{};
}

void WindowAheadHandle::stop_and_join() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

bool spawn_window_ahead_prefetch(const TriangleMesh& mesh, const GridPlacement& placement,
                                 std::array<std::uint32_t, 3> grid, bool symmetry, bool closed,
                                 const WindowAheadBody& body) {
    if (shutting_down.load()) return false;
    auto job = window_ahead_job(mesh, placement, grid, symmetry, closed);
    if (!job) return false;
    if (auto earlier = take_window_ahead()) earlier->stop_and_join();
    // Declared outside the locked block so that joining a replaced thread does not hold the lock.
    std::optional<WindowAheadHandle> replaced;
    {
        auto guard = window_ahead_slot().lock();
        if (guard.poisoned()) return false;
        // Started under the lock, so the handle is in the slot before another thread can look
        // there.
        auto handle = start_thread(std::move(*job), body);
        if (!handle) {
            fmt::print("GPU voxels: window-ahead prefetch could not start ({}); prepared when needed\n",
                       handle.error());
            return false;
        }
        replaced = std::exchange(guard.value(), std::move(*handle));
    }
    // Only when another thread started a prefetch meanwhile.
    if (replaced) replaced->stop_and_join();
    return true;
}

std::optional<WindowAheadHandle> take_window_ahead() {
    auto guard = window_ahead_slot().lock();
    if (guard.poisoned()) return std::nullopt;
    return std::exchange(guard.value(), std::nullopt);
}

void shut_down_window_ahead() {
    // The flag goes up before the slot is emptied; the other way round, a new prefetch could be
    // stored after the take and keep running.
    shutting_down.store(true);
    if (auto running = take_window_ahead()) running->stop_and_join();
}

}  // namespace kestrum
