#pragma once
// How far the smoke particles move each frame, how many are born and when the streamlines are
// traced again. The solver's steps arrive in batches; the smoke follows them through a rate
// meter, never more than 64 steps a frame, and the births follow the distance the smoke
// travels from the nozzle to the outlet.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "amr/model_advance.hpp"
#include "app/shell/settings.hpp"
#include "app/view/rate_meter.hpp"

namespace kestrum {

// Smoke particles, trail points and streamline slots are in multiples of this.
inline constexpr std::uint32_t kSmokeParticles = 8192;
inline constexpr std::uint32_t kParticleGroup = 64;
// The most steps the smoke moves in one frame.
inline constexpr double kMaxSmokeAdvance = 64.0;

// Source key bits: the Freeze playback and the Flow 2 mean.
inline constexpr std::uint64_t kFreezeSourceBit = std::uint64_t{1} << 61;
inline constexpr std::uint64_t kMeanFlowSourceBit = std::uint64_t{1} << 63;

// The diagnosis switches of the pacer (each read once from the environment by the shell) and
// whether a video is being recorded on simulation time.
struct PacerSwitches {
    bool no_pacer = false;  // whole raw step differences, no smoothing
    bool whole = false;     // smoothed, but whole steps
    bool log = false;       // one console line a frame
    bool video_on_simulation_time = false;
};

// The trails behind the smoke: points kept, steps between two points, drawn or not, and the
// ribbon width in pixels.
struct SmokeTrails {
    std::uint32_t points = 0;
    double spacing = 2.0;
    bool on = false;
    float width = 0.0f;
};

// `extent16` is the screen extent of the tunnel box for a base size of 16.
SmokeTrails smoke_trails(const Settings& settings, float extent16);

// Streamlines across y and z, each 1 … 20.
struct LineCounts {
    std::uint32_t x = 1;
    std::uint32_t y = 1;
    friend bool operator==(const LineCounts&, const LineCounts&) = default;
};
LineCounts line_counts(const Settings& settings);

// The streamline slots for a grid of lines: the count plus 63, rounded down to a multiple of 64.
std::uint32_t streamline_slots(LineCounts counts);

struct SmokeRecord {
    bool initialised = false;
    std::uint64_t key = 0;
    std::uint64_t last_time = 0;
    std::array<double, 5> nozzle{};
    std::uint32_t count = 0;
    double trail_spacing = 0.0;
};

struct StreamlineRecord {
    bool valid = false;
    std::uint64_t key = 0;
    std::uint64_t epoch = 0;
    LineCounts counts{};
    std::array<double, 5> nozzle{};
};

// The pacing state that lives from frame to frame.
struct ParticlePacing {
    SmokeRecord smoke;
    std::optional<RateMeter> meter;
    std::uint8_t freeze_bit = 2;  // the previous source's Freeze bit; 2 before the first
    double coast = 0.0;           // steps still to move after a Resume
    double carry = 0.0;           // the fraction of a birth left from the last frame
    std::uint64_t emitted_total = 0;
    std::uint32_t frame_counter = 0;  // 24 bits
    StreamlineRecord lines;
    std::uint64_t lines_update_counter = 0;  // raised by the streamlines' Update command
};

// The source as the smoke sees it: its key and time, the batch's grid and speed.
struct SmokeSource {
    std::uint64_t key = 0;
    std::uint64_t time = 0;
    std::array<std::uint32_t, 3> dims{};
    double cells_per_d = 0.0;
    double u = 0.0;  // lattice inflow speed
    bool symmetric = false;
};

struct SmokeStep {
    std::uint32_t count = 0;
    bool reset = false;
    std::uint64_t whole = 0;  // whole steps passed this frame
    double advance = 0.0;     // steps the smoke moves this frame
    double shown = 0.0;       // the time the smoke shows
    bool run_advance = false;
    bool flow2 = false;
    std::uint32_t births = 0;
    std::uint64_t emitted_before = 0;  // total births before this frame
    std::uint32_t frame_counter = 0;
    double travel = 0.0;  // cells from the nozzle to the outlet
    double budget = 0.0;  // P: particles the nozzle aims to keep
    bool run_cohort = false;
};

// One frame of the smoke view: pacing, reset, births; updates the pacing state.
SmokeStep pace_smoke(ParticlePacing& pacing, const SmokeSource& source, const Settings& settings,
                     double trail_spacing, const PacerSwitches& switches,
                     std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The "PACER particles" console line of a smoke frame.
std::string pacer_line(const SmokeStep& step, std::uint64_t time, double seconds, const RateMeter* meter);

// The refresh epoch of the streamlines: whole intervals of `lines_every_du` flow times with
// "interval" refresh, else the Update command's counter.
std::uint64_t streamline_epoch(const Settings& settings, std::uint64_t time, double u, double cells_per_d,
                               std::uint64_t update_counter);

struct StreamlineStep {
    LineCounts counts{};
    std::uint32_t count = 0;
    float width = 0.0f;  // ribbon width in pixels; 0 draws thin lines
    bool recompute = false;
};

// One frame of the streamline view: traced again only at a time past 0 when the key, epoch,
// line counts or nozzle changed.
StreamlineStep pace_streamlines(ParticlePacing& pacing, const SmokeSource& source, const Settings& settings);

// Trail points the smoke adds this frame and the time since the last point, from the shown
// time, the advance and the trail spacing.
struct TrailSamples {
    double added = 0.0;
    double phase = 0.0;
};
TrailSamples trail_samples(double shown, double advance, double spacing, bool smoke);

// The smoke's coast after Resume: the particles keep moving for a second, slowing to rest,
// instead of stopping dead when the view returns to the live run from the Freeze playback.
struct ParticleCoast {
    std::chrono::steady_clock::time_point start{};
    std::chrono::steady_clock::time_point last{};
    double speed = 0.0;  // steps a second at the start
};

// Most steps the coast may hold before the smoke takes them.
inline constexpr double kMostCoastSteps = 4000.0;

// One frame of the coast: adds speed × min(dt, 0.1) × (1 − elapsed)² steps to `accumulator`
// (none without the view renderer's accumulator) and keeps the coast; ends it once a second
// has passed or when `ended` says the view no longer shows the live smoke. True while it runs.
bool coast_particles(std::optional<ParticleCoast>& coast, double* accumulator, bool ended,
                     std::chrono::steady_clock::time_point now);

}  // namespace kestrum
