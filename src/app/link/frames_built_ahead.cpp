/*
 * Poses coming animation positions on worker threads and hands the due one over. The job keeps a
 * single slot for the worker that builds the complete geometry of one position, and a list of
 * workers that pose changing positions further ahead. take_frame empties the slot and falls back
 * to computing on the calling thread, so a missing or mismatched worker costs time but not the
 * result. The prefetch remembers in prefetched_up_to how far it has come, so repeated calls
 * continue instead of starting over. Workers get their own copies of the job's object list and a
 * shared pointer to the base mesh, and so do not refer to the job.
 */
#include "app/link/frames_built_ahead.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "app/link/frame_geometry.hpp"
#include "app/sim/prefetch_lanes.hpp"
#include "core/diagnostic_logs.hpp"

namespace kestrum {

namespace {

bool ahead_disabled() { return env_var_present("KESTRUM_NO_AHEAD"); }

// How many changing positions the prefetch looks ahead: KESTRUM_PREFETCH_AHEAD raised to at
// least `count`; none when unset or unreadable.
std::optional<std::uint64_t> look_ahead(std::uint64_t count) {
    // An unset variable means no limit on the distance, not a distance of zero; prefetch_end then
    // scans to the last position of the job.
    const std::optional<std::uint64_t> look = env_unsigned("KESTRUM_PREFETCH_AHEAD");
    if (!look) return std::nullopt;
    return std::max(*look, count);
}

// The end (exclusive) of the positions the prefetch covers from `start`: one past the
// look-th changing position, or past the last changing one; none when nothing changes.
std::optional<std::uint64_t> prefetch_end(const AnimationJob& job, std::uint64_t start,
                                          std::optional<std::uint64_t> look) {
    // With changes at positions 6, 9 and 12, a start of 5 and a look of 2, the count reaches 2 at
    // position 9 and the end is 10. Without a look the scan runs through and the end is 13.
    std::uint64_t changing = 0;
    std::optional<std::uint64_t> last;
    for (std::uint64_t q = start; q < job.position_count; ++q) {
        if (!heavy_pose_changes(job, q)) continue;
        last = q;
        if (look && ++changing == *look) return q + 1;
    }
    if (!last) return std::nullopt;
    return *last + 1;
}

// Turns a thread that could not be started into an empty result, which the callers report as an
// error. Exceptions of other kinds pass through.
template <class Result, class Body>
std::optional<WatchedWorker<Result>> start_worker(Body body) {
    try {
        return WatchedWorker<Result>::start(std::move(body));
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

std::unexpected<std::string> worker_start_failed() { return std::unexpected(std::string(kWorkerStartFailed)); }

}  // namespace

bool heavy_pose_changes(const AnimationJob& job, std::uint64_t q) {
    for (const HeavyObject& heavy : job.heavy_objects) {
        if (heavy.object >= job.moving_objects.size()) continue;
        const std::vector<AnimationMatrix>& matrices = job.moving_objects[heavy.object].matrices;
        const std::uint64_t n = matrices.size();
        // The end of an object's matrices counts as one change: with 3 matrices, positions 1 and 2
        // are compared with their predecessors, 3 reports a change, and 4 onwards no longer counts
        // for this object.
        if (q == n) return true;
        // Keeps both indices below in range; position 0 has no predecessor to differ from.
        if (q == 0 || q > n) continue;
        if (!matrices_equal(matrices[q], matrices[q - 1])) return true;
    }
    return false;
}

FrameGeometry animation_build_ahead_worker(std::shared_ptr<const TriangleMesh> base,
                                           std::vector<MovingObject> moving_objects, std::uint64_t position,
                                           FrameSettings frame) {
    return model_geometry_for_loader(base->triangles, moving_objects, position, std::move(frame));
}

PreparedPosition animation_prefetch_worker(std::shared_ptr<const TriangleMesh> base,
                                           std::vector<MovingObject> moving_objects, std::uint64_t position,
                                           FrameSettings frame) {
    // Unlike the build-ahead worker, this one stops at the posed mesh and its settings and does
    // not place the model.
    PreparedPosition prepared;
    prepared.posed =
        std::make_shared<const TriangleMesh>(apply_part_transforms(base->triangles, moving_objects, position));
    if (frame.record) {
        const nlohmann::json* object = frame.settings_object ? &*frame.settings_object : nullptr;
        prepared.settings = blender_frame_settings(frame.base, object, *frame.record, *prepared.posed);
    }
    return prepared;
}

std::expected<void, std::string> spawn_animation_build_ahead(AnimationJob& job, std::uint64_t position,
                                                             FrameSettings frame) {
    if (position >= job.position_count || ahead_disabled()) return {};
    // The lambda is mutable so that its captured copies can be moved into the worker body instead
    // of being copied a second time.
    auto worker = start_worker<FrameGeometry>(
        [base = job.base, objects = job.moving_objects, position, frame = std::move(frame)]() mutable {
            return animation_build_ahead_worker(std::move(base), std::move(objects), position, std::move(frame));
        });
    if (!worker) return worker_start_failed();
    // Assigning over an earlier worker leaves it to run to its end; its result is dropped.
    job.build_ahead_slot = BuildAheadWorker{position, std::move(*worker)};
    return {};
}

FrameGeometry take_frame(AnimationJob& job, std::uint64_t position, FrameSettings frame) {
    // Emptying the slot first means that every way out of this function leaves it empty.
    std::optional<BuildAheadWorker> slot = std::exchange(job.build_ahead_slot, std::nullopt);
    if (slot && slot->position == position) {
        // A join that yields no geometry falls through to the computation below, as if there had
        // been no worker.
        if (std::optional<FrameGeometry> built = slot->worker.join()) return std::move(*built);
    }
    // A worker for another position is released as the slot goes out of scope.
    slot.reset();
    return model_geometry_for_loader(job.base->triangles, job.moving_objects, position, std::move(frame));
}

std::expected<void, std::string> spawn_animation_prefetch(AnimationJob& job, std::uint64_t from,
                                                          const FrameSettings& frame) {
    const std::uint64_t count = prefetch_count();
    if (count == 0 || job.heavy_objects.empty() || ahead_disabled()) return {};
    const std::optional<std::uint64_t> look = look_ahead(count);
    // Position 0 is left out because a change is judged against the position before.
    const std::uint64_t start = std::max<std::uint64_t>(from, 1);
    if (start >= job.position_count) return {};
    const std::optional<std::uint64_t> end = prefetch_end(job, start, look);
    if (!end) return {};

    // Workers in the job's list and positions still pending on the solver side share this limit.
    // With a count of 3 it is 5, so 2 workers and 3 pending positions stop the loop.
    const std::uint64_t limit = count + 2;
    // Resumes after the last position dealt with, so none is started twice: with prefetched_up_to
    // at 7 and from at 5, the loop begins at 8.
    for (std::uint64_t q = std::max<std::uint64_t>({job.prefetched_up_to + 1, from, 1}); q < *end; ++q) {
        if (!heavy_pose_changes(job, q)) {
            // Unchanged positions are marked as dealt with too, so the next call does not test
            // them again.
            job.prefetched_up_to = q;
            continue;
        }
        const std::uint64_t in_flight = positions_pending_ahead().load(std::memory_order_relaxed);
        // Leaves prefetched_up_to before q, so a later call tries this same position again once
        // there is room.
        if (job.prefetch_workers.size() + in_flight >= limit) break;
        auto worker = start_worker<PreparedPosition>([base = job.base, objects = job.moving_objects, q, frame]() mutable {
            return animation_prefetch_worker(std::move(base), std::move(objects), q, std::move(frame));
        });
        if (!worker) return worker_start_failed();
        job.prefetch_workers.push_back(PrefetchWorker{q, std::move(*worker)});
        // Advanced only after the worker has started; a failed start leaves the position open.
        job.prefetched_up_to = q;
    }
    return {};
}

}  // namespace kestrum
