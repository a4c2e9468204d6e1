/*
 * Turns the solver's step count into per-frame smoke motion, births and trail data, and decides
 * when streamlines need tracing. State passes from frame to frame in a ParticlePacing object:
 * pace_smoke compares the source with the last smoke record, derives an advance from the meter or
 * from raw time differences, adds coast steps, and only then computes births from the final
 * advance. pace_streamlines keeps its own record in the same object and replaces it when it asks
 * for a new trace. The remaining functions derive sizes, epochs and samples from their arguments,
 * except coast_particles, which updates the coast it is given.
 */
#include "app/view/particle_pacing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace kestrum {

namespace {

// The most births the nozzle aims for and the least.
constexpr double kBudgetRange = 7936.0;
constexpr double kBudgetFloor = 256.0;
constexpr std::uint32_t kCohortBirths = 32;
constexpr std::uint32_t kFrameCounterMask = (1u << 24) - 1u;

// Rounds before clamping, and clamps before the cast so that the double fits the unsigned type.
// NaN and both infinities give `lo`, even +infinity.
std::uint32_t nearest_clamped(double x, double lo, double hi) {
    if (!std::isfinite(x)) return static_cast<std::uint32_t>(lo);
    return static_cast<std::uint32_t>(std::clamp(std::round(x), lo, hi));
}

void restart_meter(std::optional<RateMeter>& meter, std::uint64_t key, std::uint64_t time,
                   std::chrono::steady_clock::time_point now) {
    meter.reset();
    rate_meter_update(meter, key, time, now);
}

// Cells from the nozzle to the outlet, at least a twentieth of a reference length.
double nozzle_travel(const SmokeSource& source, const std::array<double, 5>& nozzle, double cells_per_d) {
    const double nx = source.dims[0];
    // Nozzle positions 0 … 1 map to cell centres, 0.5 … nx − 0.5. With nx = 101 and position 0.5
    // the nozzle sits at 50.5 and the travel is 50.5 cells. The lower bound keeps the divisor of
    // the birth rate well above zero.
    return std::max(nx - ((nx - 1.0) * std::clamp(nozzle[0], 0.0, 1.0) + 0.5), 0.05 * cells_per_d);
}

// The nozzle's opening in units of 1.5 D squared, at least 1.
double nozzle_area(const SmokeSource& source, const std::array<double, 5>& nozzle, double cells_per_d) {
    const double ny = source.dims[1];
    // A symmetric grid holds half the width, so its z count is doubled before the opening is
    // measured.
    const double nz = source.symmetric ? 2.0 * source.dims[2] : source.dims[2];
    const double width = nozzle[3] * (nz - 1.0) / cells_per_d;
    const double height = nozzle[4] * (ny - 1.0) / cells_per_d;
    return std::max(width * height / 2.25, 1.0);
}

void emit_smoke(ParticlePacing& pacing, SmokeStep& step, const SmokeSource& source, const Settings& settings) {
    const double cells_per_d = std::max(source.cells_per_d, 1.0);
    const double u = std::max(source.u, 1e-9);
    step.travel = nozzle_travel(source, settings.particle_nozzle, cells_per_d);
    step.budget = std::clamp(settings.smoke_count, 0.0, 1.0) * kBudgetRange + kBudgetFloor;
    if (step.reset) {
        pacing.carry = 0.0;
        pacing.emitted_total = 0;
    }
    step.emitted_before = pacing.emitted_total;
    // Checked before the flow kind, so neither kind gives births on a reset frame or without
    // motion.
    if (step.reset || step.advance <= 0.0) {
        step.births = 0;
    } else if (step.flow2) {
        // This kind releases a fixed cohort when at least one whole step passed; the fractional
        // carry is not used.
        step.births = step.whole != 0 ? kCohortBirths : 0;
    } else {
        const double area = nozzle_area(source, settings.particle_nozzle, cells_per_d);
        const double rate = std::min(step.budget * area, double(kSmokeParticles));
        // The share of the travel covered this frame times the particles wanted along it. Advance
        // 2, u 0.1, rate 4096 and travel 400 give 2.048: 2 births, and 0.048 is carried on.
        const double e = step.advance * u * rate / step.travel + pacing.carry;
        const double births = std::floor(e);
        step.births = static_cast<std::uint32_t>(std::min(births, double(kSmokeParticles)));
        // Subtracts the uncapped floor, so the carry stays below 1 and births above the particle
        // count are dropped instead of piling up.
        pacing.carry = e - births;
    }
    pacing.emitted_total += step.births;
    pacing.frame_counter = (pacing.frame_counter + 1) & kFrameCounterMask;
    step.frame_counter = pacing.frame_counter;
    step.run_cohort = step.flow2 && step.births != 0;
}

}  // namespace

SmokeTrails smoke_trails(const Settings& settings, float extent16) {
    SmokeTrails trails;
    // Trails longer than 128 are stretched, not given more points: length 300 gives g = 2.34375,
    // so 128 points 4.6875 steps apart; length 64 gives 64 points 2 steps apart.
    const double g = std::max(settings.ptrail_len / 128.0, 1.0);
    trails.points = settings.particle_thickness > 0.0 ? nearest_clamped(settings.ptrail_len / g, 0.0, 128.0) : 0;
    trails.on = trails.points >= 3;
    trails.spacing = 2.0 * g;
    const double thickness = std::clamp(settings.particle_thickness, 0.0, 1.0);
    trails.width = static_cast<float>(std::max(0.0, thickness * extent16));
    return trails;
}

LineCounts line_counts(const Settings& settings) {
    return {nearest_clamped(settings.lines_count, 1.0, 20.0), nearest_clamped(settings.lines_count_y, 1.0, 20.0)};
}

std::uint32_t streamline_slots(LineCounts counts) {
    // Rounds up to whole groups: 5 × 5 lines take 64 slots, 20 × 20 take 448.
    return (counts.x * counts.y + kParticleGroup - 1) / kParticleGroup * kParticleGroup;
}

SmokeStep pace_smoke(ParticlePacing& pacing, const SmokeSource& source, const Settings& settings,
                     double trail_spacing, const PacerSwitches& switches, std::chrono::steady_clock::time_point now) {
    SmokeStep step;
    step.count = kSmokeParticles;
    step.flow2 = settings.particle_flow == "early";
    const std::uint64_t t = source.time;
    // The Freeze bit is left out of the key, so switching the playback on or off does not by
    // itself count as a new source and clear the smoke.
    const std::uint64_t key = source.key & ~kFreezeSourceBit;
    SmokeRecord& record = pacing.smoke;
    const bool raw_steps = switches.no_pacer || switches.video_on_simulation_time;

    step.reset = !record.initialised || record.key != key || record.count != step.count;
    if (step.reset) {
        restart_meter(pacing.meter, key, t, now);
    } else if (raw_steps) {
        // A time that went backwards gives 0 instead of a negative advance.
        const double passed = std::max(double(t) - double(record.last_time), 0.0);
        step.whole = static_cast<std::uint64_t>(std::min(passed, kMaxSmokeAdvance));
        step.advance = double(step.whole);
    } else {
        const PacedAdvance paced = rate_meter_update(pacing.meter, key, t, now);
        step.whole = std::min<std::uint64_t>(paced.whole, std::uint64_t(kMaxSmokeAdvance));
        step.advance = switches.whole ? double(step.whole) : std::min(paced.advance, kMaxSmokeAdvance);
    }

    step.shown = double(t);
    if (!raw_steps && pacing.meter) {
        const double position = pacing.meter->position;
        // The shown time trails the solver with the meter's position but never passes the real
        // time.
        step.shown = std::min(double(t), switches.whole ? std::floor(position) : position);
    }

    // Into or out of the Freeze playback: the smoke starts from the new time without a jump.
    const std::uint8_t freeze_bit = (source.key & kFreezeSourceBit) != 0 ? 1 : 0;
    // The stored bit starts at 2, so the first frame also enters here. This must come before the
    // coast below, whose steps would otherwise be zeroed.
    if (freeze_bit != pacing.freeze_bit) {
        restart_meter(pacing.meter, key, t, now);
        step.advance = 0.0;
        step.whole = 0;
        step.shown = double(t);
        pacing.freeze_bit = freeze_bit;
    }

    if (step.reset) {
        pacing.coast = 0.0;
    } else if (pacing.coast >= 1.0) {
        // Only whole steps are taken: a coast of 2.6 moves the smoke 2 steps and leaves 0.6 for
        // later frames.
        const double w = std::floor(pacing.coast);
        pacing.coast -= w;
        step.advance = std::min(step.advance + w, kMaxSmokeAdvance);
        step.whole = static_cast<std::uint64_t>(std::min(double(step.whole) + w, kMaxSmokeAdvance));
    }

    // A reset frame runs the pass too: it is the pass that clears the particles of the old run.
    step.run_advance = step.count != 0 && (step.reset || trail_spacing != record.trail_spacing || step.advance > 0.0);
    // Replaced only after the comparisons above, which need the previous key, time and trail
    // spacing.
    record = SmokeRecord{true, key, t, settings.particle_nozzle, step.count, trail_spacing};

    emit_smoke(pacing, step, source, settings);
    return step;
}

std::string pacer_line(const SmokeStep& step, std::uint64_t time, double seconds, const RateMeter* meter) {
    return fmt::format("PACER particles real {} shown {} delta {} t {:.3f} rate {:.2f} block {:.1f}\n", time, step.shown,
                       step.advance, seconds, meter ? meter->rate : 0.0, meter ? meter->batch : 32.0);
}

std::uint64_t streamline_epoch(const Settings& settings, std::uint64_t time, double u, double cells_per_d,
                               std::uint64_t update_counter) {
    if (settings.lines_refresh != "interval") return update_counter;
    // Time 5000 at u 0.05 with 25 cells per D is 10 flow times; an interval of 2.5 gives epoch 4.
    // A zero cell count gives a non-finite value, which becomes epoch 0.
    const double epoch = std::floor(double(time) * u / cells_per_d / std::max(settings.lines_every_du, 0.1));
    return std::isfinite(epoch) && epoch > 0.0 ? static_cast<std::uint64_t>(epoch) : 0;
}

StreamlineStep pace_streamlines(ParticlePacing& pacing, const SmokeSource& source, const Settings& settings) {
    StreamlineStep step;
    step.counts = line_counts(settings);
    step.count = streamline_slots(step.counts);
    step.width = settings.lines_width > 1.0 ? static_cast<float>(std::min(settings.lines_width, 4.0)) : 0.0f;
    const std::uint64_t epoch =
        streamline_epoch(settings, source.time, source.u, source.cells_per_d, pacing.lines_update_counter);
    const StreamlineRecord& record = pacing.lines;
    // The full key is compared here, Freeze bit included, so unlike the smoke the streamlines are
    // traced again when the playback starts or ends.
    const bool same = record.valid && record.key == source.key && record.epoch == epoch &&
                      record.counts == step.counts && record.nozzle == settings.particle_nozzle;
    step.recompute = source.time != 0 && !same;
    if (step.recompute) pacing.lines = StreamlineRecord{true, source.key, epoch, step.counts, settings.particle_nozzle};
    return step;
}

TrailSamples trail_samples(double shown, double advance, double spacing, bool smoke) {
    TrailSamples samples;
    if (!(spacing > 0.0)) return samples;
    // Counts the multiples of the spacing passed this frame: shown 9, advance 4 and spacing 2 give
    // 4 − 2 = 2 new points, and a phase of 1.
    if (smoke && advance > 0.0) samples.added = std::floor(shown / spacing) - std::floor((shown - advance) / spacing);
    samples.phase = shown - std::floor(shown / spacing) * spacing;
    return samples;
}

bool coast_particles(std::optional<ParticleCoast>& coast, double* accumulator, bool ended,
                     std::chrono::steady_clock::time_point now) {
    if (!coast) return false;
    const double elapsed = std::chrono::duration<double>(now - coast->start).count();
    if (ended || elapsed >= 1.0) {
        coast.reset();
        return false;
    }
    const double dt = std::chrono::duration<double>(now - coast->last).count();
    // Updated even without an accumulator, so that time is not added in a later frame.
    coast->last = now;
    if (accumulator) {
        const double fading = 1.0 - elapsed;
        // Speed 600, dt 0.02 and elapsed 0.5 add 3 steps. With short frames the whole coast comes
        // to about a third of the speed, here 200 steps; the cap on dt limits the jump after a
        // stalled frame.
        const double a = coast->speed * std::min(dt, 0.1) * fading * fading;
        if (std::isfinite(a) && a > 0.0) *accumulator = std::min(*accumulator + a, kMostCoastSteps);
    }
    return true;
}

}  // namespace kestrum
