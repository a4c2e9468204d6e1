/*
 * Turns an opened recording into a Freeze loop and feeds that loop from disk while it plays. A
 * recording first waits in the app state; once the grid check passes, it moves to the opened slot
 * together with its loop and force history. From then on a call per frame collects loader results,
 * sends at most one new request, and refreshes label and progress. The in-flight index is what
 * keeps requests to one at a time, and closing drops recording, loop and solver together.
 */
#include "app/record/recording_playback.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app/panels/number_text.hpp"
#include "app/project/json.hpp"
#include "app/record/freeze_loop.hpp"
#include "app/record/freeze_playback.hpp"
#include "app/record/open_recording.hpp"
#include "app/shell/app_state.hpp"
#include "app/shell/frame_utilities.hpp"
#include "app/shell/vram.hpp"
#include "app/sim/solver_handle.hpp"

namespace kestrum {
namespace {

constexpr std::chrono::milliseconds kLabelInterval{500};

double finite_or_zero(double value) { return std::isfinite(value) ? value : 0.0; }

// A position in frames as an unsigned whole number (negative and NaN 0, saturated).
std::uint64_t whole_frames(double position) {
    // Written as a negated comparison so that NaN, which compares false with everything, also ends
    // here.
    if (!(position > 0.0)) return 0;
    // The literal rounds to 2^64, the first double the type cannot hold; casting it or anything
    // larger would be undefined.
    if (position >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(position);
}

// Drains the loader's results without waiting. `loaded` counts results, not distinct frames:
// failures count, and so does a frame loaded again after eviction, which is why the progress is
// capped by the caller.
void take_loaded_frames(RecordingPlayback& playback, FreezeLoop& loop) {
    bool arrived = false;
    while (auto result = playback.results.try_recv()) {
        arrived = true;
        ++playback.loaded;
        // An index past the frames stores nothing, but it still counts as an arrival and so frees
        // the way for the next request.
        if (result->index >= playback.frames.size()) continue;
        if (result->bytes) {
            freeze_store_frame(loop, result->index, *result->bytes);
        } else {
            playback.last_error = result->bytes.error();
            freeze_store_frame(loop, result->index, {});
        }
    }
    // Only one request is outstanding at a time, so any arrival means that none is left.
    if (arrived) playback.in_flight.reset();
}

// Releases every frame at least `window` frames ahead of `current` (counted round the loop).
void evict_outside_window(FreezeLoop& loop, std::uint64_t current, std::uint64_t window, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
        // Adding n first keeps the unsigned difference from wrapping below zero. With n 10,
        // current 8 and window 4, frames 8, 9, 0 and 1 are 0 to 3 ahead and stay; frame 2 is (10 +
        // 2 - 8) % 10 = 4 ahead and is released. It needs n above 0 and current below n.
        if ((n + i - current) % n < window) continue;
        for (FreezeLevel& level : loop.levels)
            if (i < level.slots.size()) level.slots[i].reset();
    }
}

void load_next_frame(RecordingPlayback& playback, AppState& app, std::uint64_t current) {
    FreezeLoop& loop = *app.freeze;
    const std::uint64_t n = playback.frames.size();
    // The window is at least 8 even for shorter recordings, so it is cut to the frame count: 5
    // frames give the range 0 to 5.
    std::pair<std::uint64_t, std::uint64_t> range{0, std::min(playback.window, n)};
    const std::optional<std::uint64_t> missing = freeze_find_free_slot(range, loop.levels, current, n);
    if (!missing) return;
    // Old frames are released before the new one is requested, which limits how many are held at
    // once. When the window covers the whole recording, nothing is ever evicted.
    if (playback.window < n) evict_outside_window(loop, current, playback.window, n);
    send_frame_request(playback, app, *missing);
}

void update_label(RecordingPlayback& playback, AppState& app, double position,
                  std::chrono::steady_clock::time_point now) {
    const std::uint64_t n = playback.frames.size();
    // The label rounds to the nearest frame while loading truncates: position 9.6 of 10 frames
    // loads from frame 9 on but is labelled as frame 0, since 10 wraps round.
    const std::uint64_t shown = whole_frames(std::round(position)) % n;
    if (playback.labelled == shown) return;
    // A change that comes too early is only postponed: `labelled` keeps its old value, so a later
    // call compares again and shows the frame current by then.
    if (playback.label_time && now - *playback.label_time < kLabelInterval) return;
    playback.labelled = shown;
    playback.label_time = now;
    app.playback_label = recording_playback_label(playback.frames[shown]);
}

}  // namespace

std::vector<ForceSample> frame_collect_records(std::span<const RecordingFrame> frames, const ModelViews& views) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<ForceSample> history;
    history.reserve(frames.size());
    for (const RecordingFrame& frame : frames) {
        ForceSample sample;
        // Step × u is the distance travelled in cells, here divided by the cells per reference
        // length: step 2000 at u 0.05 with 20 cells gives 5.
        sample.time_du = static_cast<double>(frame.step) * views.lattice_inflow_velocity /
                         views.cells_per_reference_length;
        sample.cd = frame.forces ? frame.cd : nan;
        sample.cl = frame.forces ? frame.cl : nan;
        sample.drag_n = frame.forces ? finite_or_zero(frame.drag_n) : 0.0;
        sample.lift_n = frame.forces ? finite_or_zero(frame.lift_n) : 0.0;
        sample.wind_kmh = 0.0;
        history.push_back(sample);
    }
    return history;
}

// 1 GB with frames of 30,000,000 bytes holds 33.3, so 33 frames; 0.1 GB holds 3, which is raised
// to 8. A frame size of 0 is treated as 1 to avoid dividing by zero.
std::uint64_t recording_load_window(double memory_gb, std::uint64_t frame_bytes, std::uint64_t frames) {
    const double bytes = memory_gb * 1e9;
    const double fit = std::floor(bytes / static_cast<double>(std::max<std::uint64_t>(frame_bytes, 1)));
    // Comparing in doubles first means the cast only sees values below the frame count.
    const std::uint64_t window = fit >= static_cast<double>(frames) ? frames : static_cast<std::uint64_t>(fit);
    return std::max<std::uint64_t>(window, 8);
}

void check_opened_recording_grid(AppState& app, const ModelViews& views, const gpu::Device& device) {
    // Moving out empties the waiting slot on every path, including the failures below. Up to the
    // last check only the status message changes besides, so a refused recording leaves the
    // current loop and history alone.
    const std::shared_ptr<RecordingPlayback> waiting = std::move(app.waiting_recording);
    if (!waiting) return;
    std::vector<std::array<std::uint32_t, 3>> levels;
    for (const ModelLevelView& level : views.levels) levels.push_back({level.dims.nx, level.dims.ny, level.dims.nz});
    // Number, order and dimensions of the levels must all agree, unless the grid was taken from
    // the frames themselves.
    if (!waiting->grid_from_frames && levels != waiting->levels) {
        app.status_message = "Open recording failed: The grid of this recording does not match the project settings.";
        return;
    }
    const std::uint64_t gpu_bytes = app.grid_report ? app.grid_report->gpu_bytes : 0;
    const std::uint64_t grid = app.solver && app.solver->views ? app.solver->views->generation : 0;
    auto loop = build_freeze_pipelines(device, grid, views, gpu_bytes, freeze_settings_of(app.settings));
    if (!loop) {
        app.status_message = fmt::format("Open recording failed: {}", loop.error());
        return;
    }
    // A frame size of 0 skips this comparison.
    if (waiting->frame_bytes != 0 && waiting->frame_bytes != loop->frame_bytes) {
        app.status_message =
            "Open recording failed: This recording uses a different frame format (made with another "
            "solver or version).";
        return;
    }
    std::vector<std::int64_t> steps;
    for (const RecordingFrame& frame : waiting->frames) steps.push_back(frame.step);
    freeze_reset(*loop, steps, waiting->every);
    app.force_history = frame_collect_records(waiting->frames, views);
    app.force_records_dropped = 0;
    // The setting is raised to at least 0.1, then cut by 64 and the RAM budget: a setting of 100
    // with a budget of 16 gives 16. A budget below 0.1 still wins.
    const double memory_gb = std::min({64.0, std::max(0.1, app.settings.clip_ram), ram_budget(app.settings.ram_mem)});
    waiting->window = recording_load_window(memory_gb, loop->frame_bytes, waiting->frames.size());
    waiting->load_limit = loop->frame_bytes;
    const double n = static_cast<double>(waiting->frames.size());
    // The length shown is frames × interval × u / cells per reference length: 200 × 100 × 0.05 /
    // 20 = 50.0 D/U.
    app.status_message = fmt::format("Playing recording {} · {} frames · {} D/U · 4 frames in GPU memory",
                             utf8_lossy(waiting->folder.filename().string()), waiting->frames.size(),
                             fixed_decimals(n * static_cast<double>(waiting->every) * views.lattice_inflow_velocity /
                                 views.cells_per_reference_length, 1));
    // The recording and its loop must be in the app state before playback starts, because
    // freeze_start_playback receives nothing but the app.
    app.opened_recording = waiting;
    app.freeze = std::make_shared<FreezeLoop>(std::move(*loop));
    app.freeze_recording = false;
    freeze_start_playback(app);
}

void send_frame_request(RecordingPlayback& playback, AppState& app, std::uint64_t index) {
    if (index >= playback.frames.size()) return;
    // `sent` is false both when there is no request channel and when the channel refuses. Only a
    // request that went out marks the frame as in flight, so a refusal cannot block later ones.
    const bool sent = playback.requests && playback.requests->send(FrameLoadRequest{
                                               index, playback.folder / playback.frames[index].file,
                                               playback.load_limit});
    if (sent) {
        playback.in_flight = index;
        return;
    }
    // No loader reads any more: the frame plays empty rather than being asked for again.
    playback.last_error = "the frame loader has stopped";
    // Counted like a delivered frame, so the progress still moves on.
    ++playback.loaded;
    if (app.freeze) freeze_store_frame(*app.freeze, index, {});
}

void request_recording_frames(AppState& app, std::chrono::steady_clock::time_point now) {
    if (!app.opened_recording || !app.freeze) return;
    RecordingPlayback& playback = *app.opened_recording;
    const std::uint64_t n = playback.frames.size();
    // An empty recording must stop here, because the frame count is the divisor of the modulo
    // below and in update_label.
    if (n == 0) return;
    // Results are taken first: this clears the in-flight mark, so the next request can go out in
    // the same call.
    take_loaded_frames(playback, *app.freeze);
    const double position = app.freeze->position;
    const std::uint64_t current = whole_frames(position) % n;
    if (!playback.in_flight) load_next_frame(playback, app, current);
    update_label(playback, app, position, now);
    app.recording_progress = std::pair{n, std::min(playback.loaded, n)};
}

std::string recording_playback_label(const RecordingFrame& frame) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double cd = frame.forces ? frame.cd : nan;
    const double cl = frame.forces ? frame.cl : nan;
    const double drag = frame.forces ? frame.drag_n : nan;
    const double lift = frame.forces ? frame.lift_n : nan;
    // The magnitude of a negative step, without overflow at the lowest one.
    const std::uint64_t magnitude = frame.step < 0 ? 0 - static_cast<std::uint64_t>(frame.step)
                                                   : static_cast<std::uint64_t>(frame.step);
    const std::string step = (frame.step < 0 ? "-" : "") + format_thousands(magnitude);
    // The word carries the sign of the lift, so its value goes through format_abs_value. NaN is
    // not below 0 and therefore reads "Lift".
    return fmt::format("Recording · step {} · Cd {} · Cl {}\nDrag {} N · {} {} N", step,
                       format_value_or_dash(cd), format_value_or_dash(cl),
                       std::isfinite(drag) ? fixed_decimals(drag, 1) : std::string("–"),
                       lift < 0.0 ? "Downforce" : "Lift", format_abs_value(lift));
}

void close_opened_recording(AppState& app) {
    app.opened_recording.reset();
    app.playback_label.clear();
    app.recording_progress.reset();
    // Playback is stopped while the loop still exists; only then are the loop and the solver
    // released.
    freeze_stop_playback(app);
    app.freeze.reset();
    app.solver.reset();
    app.status_message = "Recording closed.";
}

}  // namespace kestrum
