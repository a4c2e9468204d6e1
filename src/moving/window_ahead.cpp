/*
 * Makes the static part of a coming GPU voxel window on a background thread and hands it over
 * through one process-wide slot. The thread fixes the cell box and transform, places the static
 * triangles, prepares the part and stamps it with a hash of its inputs, testing for a stop along
 * the way. The consumer empties the slot, waits, hashes its own inputs and uses the part only when
 * both hashes agree; otherwise it makes the part itself. Handles are swapped under the slot's lock
 * but joined outside it, so a slow thread does not block others at the lock.
 */
#include "moving/window_ahead.hpp"

#include <atomic>
#include <bit>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "core/elapsed.hpp"
#include "core/fatal_error.hpp"
#include "core/par.hpp"
#include "core/shared_store.hpp"
#include "geometry/mesh/edge_analysis.hpp"
#include "moving/animated_static_geometry.hpp"

namespace kestrum {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) { return seconds_since(start, Clock::now()) * 1000.0; }

using WindowAheadSlot = SharedStore<std::optional<WindowAheadHandle>>;

WindowAheadSlot& window_ahead_slot() {
    static WindowAheadSlot slot;
    return slot;
}

// Never cleared once set. It is tested both before a start and at the beginning of the thread.
std::atomic<bool> shutting_down{false};

// The rows and layers whose static triangles can reach the window, with room to spare.
TriangleWindow triangle_window_of(const CellBox& cells) {
    // Rows 20 to 30 become the range 10 to 41. Axis 0 gets no bound here.
    return TriangleWindow{float(cells.lo[1] - 10), float(cells.hi[1] + 11), float(cells.lo[2] - 10),
                          float(cells.hi[2] + 11)};
}

// The static triangles reaching the window, placed by as many workers as the worker limit
// allows, in model order; none when a placed coordinate is not finite.
std::optional<std::vector<Triangle>> place_static_triangles(const WindowAheadJob& job, const TriangleWindow& window,
                                                            const PlacementTransform& transform) {
    std::vector<IndexRange> excluded;
    for (const AnimationEntry& e : job.moving_ranges) excluded.push_back(IndexRange{e.first, e.end});
    const std::size_t n = job.mesh.triangles.size();
    // par_chunk_size serves twice: for the triangles per worker, then for the number of chunks of
    // that size. An empty model gets no workers and so yields an empty list, not none.
    const std::size_t chunk = std::max<std::size_t>(1, par_chunk_size(n, par_worker_limit()));
    const std::size_t workers = n == 0 ? 0 : par_chunk_size(n, chunk);
    // Each worker fills only its own element, so no lock is needed; joining the elements by index
    // afterwards keeps model order.
    std::vector<std::optional<std::expected<std::vector<Triangle>, VoxelError>>> parts(workers);
    par_run_scoped(
        workers,
        [&](std::size_t k) {
            parts[k].emplace(place_window_triangles(excluded, job.mesh.triangles, window, k * chunk, chunk, n,
                                                    transform));
        },
        "lattice worker");
    std::vector<Triangle> placed;
    for (auto& part : parts) {
        // This tests the expected inside the optional: an error in one chunk discards the whole
        // placement.
        if (!*part) return std::nullopt;
        placed.insert(placed.end(), (*part)->begin(), (*part)->end());
    }
    return placed;
}

// Leaves the edge analysis of the moving triangles in its process-wide cache for the later
// callers that analyse the same triangles.
void warm_moving_edge_analysis(const WindowAheadJob& job) {
    TriangleMesh moving;
    // The bounds stay those of the whole model, not of the moving triangles alone.
    moving.min = job.mesh.min;
    moving.max = job.mesh.max;
    for (const AnimationEntry& e : job.moving_ranges) {
        // Ranges are half-open, so first equal to end is valid and adds nothing. The test must
        // come before the iterator arithmetic below, which would otherwise leave the triangle
        // array.
        if (e.first > e.end || e.end > job.mesh.triangles.size())
            throw FatalError(fmt::format("moving range {}..{} outside {} triangles", e.first, e.end,
                                         job.mesh.triangles.size()));
        moving.triangles.insert(moving.triangles.end(), job.mesh.triangles.begin() + std::ptrdiff_t(e.first),
                                job.mesh.triangles.begin() + std::ptrdiff_t(e.end));
    }
    (void)analyze_mesh_edges_cached(moving);
}

struct Fnv29 {
    std::uint64_t h = 0xcbf29ce484222325ull;
    // The multiplication carries differences only towards higher bits; the rotation brings those
    // bits back down so that the next word mixes with them. The result depends on the order of the
    // words.
    void add(std::uint64_t w) { h = std::rotl((h ^ w) * 0x100000001b3ull, 29); }
};

std::expected<WindowAheadHandle, std::string> start_thread(WindowAheadJob job, const WindowAheadBody& body) {
    auto result = std::make_shared<WindowAheadResult>();
    try {
        // Thread and handle share the result cell without a lock: the handle reads it only after
        // the join, which orders the thread's writes before that read.
        std::jthread thread([job = std::move(job), body, result](std::stop_token stop) {
            // Catches a start that passed its own shutdown test just before the flag was set.
            if (shutting_down.load()) return;
            try {
                result->part = body(job, stop);
            } catch (const FatalError&) {
                throw;  // reaches the process's error report
            } catch (...) {
                result->part.reset();
                // The consumer treats a failure like a missing part, so an ordinary exception
                // costs only the work done ahead.
                result->failed = true;
            }
        });
        return WindowAheadHandle(std::move(thread), std::move(result));
    } catch (const std::system_error& error) {
        return std::unexpected(std::string(error.what()));
    }
}

}  // namespace

std::optional<StaticWindowPart> lattice_worker(const WindowAheadJob& job, std::stop_token stop) {
    const auto started = Clock::now();
    const auto cells = part_frame_placement(job.mesh, job.placement, job.grid, job.swept_box);
    if (!cells) return std::nullopt;
    const auto transform = placement_transform(job.mesh, job.placement);
    if (!transform || stop.stop_requested()) return std::nullopt;

    auto static_triangles = place_static_triangles(job, triangle_window_of(*cells), *transform);
    if (!static_triangles || stop.stop_requested()) return std::nullopt;
    if (!job.model_closed) warm_moving_edge_analysis(job);

    const auto boxes = voxel_window_boxes(cells->lo, cells->hi, job.grid);
    if (!boxes || stop.stop_requested()) return std::nullopt;
    auto part = prepare_gpu_voxel_parts_until(*static_triangles, job.grid, job.mirror, *boxes, stop);
    if (!part) return std::nullopt;
    // The key covers the placed triangles rather than the job, because those are what the consumer
    // has to compare with.
    part->key = gpu_voxel_key(*static_triangles, job.grid, job.mirror, *boxes);
    fmt::print("GPU voxels: static links + normals made ahead in {:.0f} ms ({} near triangles)\n",
               ms_since(started), part->near_count);
    std::fflush(stdout);
    return part;
}

std::uint64_t gpu_voxel_key(std::span<const Triangle> static_triangles, std::array<std::uint32_t, 3> grid,
                            bool mirror, const VoxelWindowBoxes& boxes) {
    Fnv29 h;
    for (std::uint32_t n : grid) h.add(n);
    h.add(mirror ? 1 : 0);
    for (const CellCorner* corner : {&boxes.box_lo, &boxes.box_hi, &boxes.win_lo, &boxes.win_hi}) {
        for (std::int64_t v : *corner) h.add(std::bit_cast<std::uint64_t>(v));
    }
    h.add(static_triangles.size());
    for (const Triangle& t : static_triangles) {
        for (const Vertex& v : t.v) {
            // Hashes bit patterns, not values, so 0.0 and -0.0 give different words. The first two
            // coordinates share one 64-bit word and the third gets its own.
            h.add(std::uint64_t(std::bit_cast<std::uint32_t>(v[0])) |
                  (std::uint64_t(std::bit_cast<std::uint32_t>(v[1])) << 32));
            h.add(std::bit_cast<std::uint32_t>(v[2]));
        }
    }
    return h.h;
}

WindowAheadResult WindowAheadHandle::wait() {
    if (thread_.joinable()) thread_.join();
    // The result is moved out, so a handle is good for one wait. A handle that was itself moved
    // from has no cell and gives an empty result.
    return result_ ? std::move(*result_) : WindowAheadResult{};
}

void WindowAheadHandle::stop_and_join() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

std::expected<bool, std::string> start_window_ahead(WindowAheadJob job, const WindowAheadBody& body) {
    if (shutting_down.load()) return false;
    // Joined before the lock is taken below, because the earlier thread may need a while to reach
    // its next stop test.
    if (auto earlier = take_window_ahead()) earlier->stop_and_join();
    std::optional<WindowAheadHandle> replaced;
    {
        auto guard = window_ahead_slot().lock();
        if (guard.poisoned()) return false;
        // The thread is created and stored under one lock. Shutdown therefore either finds the
        // handle in the slot or has already set the flag that the new thread tests first.
        auto handle = start_thread(std::move(job), body);
        if (!handle) return std::unexpected(handle.error());
        replaced = std::exchange(guard.value(), std::move(*handle));
    }
    // Only when another thread started a prefetch meanwhile.
    if (replaced) replaced->stop_and_join();
    return true;
}

std::optional<WindowAheadHandle> take_window_ahead() {
    auto guard = window_ahead_slot().lock();
    if (guard.poisoned()) return std::nullopt;
    // Exchanging under the lock gives each handle to one taker only.
    return std::exchange(guard.value(), std::nullopt);
}

void shut_down_window_ahead() {
    // The flag must be set before the slot is emptied; in the other order a start in between could
    // leave a thread running.
    shutting_down.store(true);
    if (auto running = take_window_ahead()) running->stop_and_join();
}

StaticWindowPart take_or_prepare_static_part(std::span<const Triangle> static_triangles,
                                             std::array<std::uint32_t, 3> grid, bool mirror,
                                             const VoxelWindowBoxes& boxes) {
    if (auto handle = take_window_ahead()) {
        const auto wait_started = Clock::now();
        // No stop is requested here: even a part that turns out not to match is waited for, since
        // its key is known only at the end.
        WindowAheadResult result = handle->wait();
        const double waited_ms = ms_since(wait_started);
        if (!result.failed && result.part) {
            if (result.part->key == gpu_voxel_key(static_triangles, grid, mirror, boxes)) {
                fmt::print("GPU voxels: static links + normals taken from ahead (waited {:.0f} ms)\n", waited_ms);
                std::fflush(stdout);
                return std::move(*result.part);
            }
            fmt::print("GPU voxels: static part made ahead does not match (key); made again\n");
            std::fflush(stdout);
        }
    }
    // Reached with an empty slot, a failed or stopped thread, or a different key.
    return prepare_gpu_voxel_parts(static_triangles, grid, mirror, boxes);
}

}  // namespace kestrum
