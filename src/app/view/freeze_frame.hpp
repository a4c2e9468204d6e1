#pragma once
// The Freeze loop in the frame: when each redraw takes the toolbar's Freeze command, drops
// the loop (the run's grid changed, or the run is gone), creates it as capture begins,
// stores the finished read-backs, captures the run's current step, stops recording when
// memory runs out, plays the loop on its clock and hands the loop's numbers to the panels;
// and what the view takes from a playing loop: its display fields as the flow source, the
// inflow speed of its recording, and the smoke's coast when the view returns to the run.
// The loop's store, capture and playback are the record modules'; this is only their order.
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "amr/model_advance.hpp"
#include "app/view/slice_frame.hpp"
#include "gpu/gpu.hpp"

namespace kestrum {

struct AppState;

// The run as the frame sees it after taking the solver's latest publication.
struct FreezeFrameRun {
    const ModelViews* views = nullptr;  // the published batch; none without one
    std::uint64_t model_key = 0;        // its publication number
    std::uint64_t step = 0;             // the step its fields hold
};

struct FreezeFrameResult {
    std::vector<std::pair<std::uint64_t, std::int64_t>> completed;  // (slot, step) stored this frame
    bool redraw = false;  // the loop wants another frame: it plays, records or waits for read-backs
};

// Performs and clears the pending Freeze request. Resume in the live smoke view with a
// playable loop lets the smoke coast to rest.
void take_freeze_command(AppState& app, std::chrono::steady_clock::time_point now);

// The loop's work of one frame, recorded into `encoder` before the frame's submission.
FreezeFrameResult run_freeze_loop(AppState& app, const gpu::Device& device, const gpu::Queue& queue,
                                  gpu::CommandEncoder& encoder, const FreezeFrameRun& run,
                                  std::chrono::steady_clock::time_point now);

// After the frame's submission: the read-backs of this frame's captures.
void request_freeze_readbacks(AppState& app);

// The panels' numbers: (stored, capacity) with a loop, and (stored, their bytes) once two
// frames can play.
void publish_freeze_numbers(AppState& app);

// The view's source while the playback's output has been drawn: the loop's display fields,
// keyed apart from the live field, at the playback time in run steps.
std::optional<SliceSource> freeze_playback_source(const AppState& app);

// The lattice inflow speed the playing loop was recorded with, when it is known.
std::optional<double> freeze_playback_inflow(const AppState& app);

// The wind the colour legend shows, km/h: the run's own speed, remembered while Freeze
// records and given back while the loop plays (no recording opened), so a loop shows the
// wind it was recorded in.
std::optional<double> shown_wind_speed(AppState& app);

// One frame of the smoke's coast after Resume; true while it runs (the frame then wants
// another).
bool coast_smoke(AppState& app, std::chrono::steady_clock::time_point now);

}  // namespace kestrum
