#pragma once
// The scene brought to the position at which an animation stopped. Positions posed by
// matrices move the parts on the solver side only, so the scene's model and settings still
// describe an earlier pose when the job ends: one background worker poses the model at the
// job's last position and, for a model from Blender with a kept domain, works out its
// settings; the application tick puts the result in place once the worker has finished.
#include <memory>

#include "app/link/animation_job.hpp"
#include "app/sim/watched_worker.hpp"

namespace kestrum {

struct AppState;

// The application's one end-of-animation worker; a newer one replaces it unread.
struct AnimationSettingsWorker {
    WatchedWorker<FrameGeometry> worker;
};

// Starts the worker for the job's last position (the awaited one, else the last landed one)
// with copies of the settings, the header's "settings", the domain record and the moving
// objects; nothing when the job posed no position by matrices. An earlier worker is left to
// run to its end; its result is never read.
void spawn_animation_settings_worker(AppState& app, const AnimationJob& job);

// Takes a finished worker out of the slot and joins it. Its result is put in place only while
// no animation job is held or the held job has ended: the posed model becomes the scene's
// source, and settings, when the worker made them, become the live and the applied settings.
// A worker that failed yields nothing. Never waits for a running worker.
void collect_animation_settings_worker(AppState& app);

}  // namespace kestrum
