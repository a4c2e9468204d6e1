// Freeze capture, read-back and playback on the test device: the frame's operations in their
// order with a real submission between capture and read-back, over synthetic levels whose
// fields the test changes with the step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/record/freeze_capture.hpp"
#include "app/record/freeze_loop.hpp"
#include "app/record/freeze_playback.hpp"
#include "app/shell/app_state.hpp"
#include "freeze_fixture.hpp"

namespace kestrum::test {
namespace {

using Completed = std::vector<std::pair<std::uint64_t, std::int64_t>>;

class FreezeCaptureTest : public FreezeGpuSuite<FreezeCaptureTest> {
protected:
    // One frame of the redraw: the request, the read-backs, the memory stop, the capture,
    // the submission and the read-back requests.
    Completed frame(AppState& app, const ModelViews& run, std::uint64_t step) {
        freeze_apply_action(app);
        Completed completed = freeze_collect_readbacks(app, gpu().device);
        freeze_memory_stop(app);
        auto encoder = gpu().device.create_command_encoder();
        freeze_capture_frame(app, gpu().device, gpu().queue, encoder, step, run);
        gpu().queue.submit(encoder.finish());
        if (app.freeze) freeze_request_readbacks(*app.freeze);
        return completed;
    }
    // Lets every submitted copy and mapping finish, as a later frame would find them.
    void settle() { ASSERT_TRUE(gpu().device.poll(gpu::Maintain::wait()).has_value()); }

    AppState recording_app(FreezeLoop loop) {
        AppState app;
        app.freeze = std::make_shared<FreezeLoop>(std::move(loop));
        app.freeze_recording = true;
        return app;
    }
};

TEST_F(FreezeCaptureTest, CapturesTheCurrentFieldCopyOfEveryLevel) {
    const CellField first = [](auto i, auto j, auto k) { return varied(i, j, k); };
    const CellField second = [](auto i, auto j, auto k) { return varied(i, j, k, 0.3f); };
    const LevelSpec coarse = spec_of({4, 3, 2}, first);
    const LevelSpec fine = spec_of({3, 2, 2}, first);
    const ModelViews run = views_of({make_level(gpu().device, gpu().queue, coarse, second),
                                     make_level(gpu().device, gpu().queue, fine, second)});
    AppState app = recording_app(build_loop(gpu(), run, "1", 1.0, 1.0));
    EXPECT_TRUE(frame(app, run, 0).empty());  // only records the step
    EXPECT_TRUE(frame(app, run, 1).empty());  // captures step 1 into slot 0
    settle();
    EXPECT_EQ(frame(app, run, 2), (Completed{{0, 1}}));  // captures step 2 into slot 1
    settle();
    EXPECT_EQ(frame(app, run, 2), (Completed{{1, 2}}));
    const FreezeLoop& loop = *app.freeze;
    EXPECT_EQ(loop.count, 2u);
    EXPECT_EQ(loop.cursor, 2u);
    EXPECT_TRUE(loop.readbacks.empty());
    EXPECT_EQ(*loop.levels[0].slots[0], field_words(coarse.dims, second));  // odd step: copy 1
    EXPECT_EQ(*loop.levels[1].slots[0], field_words(fine.dims, first));     // finer levels: copy 0
    EXPECT_EQ(*loop.levels[0].slots[1], field_words(coarse.dims, first));
    EXPECT_EQ(*loop.levels[1].slots[1], field_words(fine.dims, first));
    for (const FreezeLevel& level : loop.levels) {
        EXPECT_EQ(level.staging_count, 1u);  // the one buffer came back and was reused
        EXPECT_EQ(level.staging_pool.size(), 1u);
        EXPECT_EQ(level.staging_pool[0].label(), "Freeze staging");
    }
}

TEST_F(FreezeCaptureTest, AFailedReservationStopsRecordingAtItsSlot) {
    const ModelViews run = views_of({make_level(
        gpu().device, gpu().queue, spec_of({2, 2, 2}, [](auto i, auto j, auto k) { return varied(i, j, k); }))});
    AppState app = recording_app(build_loop(gpu(), run, "1", 1.0, 1.0));
    FreezeLoop& loop = *app.freeze;
    loop.count = 57;
    loop.cursor = 57;
    loop.last_step = 100;
    // Captures 57, 58 and 59 are all in flight before any read-back is collected.
    for (std::uint64_t step : {101u, 102u, 103u}) {
        auto encoder = gpu().device.create_command_encoder();
        freeze_capture_frame(app, gpu().device, gpu().queue, encoder, step, run);
        gpu().queue.submit(encoder.finish());
        freeze_request_readbacks(loop);
    }
    ASSERT_EQ(loop.count, 60u);
    ASSERT_EQ(loop.readbacks.size(), 3u);
    settle();
    freeze_fail_next_slot_reservation();
    const Completed completed = freeze_collect_readbacks(app, gpu().device);
    // The last read-back takes the place of each one collected: 57, then 59, then 58.
    EXPECT_EQ(completed, (Completed{{59, 103}, {58, 102}}));
    EXPECT_EQ(loop.count, 57u);
    EXPECT_TRUE(loop.alloc_failed);
    EXPECT_FALSE(loop.levels[0].slots[57].has_value());
    EXPECT_EQ(loop.levels[0].staging_pool.size(), 3u);  // the buffer of the failed slot came back too
    freeze_memory_stop(app);
    EXPECT_FALSE(app.freeze_recording);
    EXPECT_EQ(app.scene_status,
              "Playback memory full: the system could not reserve more RAM. Freeze recording stopped at 57 frames "
              "(the shorter loop can still be played). Lower Playback memory in Settings.");
    // No capture until Record, even with recording switched on again.
    app.freeze_recording = true;
    auto encoder = gpu().device.create_command_encoder();
    freeze_capture_frame(app, gpu().device, gpu().queue, encoder, 200, run);
    gpu().queue.submit(encoder.finish());
    EXPECT_TRUE(loop.readbacks.empty());
    EXPECT_EQ(loop.cursor, 60u);
    app.freeze_action = FreezeAction::Record;
    frame(app, run, 300);
    EXPECT_FALSE(loop.alloc_failed);
    EXPECT_EQ(loop.count, 1u);  // the request emptied the loop, the same frame captured
}

TEST_F(FreezeCaptureTest, AFailedMappingDropsTheCapturesStagingBuffers) {
    const CellField field = [](auto i, auto j, auto k) { return varied(i, j, k); };
    const ModelViews run = views_of({make_level(gpu().device, gpu().queue, spec_of({2, 2, 2}, field)),
                                     make_level(gpu().device, gpu().queue, spec_of({2, 2, 1}, field))});
    AppState app = recording_app(build_loop(gpu(), run, "1", 1.0, 1.0));
    FreezeLoop& loop = *app.freeze;
    loop.last_step = 10;
    auto encoder = gpu().device.create_command_encoder();
    freeze_capture_frame(app, gpu().device, gpu().queue, encoder, 11, run);
    gpu().queue.submit(encoder.finish());
    ASSERT_EQ(loop.readbacks.size(), 1u);
    // A mapping already pending makes the capture's own mapping of level 0 fail.
    loop.readbacks[0].staging[0].map_async(gpu::MapMode::Read, [](auto) {});
    freeze_request_readbacks(loop);
    settle();
    EXPECT_TRUE(freeze_collect_readbacks(app, gpu().device).empty());
    EXPECT_TRUE(loop.readbacks.empty());
    for (const FreezeLevel& level : loop.levels) {
        EXPECT_EQ(level.staging_count, 0u);
        EXPECT_TRUE(level.staging_pool.empty());
        EXPECT_FALSE(level.slots[0].has_value());
    }
    EXPECT_EQ(loop.slot_steps[0], 11);
    EXPECT_EQ(loop.count, 1u);
}

TEST_F(FreezeCaptureTest, PlaysRecordedFramesBlendedAcrossTheSeam) {
    const GridDims coarse_dims{4, 3, 2};
    const GridDims fine_dims{3, 2, 2};
    auto field_at = [](std::uint64_t step) {
        return CellField([step](auto i, auto j, auto k) { return varied(i, j, k, 0.01f * float(step)); });
    };
    const ModelViews run =
        views_of({make_level(gpu().device, gpu().queue, spec_of(coarse_dims, field_at(0))),
                  make_level(gpu().device, gpu().queue, spec_of(fine_dims, field_at(0)))});
    AppState app = recording_app(build_loop(gpu(), run, "1", 1.0, 4.0));
    for (std::uint64_t step = 0; step <= 80; step += 4) {
        for (std::size_t l = 0; l < 2; ++l) {
            const Words words = field_words(run.levels[l].dims, field_at(step));
            for (const auto& copy : run.levels[l].fields)
                gpu().queue.write_buffer(copy, 0, std::span<const std::uint32_t>(words));
        }
        frame(app, run, step);
        settle();
    }
    frame(app, run, 80);
    FreezeLoop& loop = *app.freeze;
    ASSERT_EQ(loop.count, 20u);
    ASSERT_EQ(freeze_stored_frames(loop).size(), 20u);
    EXPECT_EQ(freeze_steps_per_frame(loop), 4.0);
    EXPECT_EQ(*loop.levels[0].slots[5], field_words(coarse_dims, field_at(24)));

    // The first Toggle stops recording, the second plays.
    app.freeze_action = FreezeAction::Toggle;
    freeze_apply_action(app);
    EXPECT_FALSE(app.freeze_recording);
    EXPECT_FALSE(app.freeze_playing);
    app.freeze_action = FreezeAction::Toggle;
    freeze_apply_action(app);
    ASSERT_TRUE(app.freeze_playing);

    auto step = [&](double advance, double dt) {
        auto encoder = gpu().device.create_command_encoder();
        freeze_playback_step(loop, gpu().queue, encoder, advance, dt);
        gpu().queue.submit(encoder.finish());
    };
    step(0.0, 0.0);  // no budget yet
    EXPECT_FALSE(loop.drawn);
    step(8.0, 0.1);  // position 2: frames 16 and 2 go up
    EXPECT_TRUE(loop.drawn);
    EXPECT_EQ(loop.position, 2.0);
    step(2.0, 0.1);  // position 2.5: frames 16, 17, 2 and 3, a quarter each
    EXPECT_EQ(loop.position, 2.5);
    const auto display = display_fields(gpu(), loop);
    for (std::size_t l = 0; l < 2; ++l) {
        const auto& slots = loop.levels[l].slots;
        const Words want = reference_blend({*slots[16], *slots[17], *slots[2], *slots[3]}, {0.25f, 0.25f, 0.25f, 0.25f},
                                           loop.levels[l].coarse_cells);
        EXPECT_TRUE(packed_near(display[l], want)) << "level " << l;
    }
    EXPECT_EQ(loop.played_steps, 10.0);

    // Frame 17 missing in level 1 and on no GPU slot: the heaviest available pair, the later
    // of equals (frame 3), is shown alone.
    loop.levels[1].slots[17].reset();
    loop.gpu_slots = {-1, -1, -1, -1};
    step(0.0, 0.1);
    EXPECT_EQ(display_fields(gpu(), loop)[0], *loop.levels[0].slots[3]);
    // None available: nothing is uploaded.
    for (std::uint64_t slot : {16u, 2u, 3u}) loop.levels[1].slots[slot].reset();
    loop.gpu_slots = {-1, -1, -1, -1};
    step(0.0, 0.1);
    EXPECT_EQ(loop.gpu_slots, (std::array<std::int64_t, 4>{-1, -1, -1, -1}));
}

TEST_F(FreezeCaptureTest, TheSecondStepAfterAStartDrawsFramesUpToTheBandwidthOf32Ms) {
    const ModelViews run = views_of({make_level(
        gpu().device, gpu().queue, spec_of({2, 2, 1}, [](auto i, auto j, auto k) { return varied(i, j, k); }))});
    for (std::uint64_t frame_bytes : {51'200'000u, 51'200'001u}) {
        AppState app;
        app.freeze = std::make_shared<FreezeLoop>(build_loop(gpu(), run, "1"));
        FreezeLoop& loop = *app.freeze;
        for (std::uint64_t slot = 0; slot < 3; ++slot) {
            ASSERT_TRUE(freeze_store_frame(loop, slot, {}));
            loop.slot_steps[slot] = static_cast<std::int64_t>(40 * slot);
        }
        loop.count = 3;
        loop.cursor = 3;
        loop.frame_bytes = frame_bytes;  // as large frames would be; the uploads stay small
        freeze_start_playback(app);
        for (double dt : {0.0, 0.032}) {
            auto encoder = gpu().device.create_command_encoder();
            freeze_playback_step(loop, gpu().queue, encoder, 0.0, dt);
            gpu().queue.submit(encoder.finish());
            if (dt == 0.0) {
                EXPECT_FALSE(loop.drawn);
            }
        }
        EXPECT_EQ(loop.drawn, frame_bytes <= 51'200'000u) << frame_bytes;
    }
}

}  // namespace
}  // namespace kestrum::test
