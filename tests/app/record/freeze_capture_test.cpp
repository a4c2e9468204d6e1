// Freeze requests and the capture schedule without a GPU.
#include "app/record/freeze_capture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/record/freeze_action.hpp"
#include "app/record/freeze_loop.hpp"
#include "app/shell/app_state.hpp"

namespace kestrum {
namespace {

// Checks, without a GPU, how command bytes become freeze requests, how a request changes the
// application state, and when a frame of the run is due for capture. The request cases put one
// action into an AppState, apply it once and compare the flags and the loop left behind. The
// schedule cases feed step numbers to one loop in sequence; the loop carries its last step and the
// steps since the last capture from call to call, so the order of the calls is part of each
// expected result.
TEST(FreezeAction, CommandBytes) {
    EXPECT_EQ(freeze_action_of_command(0), FreezeAction::Toggle);
    EXPECT_EQ(freeze_action_of_command(1), FreezeAction::Resume);
    for (int command : {2, 100, 254}) EXPECT_EQ(freeze_action_of_command(static_cast<std::uint8_t>(command)), FreezeAction::Record);
    EXPECT_EQ(freeze_action_of_command(255), std::nullopt);
}

// A loop of one level of one coarse cell with `count` frames in memory.
std::shared_ptr<FreezeLoop> loop_with(std::uint64_t count) {
    auto loop = std::make_shared<FreezeLoop>();
    loop->capacity = 8;
    loop->interval = 40;
    // A step of -1 marks a slot that holds no capture; Record must bring every entry back to it.
    loop->slot_steps.assign(8, -1);
    FreezeLevel level;
    level.coarse_cells = 1;
    level.slots.assign(8, std::nullopt);
    for (std::uint64_t s = 0; s < count; ++s) {
        // A packed cell takes two 32-bit words, so a frame of one coarse cell is two words long.
        level.slots[s] = std::vector<std::uint32_t>{1, 2};
        // Steps lie one interval apart: two frames give steps 40 and 80 in slots 0 and 1. The
        // count must not exceed 8, the length of both slot lists.
        loop->slot_steps[s] = static_cast<std::int64_t>(40 * (s + 1));
    }
    loop->levels.push_back(std::move(level));
    loop->count = count;
    loop->cursor = count;
    return loop;
}

TEST(FreezeAction, RequestsPlayStopAndRecord) {
    struct Case {
        const char* name;
        FreezeAction action;
        bool recording;
        bool playing;
        std::optional<std::uint64_t> frames;  // none: no loop
        bool want_recording;
        bool want_playing;
        std::optional<std::uint64_t> want_count;
    };
    const Case cases[] = {
        {"toggle while recording stops it", FreezeAction::Toggle, true, false, 5, false, false, 5},
        {"toggle with two frames plays", FreezeAction::Toggle, false, false, 2, false, true, 2},
        {"toggle with one frame records again", FreezeAction::Toggle, false, false, 1, true, false, 0},
        {"toggle without a loop records", FreezeAction::Toggle, false, false, std::nullopt, true, false, std::nullopt},
        {"resume returns to the live view", FreezeAction::Resume, false, true, 5, false, false, 5},
        {"record empties the loop", FreezeAction::Record, false, true, 5, true, false, 0},
    };
    for (const Case& c : cases) {
        AppState app;
        // Starts off so that the case in which Resume switches it on can be told from the others.
        app.live_view = false;
        app.freeze_recording = c.recording;
        app.freeze_playing = c.playing;
        if (c.frames) app.freeze = loop_with(*c.frames);
        if (app.freeze) {
            // Leftovers of an earlier playback and recording. None equals its reset value, so a
            // field that a start or an emptying forgets to clear shows up below.
            app.freeze->gpu_slots = {0, 1, 2, 3};
            app.freeze->position = 3.5;
            app.freeze->upload_budget = 99.0;
            app.freeze->pending_steps = 7.0;
            app.freeze->since_capture = 12;
            app.freeze->alloc_failed = true;
        }
        app.playback_instant = std::chrono::steady_clock::now();
        app.freeze_action = c.action;
        freeze_apply_action(app);
        // The request is used up, so applying again on the next frame does not repeat it.
        EXPECT_FALSE(app.freeze_action) << c.name;
        EXPECT_EQ(app.freeze_recording, c.want_recording) << c.name;
        EXPECT_EQ(app.freeze_playing, c.want_playing) << c.name;
        // The case without a loop has no expected count, which also keeps the null pointer from
        // being dereferenced.
        if (c.want_count) {
            EXPECT_EQ(app.freeze->count, *c.want_count) << c.name;
        }
        // No solver: only Resume shows the live run again.
        EXPECT_EQ(app.live_view, c.action == FreezeAction::Resume) << c.name;
        if (c.want_playing) {
            const FreezeLoop& loop = *app.freeze;
            EXPECT_FALSE(loop.drawn);
            EXPECT_EQ(loop.position, 0.0);
            EXPECT_EQ(loop.upload_budget, 0.0);
            EXPECT_EQ(loop.pending_steps, 0.0);
            // With -1 in each entry, playback takes no frame as already uploaded and cannot show
            // leftovers.
            EXPECT_EQ(loop.gpu_slots, (std::array<std::int64_t, 4>{-1, -1, -1, -1}));
            EXPECT_FALSE(app.playback_instant);
        }
        // An empty optional does not equal 0, so the case without a loop skips this block too.
        if (c.want_count == 0u) {
            const FreezeLoop& loop = *app.freeze;
            EXPECT_EQ(loop.cursor, 0u) << c.name;
            EXPECT_EQ(loop.since_capture, 0u) << c.name;
            EXPECT_FALSE(loop.alloc_failed) << c.name;
            EXPECT_EQ(loop.slot_steps, std::vector<std::int64_t>(8, -1)) << c.name;
            EXPECT_EQ(loop.gpu_slots, (std::array<std::int64_t, 4>{-1, -1, -1, -1})) << c.name;
            // The word lists stay for the captures to overwrite.
            for (std::uint64_t s = 0; s < *c.frames; ++s) EXPECT_TRUE(loop.levels[0].slots[s].has_value()) << c.name;
        }
    }
}

// Steps at which a loop of this interval captures over a run of frames at `steps`.
struct Schedule {
    std::vector<std::uint64_t> captures;
    std::vector<std::uint64_t> carried;  // since_capture after each capture
};
// Reads since_capture only after a due capture, when the interval has already been taken off, so
// carried holds the excess that counts towards the next one.
Schedule schedule(FreezeLoop& loop, const std::vector<std::uint64_t>& steps) {
    Schedule s;
    for (std::uint64_t step : steps)
        if (freeze_capture_due(loop, step, false, true)) {
            s.captures.push_back(step);
            s.carried.push_back(loop.since_capture);
        }
    return s;
}

TEST(FreezeCaptureSchedule, CarriesTheExcessOfAtMostOneInterval) {
    auto loop = loop_with(0);
    loop->interval = 40;
    const Schedule batches = schedule(*loop, {0, 32, 64, 96, 128, 160, 192, 224});
    // Step 64 has 64 steps behind it: 64 − 40 leaves 24. Then 24 + 32 = 56 leaves 16, 48 leaves 8
    // and 40 leaves 0, so step 192 has only 32 and must wait for 224.
    EXPECT_EQ(batches.captures, (std::vector<std::uint64_t>{64, 96, 128, 160, 224}));
    EXPECT_EQ(batches.carried, (std::vector<std::uint64_t>{24, 16, 8, 0, 24}));

    auto jump = loop_with(0);
    jump->interval = 40;
    const Schedule jumped = schedule(*jump, {0, 1000});
    EXPECT_EQ(jumped.captures, (std::vector<std::uint64_t>{1000}));
    // 1000 − 40 would leave 960, enough for a capture on each of many following frames; the cap
    // keeps 40.
    EXPECT_EQ(jumped.carried, (std::vector<std::uint64_t>{40}));
    EXPECT_TRUE(freeze_capture_due(*jump, 1001, false, true));  // the carried interval captures at once

    auto every10 = loop_with(0);
    every10->interval = 10;
    std::vector<std::uint64_t> steps;
    for (std::uint64_t frame = 0; frame <= 10; ++frame) steps.push_back(4 * frame);  // frame 0 only records
    EXPECT_EQ(schedule(*every10, steps).captures, (std::vector<std::uint64_t>{12, 20, 32, 40}));
}

// With an interval of 1 a single counted step would already be due, so each refusal here means
// that the step was not counted.
TEST(FreezeCaptureSchedule, OnlyAdvancingLiveUnfrozenStepsCount) {
    auto loop = loop_with(0);
    loop->interval = 1;
    EXPECT_FALSE(freeze_capture_due(*loop, 500, false, true));  // the first check only records its step
    EXPECT_EQ(loop->last_step, 500u);
    EXPECT_FALSE(freeze_capture_due(*loop, 500, false, true));
    // A run set back to an earlier step moves last_step with it but adds nothing.
    EXPECT_FALSE(freeze_capture_due(*loop, 400, false, true));
    EXPECT_EQ(loop->last_step, 400u);
    EXPECT_EQ(loop->since_capture, 0u);
    EXPECT_FALSE(freeze_capture_due(*loop, 410, true, true));   // playing
    EXPECT_FALSE(freeze_capture_due(*loop, 420, false, false));  // not live
    loop->alloc_failed = true;
    EXPECT_FALSE(freeze_capture_due(*loop, 430, false, true));
    EXPECT_EQ(loop->since_capture, 0u);
    // last_step keeps following while captures are refused, so step 431 adds one step and not the
    // whole pause.
    EXPECT_EQ(loop->last_step, 430u);
    loop->alloc_failed = false;
    EXPECT_TRUE(freeze_capture_due(*loop, 431, false, true));
}

TEST(FreezeCaptureSchedule, ThreeStagingBuffersInFlightSkipCapturesButKeepTheSteps) {
    auto loop = loop_with(0);
    loop->interval = 10;
    loop->levels[0].staging_count = 3;
    EXPECT_FALSE(freeze_capture_due(*loop, 0, false, true));
    // A capture is due after 25 steps, but all three buffers are out and the pool is empty. The
    // steps stay uncapped, since the cap applies only when a capture is made.
    EXPECT_FALSE(freeze_capture_due(*loop, 25, false, true));
    EXPECT_EQ(loop->since_capture, 25u);
    loop->levels[0].staging_pool.emplace_back();  // one comes back
    EXPECT_TRUE(freeze_capture_due(*loop, 26, false, true));
    EXPECT_EQ(loop->since_capture, 10u);  // 26 − 10, carried at most one interval
}

// Level 0 alternates between its two copies with the parity of the step, while finer levels use
// copy 0: step 7 gives copy 1 at level 0 and copy 0 at levels 1 and 3.
TEST(FreezeCapture, FieldCopyOfEachLevel) {
    for (std::uint64_t step : {0u, 1u, 2u, 7u}) {
        EXPECT_EQ(freeze_field_copy(step, 0), step % 2) << step;
        EXPECT_EQ(freeze_field_copy(step, 1), 0u) << step;
        EXPECT_EQ(freeze_field_copy(step, 3), 0u) << step;
    }
}

}  // namespace
}  // namespace kestrum
