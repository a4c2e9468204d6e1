/*
 * Plays the frames kept in a ring as an endless loop, blending up to four of them at a time. The
 * clock turns redraw times into an advance; the step moves the position by it, converts the
 * position into weighted ring slots, falls back when a frame is not loaded, and weighs the uploads
 * still needed against a byte budget before anything is written or recorded. These stages share
 * the gpu_slots table, where -1 marks an empty slot, so a frame already on the GPU costs no
 * upload. Starting playback empties that table and zeroes the budget.
 */
#include "app/record/freeze_playback.hpp"

#include <algorithm>
#include <cmath>

#include "app/record/freeze_clip_shader.hpp"
#include "app/record/freeze_loop.hpp"
#include "app/shell/app_state.hpp"

namespace kestrum {
namespace {

constexpr double kLeastWeight = 0.0001;
constexpr double kMostPendingSteps = 4000.0;
constexpr double kLeastClockSeconds = 0.032;
constexpr double kMostClockSeconds = 0.1;

// The pair of greatest weight (the later one on equal weights), alone with weight 1.
std::vector<FreezePair> heaviest_alone(const std::vector<FreezePair>& pairs) {
    const FreezePair* best = nullptr;
    for (const auto& pair : pairs)
        if (!best || pair.second >= best->second) best = &pair;
    if (!best) return {};
    return {{best->first, 1.0}};
}

std::optional<std::size_t> gpu_slot_holding(const FreezeLoop& loop, std::uint64_t slot) {
    for (std::size_t g = 0; g < loop.gpu_slots.size(); ++g)
        if (loop.gpu_slots[g] == static_cast<std::int64_t>(slot)) return g;
    return std::nullopt;
}

// Pairs whose frame is neither on the GPU nor whole in memory give way to the heaviest pair
// that is, so a frame still loading is never shown half-present.
std::vector<FreezePair> available_pairs(const FreezeLoop& loop, std::vector<FreezePair> pairs) {
    std::vector<FreezePair> available;
    for (const auto& pair : pairs)
        if (gpu_slot_holding(loop, pair.first) || freeze_slot_present(loop, pair.first)) available.push_back(pair);
    // With a frame missing, the remaining weights would no longer add up to about 1, so the blend
    // gives way to a single frame instead of being drawn with a gap.
    if (available.size() == pairs.size()) return pairs;
    return heaviest_alone(available);
}

std::uint64_t uploads_needed(const FreezeLoop& loop, const std::vector<FreezePair>& pairs) {
    return static_cast<std::uint64_t>(
        std::ranges::count_if(pairs, [&](const FreezePair& pair) { return !gpu_slot_holding(loop, pair.first); }));
}

// The GPU slot to load a frame into: one no earlier pair of this step uses and whose frame
// no pair of this step wants; empty slots first, then the least recently used.
std::size_t gpu_slot_to_replace(const FreezeLoop& loop, const std::vector<FreezePair>& pairs,
                                const std::array<bool, 4>& used) {
    std::optional<std::size_t> best;
    std::uint64_t best_key = 0;
    for (std::size_t g = 0; g < loop.gpu_slots.size(); ++g) {
        if (used[g]) continue;
        const std::int64_t held = loop.gpu_slots[g];
        const bool wanted = held >= 0 && std::ranges::any_of(pairs, [&](const FreezePair& pair) {
                                return static_cast<std::int64_t>(pair.first) == held;
                            });
        // Replacing a frame that a later pair wants would force an upload that the budget check
        // did not count.
        if (wanted) continue;
        // Adding 1 keeps 0 for empty slots, so even a held slot with stamp 0 ranks behind an empty
        // one.
        const std::uint64_t key = held < 0 ? 0 : loop.gpu_stamps[g] + 1;
        if (!best || key < best_key) {
            best = g;
            best_key = key;
        }
    }
    return *best;  // at most four pairs, each using one slot: one is always free
}

void upload_frame(FreezeLoop& loop, const gpu::Queue& queue, std::size_t gpu_slot, std::uint64_t slot) {
    for (const FreezeLevel& level : loop.levels) {
        if (!level.slots[slot]) continue;  // the GPU slot keeps what it held for this level
        // Each GPU slot takes 8 bytes per coarse cell: with 1000 coarse cells, slot 2 begins at
        // offset 16000.
        queue.write_buffer(level.frames, gpu_slot * 8 * level.coarse_cells,
                           std::span<const std::uint32_t>(*level.slots[slot]));
    }
}

// Loads the pairs' frames into GPU slots and blends them into the display fields.
void draw_pairs(FreezeLoop& loop, const gpu::Queue& queue, gpu::CommandEncoder& encoder,
                const std::vector<FreezePair>& pairs) {
    // With fewer than four pairs the remaining entries stay at slot 0 with weight 0.
    std::array<bool, 4> used{};
    std::array<std::uint32_t, 4> slots{};
    std::array<float, 4> weights{};
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        const auto [slot, weight] = pairs[p];
        std::size_t g = 0;
        if (auto held = gpu_slot_holding(loop, slot)) {
            g = *held;
        } else {
            g = gpu_slot_to_replace(loop, pairs, used);
            loop.gpu_slots[g] = static_cast<std::int64_t>(slot);
            upload_frame(loop, queue, g, slot);
        }
        // Marked for frames already held as well as for new ones, so that a later pair cannot load
        // over a slot this blend reads.
        used[g] = true;
        // The counter rises before each use, so no two slots touched here share a stamp and the
        // greatest stamp is the latest use.
        loop.gpu_stamps[g] = ++loop.stamp_counter;
        slots[p] = static_cast<std::uint32_t>(g);
        weights[p] = static_cast<float>(weight);
    }
    freeze_write_clip_uniforms(loop, queue, 0, slots, weights);
    freeze_record_blend_passes(loop, encoder);
    loop.drawn = true;
}

}  // namespace

void freeze_record_blend_passes(const FreezeLoop& loop, gpu::CommandEncoder& encoder) {
    auto pass = encoder.begin_compute_pass({"Freeze playback"});
    for (const FreezeLevel& level : loop.levels) {
        pass.set_bind_group(0, level.bind_group);
        pass.set_pipeline(loop.blend);
        pass.dispatch_workgroups(level.coarse_groups[0], level.coarse_groups[1]);
        pass.set_pipeline(loop.upsample);
        pass.dispatch_workgroups(level.fine_groups[0], level.fine_groups[1]);
    }
    pass.end();
}

// Interpolation reads the frame after the position, which is why one frame is taken off the
// period. For 20 frames the overlap is 5 and the period 14; from 32 frames on the overlap stays at
// 8, so 100 frames give a period of 91.
FreezeSeam freeze_seam(std::uint64_t stored) {
    if (stored < 16) return {0, stored == 0 ? 0 : stored - 1};
    const std::uint64_t overlap = stored < 32 ? stored / 4 : 8;
    return {overlap, stored - 1 - overlap};
}

std::vector<FreezePair> freeze_playback_pairs(double position, std::uint64_t stored, std::uint64_t start,
                                              std::uint64_t capacity) {
    const auto k = static_cast<double>(freeze_seam(stored).overlap);
    const auto period = static_cast<double>(freeze_seam(stored).period);
    auto slot = [&](double offset) { return (start + static_cast<std::uint64_t>(offset)) % capacity; };
    std::vector<FreezePair> pairs;
    // This branch also takes every position when the overlap is 0, which keeps the division by k
    // below from meeting zero.
    if (position >= k) {
        const double fl = std::floor(position);
        const double r = position - fl;
        pairs = {{slot(fl), 1.0 - r}, {slot(fl + 1), r}};
    } else {
        // The end of the loop fades out while its beginning fades in. With 20 frames (k 5, period
        // 14), position 2.5 gives w 0.5 and a 16.5, so frames 16, 17, 2 and 3 weigh 0.25 each. At
        // position 0 only frame 14 shows, which is where the previous round ended.
        const double w = position / k;
        const double a = period + position;
        const double fa = std::floor(a);
        const double ra = a - fa;
        const double fb = std::floor(position);
        const double rb = position - fb;
        pairs = {{slot(fa), (1.0 - w) * (1.0 - ra)},
                 {slot(fa + 1), (1.0 - w) * ra},
                 {slot(fb), w * (1.0 - rb)},
                 {slot(fb + 1), w * rb}};
    }
    // At a whole position such as 7.0 the neighbour's weight is 0; dropping it saves the upload of
    // a frame that would add nothing.
    std::erase_if(pairs, [](const FreezePair& pair) { return !(pair.second > kLeastWeight); });
    return pairs;
}

void freeze_playback_step(FreezeLoop& loop, const gpu::Queue& queue, gpu::CommandEncoder& encoder, double advance,
                          double dt) {
    loop.pending_steps = std::min(loop.pending_steps + advance, kMostPendingSteps);
    const std::uint64_t n = loop.count;
    // Until two frames exist the period would be 0, so the position stays put; the pending steps
    // keep collecting up to their cap and count at the first step that gets past here.
    if (n < 2) return;
    const FreezeSeam seam = freeze_seam(n);
    const std::uint64_t start = freeze_start_slot(loop);
    const double steps_per_frame = freeze_steps_per_frame(loop);
    // The remainder carries over the seam: with period 14, position 13.5 advanced by one frame
    // becomes 0.5.
    loop.position = std::fmod(loop.position + advance / steps_per_frame, static_cast<double>(seam.period));

    auto pairs = available_pairs(loop, freeze_playback_pairs(loop.position, n, start, loop.capacity));
    const auto frame_bytes = static_cast<double>(loop.frame_bytes);
    // Unused credit is capped at two frames, so a blend that needs three or four uploads at once
    // always falls back to its heaviest frame.
    loop.upload_budget = std::min(loop.upload_budget + dt * kFreezeUploadBytesPerSecond, 2.0 * frame_bytes);
    if (!pairs.empty()) {
        auto cost = [&] { return static_cast<double>(uploads_needed(loop, pairs)) * frame_bytes; };
        if (cost() > loop.upload_budget) pairs = heaviest_alone(pairs);
        if (cost() <= loop.upload_budget) {
            // The cost has to be taken before drawing, because draw_pairs marks the frames as held
            // and the same count would then be 0. If even one frame is too dear, nothing is
            // recorded and the credit grows for a later step.
            loop.upload_budget -= cost();
            draw_pairs(loop, queue, encoder, pairs);
        }
    }
    // Steps count as played even when this step drew nothing.
    loop.played_steps += loop.pending_steps;
    loop.pending_steps = 0.0;
}

void freeze_start_playback(AppState& app) {
    if (app.freeze) {
        FreezeLoop& loop = *app.freeze;
        loop.drawn = false;
        loop.position = 0.0;
        loop.upload_budget = 0.0;
        loop.pending_steps = 0.0;
        loop.gpu_slots = {-1, -1, -1, -1};
    }
    app.freeze_playing = true;
    // Without a previous instant the next clock call uses dt 0, so the time spent stopped is not
    // played back.
    app.playback_instant.reset();
}

void freeze_stop_playback(AppState& app) { app.freeze_playing = false; }

bool freeze_playback_clock(AppState& app, const gpu::Queue& queue, gpu::CommandEncoder& encoder,
                           std::chrono::steady_clock::time_point now) {
    if (!app.freeze_playing || !app.freeze) return false;
    double dt = 0.0;
    if (app.playback_instant) {
        const double elapsed = std::chrono::duration<double>(now - *app.playback_instant).count();
        // The instant is left alone here, so short redraw gaps add up: at 16.7 ms per redraw,
        // every second redraw steps.
        if (elapsed < kLeastClockSeconds) return false;
        // After a stall of 2 s playback moves on by 0.1 s only, instead of jumping.
        dt = std::min(elapsed, kMostClockSeconds);
    }
    app.playback_instant = now;
    // The speed setting is a power of ten: 2 means 100 run steps per second, so a dt of 0.05
    // advances 5 steps.
    const double advance = std::pow(10.0, app.settings.play_speed) * dt;
    freeze_playback_step(*app.freeze, queue, encoder, advance, dt);
    return true;
}

}  // namespace kestrum
