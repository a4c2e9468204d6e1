// Disk recordings in the frame: Rec requests before and after the run's first batch, the
// armed start, the captures the frame hands to the writer, the stop into the temporary
// folder and the recording status line, through the real redraw off-screen on the test
// device over a published batch whose solver handle the test advances.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <set>
#include <span>
#include <string>

#include "app/record/finished_recordings.hpp"
#include "app/record/freeze_loop.hpp"
#include "app/record/open_recording.hpp"
#include "app/record/recording_writer.hpp"
#include "app/record/video_capture.hpp"
#include "app/shell/app_state.hpp"
#include "app/shell/redraw_frame.hpp"
#include "app/sim/solver_handle.hpp"
#include "app/view/recording_frame.hpp"
#include "app/off_screen_frame.hpp"
#include "app/user_folder_fixture.hpp"
#include "support/gpu_test_device.hpp"
#include "support/view_levels.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// The folder counts as inside only when it lies strictly below the temporary folder. A trailing
// slash changes nothing, and ".." is resolved before comparing, so "recordings-temp/../Car" counts
// as outside even though the text begins with the temporary folder's path.
TEST(RecordingInFolder, ComparesWholePathComponents) {
    struct Case {
        const char* folder;
        const char* temp;
        bool inside;
    };
    const Case cases[] = {
        {"/t/kestrum/recordings-temp/2026-12-14_09-00-00", "/t/kestrum/recordings-temp", true},
        {"/t/kestrum/recordings-temp/2026-12-14_09-00-00", "/t/kestrum/recordings-temp/", true},
        {"/t/kestrum/recordings-temp/../Car/recordings/x", "/t/kestrum/recordings-temp", false},
        {"/t/kestrum/recordings-temp2/x", "/t/kestrum/recordings-temp", false},  // a text prefix only
        {"/t/kestrum/recordings-temp", "/t/kestrum/recordings-temp", false},     // the folder itself
        {"/p/Car/recordings/x", "/t/kestrum/recordings-temp", false},
    };
    for (const Case& c : cases) EXPECT_EQ(path_lies_inside(c.folder, c.temp), c.inside) << c.folder;
}

// Needs no GPU: the request handler is called directly on a default state that has no batch. A
// first press arms when flow data or video is chosen, a second press disarms and clears the
// notice, and a press with nothing chosen only leaves the hint.
TEST(RecRequestWithoutBatch, ArmsOnlyWithSomethingChosen) {
    struct Case {
        bool data;
        bool video;
        int presses;
        bool armed;
        const char* notice;
    };
    const Case cases[] = {
        {true, false, 1, true, "Armed · recording starts with the simulation"},
        {false, true, 1, true, "Armed · recording starts with the simulation"},
        {true, false, 2, false, ""},
        {false, false, 1, false, "Choose video and/or flow data in Settings › Recording"},
    };
    for (const Case& c : cases) {
        AppState state = default_app_state();
        state.settings.rec_data = c.data;
        state.settings.rec_video = c.video;
        for (int i = 0; i < c.presses; ++i) {
            // Each call consumes the request, so every press has to raise the flag again.
            state.rec_request = true;
            take_rec_request_without_batch(state);
            EXPECT_FALSE(state.rec_request);
        }
        EXPECT_EQ(state.rec_armed, c.armed) << c.data << c.video << c.presses;
        EXPECT_EQ(state.recording_notice, c.notice) << c.data << c.video << c.presses;
        EXPECT_FALSE(state.recording);
        drop_app_state(state);
    }
}

constexpr std::uint32_t kWidth = 160;
constexpr std::uint32_t kHeight = 100;
constexpr float kSpeed = 0.05f;
constexpr std::uint64_t kModelKey = 1;
// One capture interval before step 100, so the first advance of 4 steps lands on the first capture
// the tests expect.
constexpr std::uint64_t kFirstStep = 96;

// The solver handle starts without a batch, so a test decides when publish() makes one visible,
// when the step count moves and when a frame is drawn. Nothing simulates here: the flow stays
// uniform, and only last_step tells the frame that the run has progressed.
class RecordingFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the unique name over the X characters in place, so the pattern has to be
        // a mutable string; root_ is then taken from the changed text.
        std::string pattern = (fs::temp_directory_path() / "kestrum-recframe-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // Redirects the program's user folder into root_, so temporary recordings land in
        // root_/kestrum/recordings-temp and disappear with it in TearDown.
        env_.set("LOCALAPPDATA", root_.string());

        auto opened = test::open_test_device();
        if (!opened) KESTRUM_MISSING_GPU(opened.error().message);
        gpu_ = std::move(*opened);
        test::open_off_screen_frame(state_, gpu_, kWidth, kHeight, gpu::TextureFormat::Rgba8Unorm);
        state_.settings.floor.set("0");
        state_.settings.view_mode.set("slice");
        state_.settings.clip_res.set("auto");
        state_.settings.clip_ram = 1.0;
        state_.settings.clip_every = 4.0;  // a capture every 4 steps
        // Deliberately not a multiple of the capture interval of 4: a recorded frame has to be a
        // capture, so the spacing on disk becomes 12 steps instead of 10.
        state_.settings.rec_every = 10.0;
        // Flow data is chosen for every test here; those about video or about an empty choice
        // switch it off again.
        state_.settings.rec_data = true;

        // A 32 × 16 × 16 tunnel of uniform flow along x, 0.1 m cells, D = 10 cells.
        views_.levels.push_back(
            test::make_level(gpu_.device, gpu_.queue, test::uniform_level(kSpeed, 0.0f, {32, 16, 16})));
        views_.center = {8.0, 0.0, 8.0};
        views_.cells_per_reference_length = 10.0;
        views_.cell_size = 0.1;
        views_.lattice_inflow_velocity = kSpeed;
        views_.coarse_dims = {32, 16, 16};
        state_.solver = std::make_shared<SolverHandle>();
        state_.solver->last_step = kFirstStep;
        state_.camera.distance = 7.0f;
        state_.camera.size = 4.0f;
    }

    void TearDown() override {
        // The state goes before the folder, because a recording still held by it has its files
        // below root_. The error_code overload keeps a failed removal from throwing out of the
        // teardown.
        drop_app_state(state_);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Hands over a copy under a fixed key, so views_ stays usable, and publishing again would
    // present the same model and not a new one.
    void publish() { state_.solver->views = ViewsCopy{views_, kModelKey}; }
    void draw() { redraw_frame(state_); }
    void advance(std::uint64_t steps) {
        state_.solver->last_step += steps;
        draw();
    }
    // Waits for the GPU, then draws so that the frame can take in the finished read-backs. The
    // step count stands still meanwhile, so no further capture falls due. The limit of 20 rounds
    // turns a read-back that never finishes into a failed expectation later instead of an endless
    // loop.
    void collect_readbacks() {
        for (int i = 0; i < 20 && state_.freeze && !state_.freeze->readbacks.empty(); ++i) {
            ASSERT_TRUE(gpu_.device.poll(gpu::Maintain::wait()).has_value());
            draw();
        }
    }
    // Needs recording_folder to be set; it still is after a stop, which is when the test reads it.
    // If the frames folder cannot be opened, the error_code overload yields an end iterator and
    // the result is an empty set.
    std::set<std::string> frame_files() const {
        std::set<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(*state_.recording_folder / "frames", error))
            names.insert(entry.path().filename().string());
        return names;
    }

    test::EnvOverride env_;
    fs::path root_;
    // Members are destroyed in reverse order, so the state and the views, which hold GPU objects,
    // go before the device declared here.
    test::TestGpu gpu_;
    ModelViews views_;
    AppState state_ = default_app_state();
};

TEST_F(RecordingFrameTest, ArmedRecordingStartsWithTheRunWritesDueCapturesAndStopsIntoTheTemporaryFolder) {
    // A marker text: it survives only if frames without a recording do not write the status line.
    state_.recording_status = "before";
    state_.rec_request = true;
    draw();  // no batch yet: the request arms
    ASSERT_TRUE(state_.rec_armed);
    EXPECT_EQ(state_.recording_notice, "Armed · recording starts with the simulation");

    publish();
    draw();  // a batch, but the run is not running: still armed
    EXPECT_TRUE(state_.rec_armed);
    EXPECT_FALSE(state_.recording);
    EXPECT_EQ(state_.recording_status, "before");  // no recording: the status line is left alone

    // Arming needs both conditions, a published batch and a wanted run. The recording starts at
    // step 96 in this frame, yet the first file written is that of step 100.
    state_.run_wanted = true;
    draw();  // the first frame with a batch while running starts the recording
    EXPECT_FALSE(state_.rec_armed);
    ASSERT_TRUE(state_.recording);
    EXPECT_TRUE(state_.recording_active);
    EXPECT_EQ(state_.recording_notice, "");  // what it announced has happened
    ASSERT_TRUE(state_.recording_folder);
    EXPECT_EQ(state_.recording_folder->parent_path(), root_ / "kestrum" / "recordings-temp");
    EXPECT_TRUE(fs::exists(*state_.recording_folder / "recording.json"));

    // Captures at 100, 104, …, 120; every 10 steps writes 100 and 112 only.
    for (int i = 0; i < 6; ++i) advance(4);
    // The captures reach the writer through asynchronous read-backs, so the ring and the status
    // can be checked only once these are drained. After 100 the next frame is due from 110, which
    // capture 112 meets; 120 is only 8 steps after 112, so two frames remain.
    collect_readbacks();
    EXPECT_EQ(state_.recording->ring.size(), 2u);
    EXPECT_NE(state_.recording_status.find("2 frames"), std::string::npos) << state_.recording_status;

    // The same request flag stops a recording that is running, and the frame that takes it
    // finishes the files before the folder is examined.
    state_.rec_request = true;
    draw();
    EXPECT_FALSE(state_.recording);
    EXPECT_FALSE(state_.recording_active);
    EXPECT_TRUE(state_.recording_just_finished);
    EXPECT_EQ(state_.recording_notice, "Recording finished · in a temporary folder");
    EXPECT_EQ(frame_files(), (std::set<std::string>{"f_000000100.bin", "f_000000112.bin"}));
    EXPECT_TRUE(fs::exists(*state_.recording_folder / "recording.json"));
}

// A recording in the temporary folder whose list cannot be saved at its stop says so: the
// notice of the temporary folder would report the failure as a finished recording.
TEST_F(RecordingFrameTest, ATemporaryRecordingThatCannotBeSavedSaysWhy) {
    state_.rec_request = true;
    draw();
    publish();
    state_.run_wanted = true;
    draw();
    ASSERT_TRUE(state_.recording);
    // Replaced only after the start, so the recording opens normally and the failure strikes when
    // the description is written at the stop. The error text must reach the notice unchanged,
    // after the prefix.
    state_.recording->description_steps.write_synced = [](const fs::path&, std::span<const std::uint8_t>)
        -> std::expected<void, std::string> { return std::unexpected("No space left on device (os error 28)"); };
    state_.rec_request = true;
    draw();
    EXPECT_FALSE(state_.recording_active);
    EXPECT_EQ(state_.recording_notice, "Saving the recording failed: No space left on device (os error 28)");
}

// A batch is already published, so the request goes through the frame's own start path and not
// through arming. It must still be consumed, or each later frame would answer it again.
TEST_F(RecordingFrameTest, RecWithNothingChosenAsksForAChoiceAndStartsNothing) {
    state_.settings.rec_data = false;
    publish();
    state_.rec_request = true;
    draw();
    EXPECT_FALSE(state_.rec_request);
    EXPECT_FALSE(state_.recording);
    EXPECT_FALSE(state_.video);
    EXPECT_FALSE(state_.recording_active);
    EXPECT_EQ(state_.recording_notice, "Choose video and/or flow data in Settings › Recording");

    // Once flow data is chosen (Settings › Recording, Apply) the request is answered.
    state_.settings.rec_data = true;
    // No new request is raised: the frame withdraws the hint by itself once something is chosen.
    draw();
    EXPECT_EQ(state_.recording_notice, "");
}

// Unlike the armed start, this one does not set run_wanted: with a batch present, Rec starts
// recording at once, and the old hint gives way.
TEST_F(RecordingFrameTest, RecAfterTheChoiceStartsAndEndsTheNotice) {
    publish();
    state_.recording_notice = "Choose video and/or flow data in Settings › Recording";
    state_.rec_request = true;
    draw();
    ASSERT_TRUE(state_.recording);
    EXPECT_TRUE(state_.recording_active);
    EXPECT_EQ(state_.recording_notice, "");
}

// A recording waiting for its grid, of `frames` frames 20 steps apart on `levels`; no loader
// runs, so its frames play empty.
std::shared_ptr<RecordingPlayback> waiting_recording(std::vector<std::array<std::uint32_t, 3>> levels,
                                                     int frames) {
    // With 5 frames the steps run 0, 20, …, 80, and each file name carries its step padded to nine
    // digits, such as f_000000080.bin. The factor 20 in the loop has to agree with `every`.
    auto playback = std::make_shared<RecordingPlayback>();
    playback->folder = "/nowhere/2026-12-14_09-00-00";
    playback->levels = std::move(levels);
    playback->every = 20;
    for (int i = 0; i < frames; ++i)
        playback->frames.push_back(RecordingFrame{fmt::format("frames/f_{:09}.bin", 20 * i), 20 * i});
    return playback;
}

TEST_F(RecordingFrameTest, AnOpenedRecordingOfAnotherGridIsRefusedAndAMatchingOnePlaysFromTheFrame) {
    publish();
    // Differs from the batch's 32 × 16 × 16 only in its last dimension, which is enough for a
    // refusal. The waiting recording is dropped as well, so later frames do not try it again.
    state_.waiting_recording = waiting_recording({{32, 16, 8}}, 5);
    draw();
    EXPECT_EQ(state_.status_message,
              "Open recording failed: The grid of this recording does not match the project settings.");
    EXPECT_FALSE(state_.waiting_recording);
    EXPECT_FALSE(state_.opened_recording);
    EXPECT_FALSE(state_.playback_started);

    state_.settings.clip_ram = 0.1;  // a small playback memory still keeps a window of 8
    state_.waiting_recording = waiting_recording({{32, 16, 16}}, 5);
    draw();
    // 5 frames × 20 steps × u 0.05 ÷ 10 cells per D = 0.5 D/U.
    EXPECT_EQ(state_.status_message,
              "Playing recording 2026-12-14_09-00-00 · 5 frames · 0.5 D/U · 4 frames in GPU memory");
    ASSERT_TRUE(state_.opened_recording);
    EXPECT_EQ(state_.opened_recording->window, 8u);
    EXPECT_TRUE(state_.playback_started);
    EXPECT_TRUE(state_.freeze_playing);
}

TEST_F(RecordingFrameTest, ASimulationTimeVideoTakesItsFramesAtTheDueStepsAndHoldsTheRunAtTheNext) {
    publish();
    state_.settings.rec_data = false;
    // The second argument says whether the panels are filmed; here they are not.
    state_.video = std::make_shared<VideoRecorder>(video_start(root_ / "video.mp4", false));
    // 3.2 steps a frame from step 100: frames are due at 104, 106 and 110, not at 100.
    video_use_simulation_time(*state_.video, 3.2, 100);
    // Sums frames sent, dropped and still in flight, so the count shows how many frames were taken
    // however quickly the encoder accepts them.
    const auto taken = [&] {
        const VideoRecorder& v = *state_.video;
        return v.frames_sent + v.frames_dropped + v.in_flight.size();
    };
    state_.solver->last_step = 100;
    const struct {
        std::uint64_t step;
        std::uint64_t frames;
    } steps[] = {{100, 0}, {102, 0}, {104, 1}, {105, 1}, {106, 2}, {108, 2}, {110, 3}};
    // The expected steps match 100 + 3.2 n rounded to the nearest even step: 103.2 gives 104,
    // 106.4 gives 106, 109.6 gives 110 and 112.8 gives 112. Steps 105 and 108 lie between due
    // frames and must not add one.
    for (const auto& s : steps) {
        state_.solver->last_step = s.step;
        draw();
        ASSERT_TRUE(gpu_.device.poll(gpu::Maintain::wait()).has_value());
        EXPECT_EQ(taken(), s.frames) << s.step;
    }
    EXPECT_EQ(video_stop_step(*state_.video), 112u);  // the run is held at the next frame's step

    draw();
    EXPECT_NE(state_.recording_status.find("video"), std::string::npos) << state_.recording_status;
    std::shared_ptr<DiskRecording> none;
    EXPECT_EQ(stop_recording(none, state_.video, gpu_.device), "Saved in recordings/");
}

TEST_F(RecordingFrameTest, AVideoWithoutThePanelsTakesTheOverlaidFrameAndOneWithThemTheFrameItself) {
    publish();
    state_.settings.rec_data = false;
    for (const bool panels : {false, true}) {
        // The first pass leaves an overlay behind; without this reset the second pass, which must
        // draw none, would find it and fail.
        state_.video_overlay.reset();
        state_.video = std::make_shared<VideoRecorder>(video_start(root_ / fmt::format("video_{}.mp4", panels), panels));
        draw();
        ASSERT_TRUE(gpu_.device.poll(gpu::Maintain::wait()).has_value());
        const VideoRecorder& v = *state_.video;
        EXPECT_EQ(v.frames_sent + v.frames_dropped + v.in_flight.size(), 1u) << "panels " << panels;
        EXPECT_EQ(state_.video_overlay != nullptr, !panels) << "the legend overlay is drawn only without the panels";
        std::shared_ptr<DiskRecording> none;
        (void)stop_recording(none, state_.video, gpu_.device);
    }
}

}  // namespace
}  // namespace kestrum
