/*
 * Poses the model at an ended animation's last position on a background thread, then puts the
 * result into the scene on a later tick. The two halves meet in the worker slot on the link side:
 * spawning fills it, collecting empties it once the worker has finished. What the thread needs is
 * copied beforehand, so it does not depend on the job, which may be dropped meanwhile.
 */
#include "app/link/animation_end_worker.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/link/animation_job_tick.hpp"
#include "app/link/frames_built_ahead.hpp"
#include "app/link/link_message_handling.hpp"
#include "app/link/link_service.hpp"
#include "app/shell/app_state.hpp"

namespace kestrum {

namespace {

// An update still awaited counts as the last position: with 4 landed and 5 awaited the result is
// 5.
std::uint64_t last_position(const AnimationJob& job) {
    return job.pending_kind == PendingUpdateKind::Nothing ? job.landed_position : job.pending_position;
}

void install_last_position(AppState& app, FrameGeometry geometry) {
    if (app.scene_source && geometry.posed) {
        // The source's mesh is replaced, never changed in place, while it has a shared mesh.
        app.scene_source->mesh = std::const_pointer_cast<TriangleMesh>(geometry.posed);
        app.scene_source->shared_mesh = geometry.posed;
    }
    if (geometry.settings) {
        // The copy comes before the move below; afterwards both settings hold the same values.
        app.settings = *geometry.settings;
        app.applied_settings = std::move(*geometry.settings);
    }
    fmt::print("Animation: kestrum's model is now the last position (for Apply and saving)\n");
}

}  // namespace

void spawn_animation_settings_worker(AppState& app, const AnimationJob& job) {
    const std::uint64_t position = last_position(job);
    if (job.matrices_count == 0) return;
    FrameSettings frame = animation_frame_settings(app, job);
    std::shared_ptr<AnimationSettingsWorker>& slot = link_side(app).settings_worker;
    try {
        auto worker = WatchedWorker<FrameGeometry>::start(
            [base = job.base, objects = job.moving_objects, position, frame = std::move(frame)]() mutable {
                return animation_build_ahead_worker(std::move(base), std::move(objects), position, std::move(frame));
            });
        slot = std::make_shared<AnimationSettingsWorker>(AnimationSettingsWorker{std::move(worker)});
    } catch (const std::system_error&) {
        // Without a thread the scene keeps its model; an older result would be of an older end.
        slot.reset();
    }
}

void collect_animation_settings_worker(AppState& app) {
    if (!app.link || !app.link->settings_worker || !app.link->settings_worker->worker.finished()) return;
    std::optional<FrameGeometry> result = app.link->settings_worker->worker.join();
    // Emptied before the result is judged, so a discarded result is not met again on the next
    // tick.
    app.link->settings_worker.reset();
    if (!result) return;
    if (app.animation && !app.animation->ended) return;
    install_last_position(app, std::move(*result));
}

}  // namespace kestrum
