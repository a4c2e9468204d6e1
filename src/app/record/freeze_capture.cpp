/*
 * Moves the run's fields into the ring of the Freeze loop over several frames, without waiting. A
 * due step claims the slot at the cursor, reduces every level on the GPU and copies the results
 * into staging buffers, which a FreezeReadback holds together with the slot. Once the encoder is
 * submitted, the mapping is requested, and a later collect copies the words into the slot and
 * returns the buffers to their level. A slot therefore counts as recorded before its words arrive.
 * Storing can set alloc_failed, which blocks further captures and which freeze_memory_stop turns
 * into the message.
 */
#include "app/record/freeze_capture.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "app/record/freeze_clip_shader.hpp"
#include "app/record/freeze_loop.hpp"
#include "app/record/freeze_playback.hpp"
#include "app/record/recording_writer.hpp"
#include "app/shell/app_state.hpp"

namespace kestrum {
namespace {

bool capture_enabled(const AppState& app) { return app.recording != nullptr || app.freeze_recording; }

// Whether a level can give a staging buffer: an idle one, or fewer than the most it may have.
bool staging_available(const FreezeLevel& level) {
    // staging_count covers idle buffers and those in flight, so a level with three captures under
    // way refuses until one is collected.
    return !level.staging_pool.empty() || level.staging_count < kFreezeMostStaging;
}

// Does not check the limit itself: freeze_capture_due must have found every level able to give a
// buffer.
gpu::Buffer take_staging(const gpu::Device& device, FreezeLevel& level) {
    if (!level.staging_pool.empty()) {
        gpu::Buffer buffer = std::move(level.staging_pool.back());
        level.staging_pool.pop_back();
        return buffer;
    }
    ++level.staging_count;
    // Two 32-bit words per coarse cell, so 1000 cells need 8000 bytes; the minimum of 16 keeps the
    // buffer non-empty for a level without cells.
    return device.create_buffer({"Freeze staging", std::max<std::uint64_t>(8 * level.coarse_cells, 16),
                                 gpu::BufferUsage::MAP_READ | gpu::BufferUsage::COPY_DST});
}

void record_level(gpu::CommandEncoder& encoder, const FreezeLoop& loop, const FreezeLevel& level,
                  const gpu::BindGroup& group, const gpu::Buffer& staging) {
    auto pass = encoder.begin_compute_pass({"Freeze capture"});
    pass.set_pipeline(loop.record);
    pass.set_bind_group(0, group);
    pass.dispatch_workgroups(level.coarse_groups[0], level.coarse_groups[1]);
    pass.end();
    const std::uint64_t bytes = 8 * level.coarse_cells;
    // The kernel has written the fifth frame of the buffer, so with 1000 cells the copy starts at
    // byte 32000. It must follow the end of the pass, since copies cannot be encoded inside one.
    if (bytes > 0) encoder.copy_buffer_to_buffer(level.frames, kFreezeCaptureSlot * bytes, staging, 0, bytes);
}

// Copies the mapped words of a finished capture into its slot and gives the buffer back.
void store_level(FreezeLoop& loop, FreezeLevel& level, gpu::Buffer staging, std::uint64_t slot) {
    // Memory for a slot is reserved at its first use only; once the ring has wrapped, the old word
    // list is overwritten.
    if (!level.slots[slot] && !freeze_reserve_slot(level, slot)) loop.alloc_failed = true;
    if (level.slots[slot]) {
        auto& words = *level.slots[slot];
        if (auto mapped = staging.get_mapped_range()) {
            // The 16-byte minimum can make the staging buffer larger than the list: one coarse
            // cell has 4 mapped words but only 2 to store.
            const std::size_t count = std::min<std::size_t>(mapped->bytes().size() / 4, words.size());
            std::memcpy(words.data(), mapped->bytes().data(), count * 4);
        }
    }
    // Also done when the reservation failed. A buffer must be unmapped before a later capture can
    // copy into it.
    staging.unmap();
    level.staging_pool.push_back(std::move(staging));
}

}  // namespace

// Clearing alloc_failed lets captures start again after a memory stop. last_step stays, so steps
// are counted on from the last check.
void freeze_empty_loop(FreezeLoop& loop) {
    loop.count = 0;
    loop.cursor = 0;
    loop.since_capture = 0;
    std::ranges::fill(loop.slot_steps, -1);
    loop.gpu_slots = {-1, -1, -1, -1};
    loop.alloc_failed = false;
}

void freeze_apply_action(AppState& app) {
    if (!app.freeze_action) return;
    FreezeAction action = *app.freeze_action;
    // Cleared before it is carried out, so that one request acts once.
    app.freeze_action.reset();
    if (action == FreezeAction::Toggle) {
        if (app.freeze_recording) {
            app.freeze_recording = false;
            return;
        }
        // A loop with fewer than two frames cannot be played, so Toggle falls through to a new
        // recording.
        if (app.freeze && app.freeze->count >= 2) {
            freeze_start_playback(app);
            return;
        }
        action = FreezeAction::Record;
    }
    if (action == FreezeAction::Resume) {
        freeze_stop_playback(app);
        app.live_view = true;
        return;
    }
    // Playback stops before the loop it reads is emptied. Without a loop the flag is still set,
    // and captures begin once one exists.
    freeze_stop_playback(app);
    if (app.freeze) freeze_empty_loop(*app.freeze);
    app.freeze_recording = true;
    if (app.solver) app.live_view = true;
}

// At step 5 level 0 is on copy 1, while level 1 has made 10 steps of its own and is on copy 0.
std::uint32_t freeze_field_copy(std::uint64_t step, std::size_t level) {
    // (step × 2^level) mod 2: the coarse level alternates, finer levels end every coarse
    // step on their first copy.
    return level == 0 ? static_cast<std::uint32_t>(step & 1) : 0;
}

bool freeze_capture_due(FreezeLoop& loop, std::uint64_t step, bool playing, bool live_view) {
    const auto previous = loop.last_step;
    const bool eligible = !playing && live_view && !loop.alloc_failed && previous && step > *previous;
    // Updated even when no capture is possible, so that steps made during playback or away from
    // the live view are not counted later. A first check, or a step that did not advance, gives no
    // capture.
    loop.last_step = step;
    if (!eligible) return false;
    loop.since_capture += step - *previous;
    // Tested after the steps are counted: while buffers are busy the count keeps growing, and the
    // capture is late rather than lost.
    if (!std::ranges::all_of(loop.levels, staging_available)) return false;
    if (loop.since_capture < loop.interval) return false;
    // With interval 10, a count of 13 leaves 3. A count of 47 leaves 10 instead of 37, so a long
    // gap brings one early capture, not a burst.
    loop.since_capture = std::min(loop.since_capture - loop.interval, loop.interval);
    return true;
}

void freeze_capture_frame(AppState& app, const gpu::Device& device, const gpu::Queue& queue,
                          gpu::CommandEncoder& encoder, std::uint64_t step, const ModelViews& run) {
    if (!capture_enabled(app) || !app.freeze) return;
    FreezeLoop& loop = *app.freeze;
    if (!freeze_capture_due(loop, step, app.freeze_playing, app.live_view)) return;
    const std::uint64_t slot = loop.cursor;
    loop.slot_steps[slot] = static_cast<std::int64_t>(step);
    freeze_write_clip_uniforms(loop, queue, kFreezeCaptureSlot, {0, 0, 0, 0}, {0, 0, 0, 0});
    FreezeReadback readback;
    readback.slot = slot;
    for (std::size_t i = 0; i < loop.levels.size() && i < run.levels.size(); ++i) {
        FreezeLevel& level = loop.levels[i];
        const ModelLevelView& view = run.levels[i];
        // Built for each capture, because level 0 alternates between two field buffers and the
        // level's own group binds the display field instead.
        const auto group = freeze_clip_bind_group(device, loop.layout, level.uniform,
                                                  view.fields[freeze_field_copy(step, i)], level.frames,
                                                  level.blend_buffer, view.mask);
        readback.staging.push_back(take_staging(device, level));
        record_level(encoder, loop, level, group, readback.staging.back());
    }
    // In a full ring of 4 the cursor goes from 3 to 0 and the count stays 4, so the next capture
    // replaces the oldest frame.
    loop.cursor = (loop.cursor + 1) % loop.capacity;
    loop.count = std::min(loop.count + 1, loop.capacity);
    loop.readbacks.push_back(std::move(readback));
}

void freeze_request_readbacks(FreezeLoop& loop) {
    for (FreezeReadback& readback : loop.readbacks) {
        if (readback.map_requested) continue;
        readback.map_requested = true;
        // Set before the first map_async, so that no completion can meet an unset countdown.
        readback.countdown->store(static_cast<std::uint8_t>(readback.staging.size()));
        // Without buffers no completion would ever run, and the read-back would stay pending for
        // good.
        if (readback.staging.empty()) readback.state->store(kGroupReady);
        for (const gpu::Buffer& staging : readback.staging)
            staging.map_async(gpu::MapMode::Read, grouped_completion(readback.state, readback.countdown));
    }
}

std::vector<std::pair<std::uint64_t, std::int64_t>> freeze_collect_readbacks(AppState& app,
                                                                             const gpu::Device& device) {
    std::vector<std::pair<std::uint64_t, std::int64_t>> completed;
    if (!app.freeze) return completed;
    FreezeLoop& loop = *app.freeze;
    if (loop.readbacks.empty()) return completed;
    (void)device.poll(gpu::Maintain::poll());
    for (std::size_t i = 0; i < loop.readbacks.size();) {
        const std::uint8_t state = loop.readbacks[i].state->load();
        if (state == kGroupPending) {
            ++i;
            continue;
        }
        FreezeReadback readback = std::move(loop.readbacks[i]);
        // The last read-back takes the freed place and i stays, so it is examined next; the list
        // does not keep capture order.
        if (i + 1 != loop.readbacks.size()) loop.readbacks[i] = std::move(loop.readbacks.back());
        loop.readbacks.pop_back();
        for (std::size_t l = 0; l < readback.staging.size() && l < loop.levels.size(); ++l) {
            if (state == kGroupReady)
                store_level(loop, loop.levels[l], std::move(readback.staging[l]), readback.slot);
            else
                --loop.levels[l].staging_count;  // the buffer goes with the read-back
        }
        // Cuts the loop to end before this slot: when slot 7 cannot be reserved, a count of 9
        // becomes 7.
        if (loop.alloc_failed && loop.count > readback.slot) loop.count = readback.slot;
        // The GPU frames may hold earlier words of the slot just written, so none of them is kept
        // as current.
        loop.gpu_slots = {-1, -1, -1, -1};
        if (state == kGroupReady && freeze_slot_present(loop, readback.slot))
            completed.emplace_back(readback.slot, loop.slot_steps[readback.slot]);
    }
    return completed;
}

void freeze_memory_stop(AppState& app) {
    if (!app.freeze || !app.freeze->alloc_failed) return;
    // A disk recording gets no more frames either: it says so once, and its final notice
    // carries the error.
    const bool disk_recording = app.recording && !app.recording->memory_full;
    // Both marks are set below, so later calls return here and the message appears once.
    if (!app.freeze_recording && !disk_recording) return;
    app.freeze_recording = false;
    if (app.recording) app.recording->memory_full = true;
    set_scene_status(app, fmt::format("Playback memory full: the system could not reserve more RAM. Freeze recording "
                                      "stopped at {} frames (the shorter loop can still be played). Lower Playback "
                                      "memory in Settings.",
                                      app.freeze->count));
}

}  // namespace kestrum
