// The Freeze loop through the real redraw, off-screen on the test device, over a published
// batch of uniform flow whose solver handle the test advances: the commands, the capture
// cadence and read-backs, dropping and emptying the loop, the playback clock, the panels'
// numbers, the view's source while the loop plays and the memory stop.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "app/record/freeze_capture.hpp"
#include "app/record/freeze_loop.hpp"
#include "app/shell/redraw_frame.hpp"
#include "app/sim/solver_handle.hpp"
#include "app/view/freeze_frame.hpp"
#include "app/view/slice.hpp"
#include "app/off_screen_frame.hpp"
#include "support/gpu_test_device.hpp"
#include "support/view_levels.hpp"

namespace kestrum {
namespace {

using Clock = std::chrono::steady_clock;
using Stored = std::vector<std::pair<std::uint64_t, std::int64_t>>;

constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 200;
constexpr gpu::TextureFormat kFormat = gpu::TextureFormat::Rgba8Unorm;
constexpr float kSpeed = 0.05f;
constexpr std::uint64_t kModelKey = 1;
constexpr std::uint64_t kFirstStep = 100;
// One frame of the 32 × 16 × 16 tunnel at full resolution: 8 bytes a cell.
constexpr std::uint64_t kFrameBytes = 32 * 16 * 16 * 8;
// 1 GB of playback memory holds far more such frames than the ring's 256 slots.
constexpr std::uint64_t kCapacity = 256;

class FreezeFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = test::open_test_device();
        if (!opened) KESTRUM_MISSING_GPU(opened.error().message);
        gpu_ = std::move(*opened);

        test::open_off_screen_frame(state_, gpu_, kWidth, kHeight, kFormat);
        state_.settings.floor.set("0");
        state_.settings.view_mode.set("slice");  // the smoke's 8192 particles only where they matter
        state_.settings.clip_res.set("auto");
        state_.settings.clip_ram = 1.0;
        state_.settings.clip_every = 10.0;
        state_.settings.play_speed = 2.0;  // 100 run steps a second
        state_.settings.speed_unit.set("ms");
        state_.settings.speed = 25.0;  // 90 km/h

        // A 32 × 16 × 16 tunnel of uniform flow along x, 0.1 m cells, D = 10 cells.
        ModelViews views;
        views.levels.push_back(test::make_level(gpu_.device, gpu_.queue, test::uniform_level(kSpeed, 0.0f, {32, 16, 16})));
        views.center = {8.0, 0.0, 8.0};
        views.cells_per_reference_length = 10.0;
        views.cell_size = 0.1;
        views.lattice_inflow_velocity = kSpeed;
        views.coarse_dims = {32, 16, 16};
        state_.solver = std::make_shared<SolverHandle>();
        state_.solver->views = ViewsCopy{std::move(views), kModelKey};
        state_.solver->last_step = kFirstStep;
        state_.camera.target = {0.8f, 0.8f, 0.0f};
        state_.camera.distance = 7.0f;
        state_.camera.size = 4.0f;
        gpu_.device.push_error_scope(gpu::ErrorFilter::Validation);
    }

    void TearDown() override {
        if (gpu_.device) {
            const auto error = gpu_.device.pop_error_scope();
            EXPECT_FALSE(error.has_value()) << error->message;
        }
        drop_app_state(state_);
    }

    void draw() { redraw_frame(state_); }

    // A frame after the solver published `steps` more steps.
    void advance(std::uint64_t steps) {
        state_.solver->last_step += steps;
        draw();
    }

    // Frames without new steps until every capture's read-back has been stored.
    void collect_readbacks() {
        for (int i = 0; i < 20 && state_.freeze && !state_.freeze->readbacks.empty(); ++i) {
            ASSERT_TRUE(gpu_.device.poll(gpu::Maintain::wait()).has_value());
            draw();
        }
        ASSERT_TRUE(state_.freeze);
        EXPECT_TRUE(state_.freeze->readbacks.empty());
    }

    // Freeze recording through the toolbar's toggle over frames of 4 steps (interval 10:
    // captures on the 3rd, 5th, 8th and 10th advancing frame), stopped by the toggle again.
    void record(int advancing_frames) {
        state_.freeze_action = FreezeAction::Toggle;
        draw();
        ASSERT_TRUE(state_.freeze_recording);
        for (int i = 0; i < advancing_frames; ++i) advance(4);
        state_.freeze_action = FreezeAction::Toggle;
        draw();
        ASSERT_FALSE(state_.freeze_recording);
        collect_readbacks();
    }

    // Starts playback and draws its first step, which has no time and no upload budget.
    void start_playback() {
        state_.freeze_action = FreezeAction::Toggle;
        draw();
        ASSERT_TRUE(state_.freeze_playing);
    }

    // A frame `seconds` after the previous playback step.
    void play_after(double seconds) {
        state_.playback_instant =
            Clock::now() - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        draw();
    }

    const SliceGroupSlot& slice_slot(int i) const { return *state_.view_renderer->slice_groups[i]; }

    test::TestGpu gpu_;
    AppState state_ = default_app_state();
};

TEST_F(FreezeFrameTest, CapturesOnTheRecordIntervalAndHandsTheNumbersToThePanels) {
    draw();
    EXPECT_FALSE(state_.freeze_stored);  // no loop, no numbers
    EXPECT_FALSE(state_.freeze_playable);

    state_.freeze_action = FreezeAction::Toggle;
    draw();
    ASSERT_TRUE(state_.freeze);  // the toggle on no loop records, into a loop for this grid
    EXPECT_TRUE(state_.freeze_recording);
    EXPECT_EQ(state_.freeze->grid_id, kModelKey);
    EXPECT_EQ(state_.freeze->interval, 10u);
    EXPECT_EQ(state_.freeze->frame_bytes, kFrameBytes);
    EXPECT_EQ(state_.freeze_stored, (std::pair<std::uint64_t, std::uint64_t>{0, kCapacity}));
    EXPECT_FALSE(state_.freeze_playable);

    // Steps accumulate 4, 8, 12 (capture, 2 left), 6, 10 (capture), 4, 8, 12 (capture), 6,
    // 10 (capture): the 3rd, 5th, 8th and 10th frames capture.
    for (int i = 1; i <= 10; ++i) advance(4);
    collect_readbacks();
    EXPECT_EQ(freeze_stored_frames(*state_.freeze), (Stored{{0, 112}, {1, 120}, {2, 132}, {3, 140}}));
    EXPECT_EQ(state_.freeze_stored, (std::pair<std::uint64_t, std::uint64_t>{4, kCapacity}));
    EXPECT_EQ(state_.freeze_playable, (std::pair<std::uint64_t, std::uint64_t>{4, 4 * kFrameBytes}));
    // The stored frames hold the run's field: the free stream in every cell.
    const auto cell = test::packed(kSpeed, 0.0f, 0.0f, 0.0f);
    const std::vector<std::uint32_t>& words = *state_.freeze->levels[0].slots[3];
    ASSERT_EQ(words.size(), 2 * 32 * 16 * 16u);
    for (std::size_t i = 0; i < words.size(); i += 2) {
        ASSERT_EQ(words[i], cell[0]) << i;
        ASSERT_EQ(words[i + 1], cell[1]) << i;
    }
    // The loop remembers the wind it was recorded with: the settings' 25 m/s, u = 0.05.
    ASSERT_TRUE(state_.freeze_wind);
    EXPECT_DOUBLE_EQ(state_.freeze_wind->target_kmh, 90.0);
    EXPECT_EQ(state_.freeze_wind->lattice_speed, std::optional<double>(kSpeed));
}

TEST_F(FreezeFrameTest, TheCommandsOfTheToolbar) {
    state_.settings.view_mode.set("smoke");  // Resume coasts only the live smoke
    struct Case {
        const char* name;
        FreezeAction action;
        std::uint64_t stored;  // frames in the loop before the command
        bool recording, playing;
        bool want_recording, want_playing, want_coast;
        std::uint64_t want_stored;
    };
    const Case cases[] = {
        {"toggle, one frame: records again", FreezeAction::Toggle, 1, false, false, true, false, false, 0},
        {"toggle, two frames: plays", FreezeAction::Toggle, 2, false, false, false, true, false, 2},
        {"toggle while recording: stops", FreezeAction::Toggle, 3, true, false, false, false, false, 3},
        {"resume while playing: live, coasting", FreezeAction::Resume, 2, false, true, false, false, true, 2},
        {"resume, one frame: live, no coast", FreezeAction::Resume, 1, false, true, false, false, false, 1},
        {"record while playing: empties and records", FreezeAction::Record, 5, false, true, true, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state_.freeze_action = FreezeAction::Record;
        draw();  // a loop exists and records
        ASSERT_TRUE(state_.freeze);
        FreezeLoop& loop = *state_.freeze;
        loop.count = c.stored;
        loop.cursor = c.stored;
        loop.gpu_slots = {3, 2, 1, 0};
        loop.position = 1.5;
        state_.freeze_recording = c.recording;
        state_.freeze_playing = c.playing;
        state_.live_view = !c.playing;
        state_.particle_coast.reset();
        state_.freeze_action = c.action;
        draw();
        EXPECT_FALSE(state_.freeze_action);
        EXPECT_EQ(state_.freeze_recording, c.want_recording);
        EXPECT_EQ(state_.freeze_playing, c.want_playing);
        EXPECT_EQ(state_.particle_coast.has_value(), c.want_coast);
        EXPECT_EQ(loop.count, c.want_stored);
        if (c.want_playing) {
            // Playback starts from position 0 with the cache slots emptied; its first step
            // has no time to upload anything.
            EXPECT_EQ(loop.position, 0.0);
            EXPECT_EQ(loop.gpu_slots, (std::array<std::int64_t, 4>{-1, -1, -1, -1}));
        }
        if (!c.want_playing && c.playing) {
            EXPECT_TRUE(state_.live_view);
        }
        state_.freeze_playing = false;
    }
}

TEST_F(FreezeFrameTest, ANewGridDropsThePlayingLoopAndAModelUpdateEmptiesIt) {
    record(5);
    ASSERT_EQ(state_.freeze->count, 2u);
    start_playback();

    // The model was updated in place: the frames show the old geometry.
    state_.model_updated = true;
    draw();
    EXPECT_FALSE(state_.model_updated);
    EXPECT_FALSE(state_.freeze_playing);
    ASSERT_TRUE(state_.freeze);
    EXPECT_EQ(state_.freeze->count, 0u);
    EXPECT_TRUE(freeze_stored_frames(*state_.freeze).empty());

    // Playing again after new frames, then a new run publishes.
    record(5);
    ASSERT_EQ(state_.freeze->count, 2u);
    start_playback();
    state_.solver->views->generation = kModelKey + 1;
    draw();
    EXPECT_FALSE(state_.freeze);
    EXPECT_FALSE(state_.freeze_playing);
    EXPECT_FALSE(state_.freeze_stored);

    // Without a run at all the loop goes too.
    state_.freeze_action = FreezeAction::Record;
    draw();
    ASSERT_TRUE(state_.freeze);
    state_.solver.reset();
    draw();
    EXPECT_FALSE(state_.freeze);
}

TEST_F(FreezeFrameTest, APauseInThePlaybackPlaysATenthOfASecond) {
    record(10);  // frames at steps 112, 120, 132, 140: 28 / 3 steps apart
    start_playback();
    const FreezeLoop& loop = *state_.freeze;
    EXPECT_EQ(loop.played_steps, 0.0);
    play_after(5.0);  // 0.1 s at 100 steps a second
    EXPECT_NEAR(loop.played_steps, 10.0, 1e-9);
    EXPECT_NEAR(loop.position, 10.0 / (28.0 / 3.0), 1e-9);
}

TEST_F(FreezeFrameTest, ThePlayingLoopAsksForAFrameEvenWhenNothingMoves) {
    const auto frame = [&](Clock::time_point now) {
        auto encoder = gpu_.device.create_command_encoder({});
        const FreezeFrameRun run{&state_.solver->views->views, kModelKey, state_.solver->last_step};
        const FreezeFrameResult result = run_freeze_loop(state_, gpu_.device, gpu_.queue, encoder, run, now);
        gpu_.queue.submit(encoder.finish());
        request_freeze_readbacks(state_);
        return result.redraw;
    };
    const Clock::time_point t0 = Clock::now();
    EXPECT_FALSE(frame(t0));  // no loop, nothing recording
    record(5);
    EXPECT_FALSE(frame(t0));  // a loop at rest
    state_.freeze_action = FreezeAction::Toggle;
    take_freeze_command(state_, t0);
    EXPECT_TRUE(frame(t0));
    EXPECT_TRUE(frame(t0 + std::chrono::milliseconds(10)));  // closer than 32 ms: nothing moves
    EXPECT_EQ(state_.freeze->played_steps, 0.0);
    EXPECT_EQ(state_.playback_instant, t0);
}

TEST_F(FreezeFrameTest, ThePlaybackIsTheSourceOnceDrawnAndSwitchingBackReusesTheBindGroups) {
    state_.settings.view_mode.set("smoke");
    record(10);
    ASSERT_TRUE(state_.view_renderer);
    const ViewRenderer& r = *state_.view_renderer;
    const std::uint64_t freeze_key = kModelKey ^ (std::uint64_t{1} << 61);

    // Playing, but nothing drawn yet: the live field stays on screen.
    start_playback();
    EXPECT_FALSE(state_.freeze->drawn);
    EXPECT_EQ(slice_slot(0).key, kModelKey);
    EXPECT_EQ(r.pacing.freeze_bit, 0);

    // 50 ms earn enough to upload and blend: the loop's fields are the source, and the smoke
    // pacer starts again at the playback's time without moving.
    play_after(0.05);
    ASSERT_TRUE(state_.freeze->drawn);
    EXPECT_EQ(slice_slot(0).key, freeze_key);
    EXPECT_EQ(slice_slot(1).key, kModelKey);
    EXPECT_EQ(r.pacing.freeze_bit, 1);
    EXPECT_FALSE(r.run_advance);
    ASSERT_TRUE(r.pacing.meter);
    EXPECT_EQ(r.pacing.meter->position, std::floor(state_.freeze->played_steps));
    const gpu::BindGroup live_group = slice_slot(1).group;
    const gpu::BindGroup freeze_group = slice_slot(0).group;

    // Back to the run: the cached groups swap, the pacer starts again at the run's step.
    state_.freeze_action = FreezeAction::Resume;
    draw();
    EXPECT_EQ(slice_slot(0).key, kModelKey);
    EXPECT_TRUE(slice_slot(0).group == live_group);
    EXPECT_TRUE(slice_slot(1).group == freeze_group);
    EXPECT_EQ(r.pacing.freeze_bit, 0);
    EXPECT_FALSE(r.run_advance);
    EXPECT_EQ(r.pacing.meter->position, static_cast<double>(state_.solver->last_step));

    // And into the playback again without building a group.
    start_playback();
    play_after(0.05);
    EXPECT_EQ(slice_slot(0).key, freeze_key);
    EXPECT_TRUE(slice_slot(0).group == freeze_group);
    EXPECT_TRUE(slice_slot(1).group == live_group);
}

TEST_F(FreezeFrameTest, AFullMemoryStopsRecordingWithItsMessage) {
    state_.settings.clip_every = 1.0;
    state_.freeze_action = FreezeAction::Toggle;
    draw();
    advance(1);  // captures into slot 0, which has never held data
    freeze_fail_next_slot_reservation();
    collect_readbacks();
    ASSERT_TRUE(state_.freeze->alloc_failed);
    EXPECT_FALSE(state_.freeze_recording);
    EXPECT_TRUE(state_.scene_status.starts_with("Playback memory full: the system could not reserve more RAM."))
        << state_.scene_status;
    advance(1);  // no further capture
    EXPECT_TRUE(state_.freeze->readbacks.empty());
    EXPECT_EQ(state_.freeze->count, 0u);
}

// The legend's wind: none for the live smoke, the recording's while a loop plays, even after
// the run's wind changed.
TEST(FreezeWind, APlayingLoopShowsTheWindItWasRecordedIn) {
    AppState app;
    app.settings.speed = 120.0;  // km/h
    ModelViews views;
    views.lattice_inflow_velocity = 0.06;
    app.solver = std::make_shared<SolverHandle>();
    app.solver->views = ViewsCopy{views, 1};
    EXPECT_FALSE(shown_wind_speed(app));
    EXPECT_FALSE(app.freeze_wind);

    app.freeze_recording = true;
    EXPECT_FALSE(shown_wind_speed(app));  // recording shows nothing new
    ASSERT_TRUE(app.freeze_wind);
    EXPECT_DOUBLE_EQ(app.freeze_wind->target_kmh, 120.0);
    EXPECT_EQ(app.freeze_wind->lattice_speed, std::optional<double>(0.06));
    app.live_speed_target = 90.0;  // a live change while recording is what the loop shows
    shown_wind_speed(app);
    EXPECT_DOUBLE_EQ(app.freeze_wind->target_kmh, 90.0);

    // Recording stopped, the run's wind changed again, the loop plays.
    app.freeze_recording = false;
    app.live_speed_target = 150.0;
    app.settings.speed = 150.0;
    app.solver->views->views.lattice_inflow_velocity = 0.075;
    app.freeze_playing = true;
    EXPECT_EQ(shown_wind_speed(app), std::optional<double>(90.0));
    EXPECT_EQ(freeze_playback_inflow(app), std::optional<double>(0.06));
    app.freeze_playing = false;
    EXPECT_FALSE(shown_wind_speed(app));
    EXPECT_FALSE(freeze_playback_inflow(app));
}

}  // namespace
}  // namespace kestrum
