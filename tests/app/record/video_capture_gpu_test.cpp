/*
 * Drives the video recorder on a GPU device and checks which redraws become frames, how they are
 * stamped and what reaches the finished MP4. A tick records a copy of the texture into a read-back
 * buffer; once the commands are submitted, the buffer is mapped and collected, and its pixels go
 * to the encoder until video_finish closes the file. Time comes from a clock that the tests move
 * by hand, or from step numbers given to the simulation-time tick. The helpers keep the order
 * record, submit, wait, collect, since a buffer can be read only after its copy has run.
 */
#include "app/record/video_capture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/shell/app_state.hpp"
#include "app/shell/settings.hpp"
#include "app/shell/window_setup.hpp"
#include "gpu/bounded_wait.hpp"
#include "support/gpu_test_device.hpp"
#include "video_probe.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;

// COPY_SRC is what lets a frame be read back, and RENDER_ATTACHMENT lets redraw clear the texture
// to a colour. One test below leaves COPY_SRC out to get a texture that cannot be copied.
constexpr std::uint32_t kCopyable =
    gpu::TextureUsage::COPY_SRC | gpu::TextureUsage::COPY_DST | gpu::TextureUsage::RENDER_ATTACHMENT;

class VideoCapture : public test::GpuTest {
protected:
    void SetUp() override {
        test::GpuTest::SetUp();
        // mkdtemp replaces the six X in place, so the pattern must be a writable string, and
        // `folder` is set only after the call has succeeded.
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrum-capture-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        // The error_code form keeps a failed removal from throwing out of the tear-down.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    VideoRecorder start(const char* name = "video.mp4") {
        // The clock reads the fixture's `now` through `this`, so assigning to `now` moves the
        // recorder's time at once. The recorder must not use its clock after the fixture is gone.
        return video_start(folder / name, false, [this] { return now; });
    }

    gpu::Texture texture(std::uint32_t width, std::uint32_t height, std::uint32_t usage = kCopyable) const {
        return gpu.device.create_texture({.label = "capture source",
                                         .size = {width, height, 1},
                                         .format = gpu::TextureFormat::Bgra8Unorm,
                                         .usage = usage});
    }

    // One redraw: optionally clears the texture to a colour, runs the hooks, submits and
    // collects after the copy is done, as a later redraw would find it.
    void redraw(VideoRecorder& recorder, const gpu::Texture& target, std::uint64_t step = 0,
                std::optional<gpu::Color> colour = std::nullopt) {
        auto encoder = gpu.device.create_command_encoder();
        if (colour) {
            gpu::RenderPassColorAttachment attachment{.view = target.create_view(), .clear_value = *colour};
            auto pass = encoder.begin_render_pass({.label = "colour", .color_attachments = {attachment}});
            pass.end();
        }
        // Both hooks run on each redraw, yet at most one frame comes of it: the recorder's timing
        // decides which hook acts. A recorder on real time ignores the step, and one on simulation
        // time takes nothing from video_tick.
        video_tick(recorder, gpu.device, encoder, target, true);
        video_sim_time_tick(recorder, gpu.device, encoder, target, true, step);
        submit_and_collect(recorder, encoder);
    }

    // Submits and collects once the copies are done (mapping, then the finished mapping).
    void submit_and_collect(VideoRecorder& recorder, gpu::CommandEncoder& encoder) {
        gpu.queue.submit(encoder.finish());
        // The first round waits for the copy and lets the collect call ask for the mapping; the
        // second waits for that mapping and hands the frame on. With one round the buffer would
        // still be in flight.
        for (int round = 0; round < 2; ++round) {
            (void)gpu::wait_within(gpu.device, 10s);
            video_collect_frames(recorder, gpu.device);
        }
    }

    // Records a capture without collecting it, so that its buffer stays in flight.
    void capture_without_collecting(VideoRecorder& recorder, const gpu::Texture& target) {
        auto encoder = gpu.device.create_command_encoder();
        video_tick(recorder, gpu.device, encoder, target, true);
        gpu.queue.submit(encoder.finish());
    }

    // A fresh temporary folder for each test, so the fixed file names cannot clash.
    std::filesystem::path folder;
    VideoInstant now = VideoClock::now();
};

TEST_F(VideoCapture, ReadBackBuffersFollowTheTextureSize) {
    auto recorder = start();
    const auto large = texture(1281, 721);
    auto encoder = gpu.device.create_command_encoder();
    video_capture_frame(recorder, gpu.device, encoder, large, true, 0);
    ASSERT_EQ(recorder.in_flight.size(), 1u);
    const auto& frame = recorder.in_flight[0];
    EXPECT_EQ(frame.width, 1280u);
    EXPECT_EQ(frame.height, 720u);
    // The frame is cut to even sides, but the copy covers the whole texture: 1281 × 4 = 5124 bytes
    // a row, rounded up to a multiple of 256, is 21 × 256 = 5376. The 1280 kept pixels alone would
    // have needed just 5120. The buffer likewise holds all 721 rows.
    EXPECT_EQ(frame.bytes_per_row, 5376u);
    EXPECT_EQ(frame.buffer.size(), 5376u * 721u);
    EXPECT_EQ(frame.buffer.label(), "video frame");

    // Below 2 × 2 nothing is taken and nothing counted.
    video_capture_frame(recorder, gpu.device, encoder, texture(1, 5), true, 0);
    EXPECT_EQ(recorder.in_flight.size(), 1u);
    EXPECT_EQ(recorder.frames_dropped, 0u);
    submit_and_collect(recorder, encoder);
    ASSERT_EQ(recorder.free_buffers.size(), 1u);

    // The same size reuses the buffer; a new size releases it.
    const gpu::Buffer first = recorder.free_buffers[0];
    encoder = gpu.device.create_command_encoder();
    video_capture_frame(recorder, gpu.device, encoder, large, true, 40);
    // `buffers` counts the free ones and those in flight together, so reuse leaves it at 1. After
    // the change of size it is 1 again, as the old buffer goes and a new one comes.
    EXPECT_EQ(recorder.in_flight.back().buffer, first);
    EXPECT_EQ(recorder.buffers, 1u);
    submit_and_collect(recorder, encoder);
    encoder = gpu.device.create_command_encoder();
    video_capture_frame(recorder, gpu.device, encoder, texture(640, 360), true, 80);
    EXPECT_NE(recorder.in_flight.back().buffer, first);
    EXPECT_TRUE(recorder.free_buffers.empty());
    EXPECT_EQ(recorder.buffers, 1u);
    // This last frame is submitted but not collected, so video_finish meets it still in flight.
    gpu.queue.submit(encoder.finish());
    EXPECT_TRUE(video_finish(recorder, gpu.device).has_value());
}

TEST_F(VideoCapture, RealTimeTakesFramesOnItsDeadlinesAndPausesWithTheRun) {
    // A thirtieth of a second, cut to whole nanoseconds.
    const auto period = std::chrono::nanoseconds(33'333'333);
    const auto start_time = now;
    auto recorder = start();
    const auto target = texture(64, 32);

    now = start_time + 7ms;  // the first redraw after the start takes a frame at once
    redraw(recorder, target);
    EXPECT_EQ(recorder.frames_sent, 1u);
    ASSERT_TRUE(recorder.next_deadline);
    EXPECT_EQ(*recorder.next_deadline, start_time + 7ms + period);

    now = *recorder.next_deadline - 6ms;  // too early
    redraw(recorder, target);
    EXPECT_EQ(recorder.frames_sent, 1u);
    // Now 4 ms before the deadline. Together with the 6 ms check above this puts the tolerance
    // between the two values.
    now += 2ms;  // 4 ms early is near enough
    redraw(recorder, target);
    EXPECT_EQ(recorder.frames_sent, 2u);

    now += 1s;  // a stall: one frame, then the next at once, none owed for the second
    redraw(recorder, target);
    // After a long stall the deadline is not moved on period by period; it is set half a period
    // behind `now` (33,333,333 / 2, cut to 16,666,666). That makes the next redraw due at once and
    // puts the following deadline 16,666,667 ns ahead, so the lost second is not made up with a
    // burst of frames.
    EXPECT_EQ(*recorder.next_deadline, now - std::chrono::nanoseconds(16'666'666));
    redraw(recorder, target);
    EXPECT_EQ(recorder.frames_sent, 4u);
    EXPECT_EQ(recorder.frames_dropped, 0u);

    // Three read-backs in flight: a due frame is dropped and the deadline still moves.
    for (int i = 0; i < 3; ++i) {
        // Each round starts about half a period before the deadline and ends about half a period
        // after it, so each capture is due and takes a buffer of its own.
        now += period;
        capture_without_collecting(recorder, target);
    }
    EXPECT_EQ(recorder.buffers, 3u);
    now += period;
    const auto deadline = *recorder.next_deadline;
    // The deadline has passed, but with no buffer to spare the frame does not count as due. The
    // tick itself still notes the drop.
    EXPECT_FALSE(video_frame_due(recorder, now, 0));
    capture_without_collecting(recorder, target);
    EXPECT_EQ(recorder.frames_dropped, 1u);
    EXPECT_EQ(*recorder.next_deadline, deadline + period);
    redraw(recorder, target);  // not due yet; collects the three
    // Four frames sent before, the three collected here and the one dropped make eight.
    EXPECT_EQ(recorder.frames_sent + recorder.frames_dropped, 8u);

    // A pause of 2 s moves the start and the deadline by 2 s; nothing is due meanwhile.
    const auto start_before = recorder.start;
    const auto deadline_before = *recorder.next_deadline;
    video_set_held(recorder, true, now);
    // The status clock must stand still while held, so its value is taken at the moment of the
    // pause and compared after the 2 s.
    const double clock_at_pause = video_status(recorder, now).seconds;
    now += 2s;
    EXPECT_FALSE(video_frame_due(recorder, now, 0));
    EXPECT_DOUBLE_EQ(video_status(recorder, now).seconds, clock_at_pause);
    const auto sent = recorder.frames_sent;
    redraw(recorder, target);
    EXPECT_EQ(recorder.frames_sent, sent);
    video_set_held(recorder, false, now);
    EXPECT_EQ(recorder.start, start_before + 2s);
    EXPECT_EQ(*recorder.next_deadline, deadline_before + 2s);
    EXPECT_TRUE(video_finish(recorder, gpu.device).has_value());
}

// A frame's step is the base plus its number times the spacing, brought up to an even step. With
// base 100 and spacing 3 the raw steps 103, 106, 109, 112 and 115 become 104, 106, 110, 112 and
// 116. Rounding does not build up, since each step is worked out from the base. An odd start step
// moves the base up too, 37 to 38.
TEST(VideoTiming, SimulationTimeFramesFallDueOnEvenSteps) {
    struct Case {
        double steps_per_frame;
        std::uint64_t start_step;
        std::uint64_t base;
        std::vector<std::uint64_t> due;
    } const cases[] = {
        {2.0, 100, 100, {102, 104, 106}},
        {3.0, 100, 100, {104, 106, 110, 112, 116}},
        {2.0, 37, 38, {40}},
        {2.0, 40, 40, {42}},
    };
    for (const auto& c : cases) {
        VideoRecorder recorder;
        video_use_simulation_time(recorder, c.steps_per_frame, c.start_step);
        auto& sim = std::get<SimulationTime>(recorder.timing);
        EXPECT_EQ(sim.base_step, c.base);
        for (std::size_t i = 0; i < c.due.size(); ++i) {
            EXPECT_EQ(video_stop_step(recorder), c.due[i]) << c.steps_per_frame << " frame " << i + 1;
            // Raising the count by hand stands for a frame having been taken; `sim` is a reference
            // into the recorder, so video_stop_step sees the change.
            ++sim.frames_scheduled;
        }
    }
}

TEST_F(VideoCapture, SimulationTimeStampsFramesByTheirPlaceAndWaitsForABuffer) {
    auto recorder = start();
    video_use_simulation_time(recorder, 2.0, 100);
    const auto target = texture(64, 32);
    redraw(recorder, target, 101);  // before the due step
    EXPECT_EQ(recorder.frames_sent, 0u);
    std::vector<std::uint64_t> times;
    for (std::uint64_t step : {102, 104, 106, 108}) {
        auto encoder = gpu.device.create_command_encoder();
        video_sim_time_tick(recorder, gpu.device, encoder, target, true, step);
        ASSERT_FALSE(recorder.in_flight.empty());
        // The stamp is read before collecting, which empties `in_flight`.
        times.push_back(recorder.in_flight.back().time);
        submit_and_collect(recorder, encoder);
    }
    // Stamps are in milliseconds and depend on the frame's place alone: place 2 gives 2 × 1000 /
    // 30 = 66.7, rounded to 67. The steps and the clock play no part.
    EXPECT_EQ(times, (std::vector<std::uint64_t>{0, 33, 67, 100}));

    // Three read-backs in flight: the frame stays due, nothing is dropped, the run stays held.
    for (std::uint64_t step : {110, 112, 114}) {
        auto encoder = gpu.device.create_command_encoder();
        video_sim_time_tick(recorder, gpu.device, encoder, target, true, step);
        gpu.queue.submit(encoder.finish());
    }
    ASSERT_EQ(recorder.in_flight.size(), 3u);
    EXPECT_EQ(video_stop_step(recorder), 116u);
    EXPECT_FALSE(video_frame_due(recorder, now, 116));
    auto encoder = gpu.device.create_command_encoder();
    video_sim_time_tick(recorder, gpu.device, encoder, target, true, 116);
    gpu.queue.submit(encoder.finish());
    // Unlike real time, a frame without a buffer is neither dropped nor skipped: the stop step
    // stays at 116 until a buffer comes free, so the video has no gap.
    EXPECT_EQ(video_stop_step(recorder), 116u);
    EXPECT_EQ(recorder.frames_dropped, 0u);
    EXPECT_TRUE(video_finish(recorder, gpu.device).has_value());
    EXPECT_EQ(recorder.buffers, 0u);
}

TEST_F(VideoCapture, AFrameThatCanNeverBeCopiedIsCountedAndTheRunMovesOn) {
    auto recorder = start();
    video_use_simulation_time(recorder, 2.0, 100);
    const auto target = texture(64, 32, gpu::TextureUsage::RENDER_ATTACHMENT);
    redraw(recorder, target, 102);
    EXPECT_EQ(recorder.frames_dropped, 1u);
    // The schedule must move on although nothing was copied. If the frame stayed due, as it does
    // when buffers run short, the run would be held at step 102 for good.
    EXPECT_EQ(video_stop_step(recorder), 104u);
    redraw(recorder, target, 104);
    EXPECT_EQ(recorder.frames_dropped, 2u);
    EXPECT_EQ(video_stop_step(recorder), 106u);
    // On real time such a texture gives nothing at all.
    auto real = start("real.mp4");
    redraw(real, target);
    EXPECT_EQ(real.frames_dropped + real.frames_sent, 0u);
    // Both refused frames were counted as dropped, but a recording without one sent frame ends in
    // an error.
    EXPECT_FALSE(video_finish(recorder, gpu.device).has_value());  // no frame: no file
    EXPECT_FALSE(video_finish(real, gpu.device).has_value());
}

TEST_F(VideoCapture, AFailedEncoderDropsLaterFramesAndFinishesWithItsText) {
    auto recorder = video_start(folder / "missing" / "video.mp4", false, [this] { return now; });
    const auto target = texture(64, 32);
    redraw(recorder, target);
    EXPECT_EQ(recorder.frames_sent, 1u);  // the encoder fails on opening the file for it
    // The encoder fails in its own time, so the test polls: up to 200 rounds with a real 10 ms
    // sleep, about two seconds in all. The 40 ms added to `now` exceed the frame period, which
    // keeps the redraws due.
    for (int i = 0; i < 200 && recorder.frames_dropped == 0; ++i) {
        std::this_thread::sleep_for(10ms);
        now += 40ms;
        redraw(recorder, target);
    }
    EXPECT_GE(recorder.frames_dropped, 1u);
    const auto result = video_finish(recorder, gpu.device);
    ASSERT_FALSE(result.has_value());
    // The number is the error code −2, "no such file" (ENOENT), shown as an unsigned 32-bit value.
    EXPECT_EQ(result.error(), "FFmpeg: No such file or directory (0xFFFFFFFE)");
}

TEST_F(VideoCapture, AFailedMappingReleasesItsBufferWithoutACount) {
    auto recorder = start();
    const auto target = texture(64, 32);
    capture_without_collecting(recorder, target);
    ASSERT_EQ(recorder.in_flight.size(), 1u);
    // A mapping already open makes the frame's own request fail.
    recorder.in_flight[0].buffer.map_async(gpu::MapMode::Read, [](auto) {});
    (void)gpu::wait_within(gpu.device, 10s);
    video_collect_frames(recorder, gpu.device);
    EXPECT_TRUE(recorder.in_flight.empty());
    // Zero means that the buffer was given up, not put back among the free ones for reuse.
    EXPECT_EQ(recorder.buffers, 0u);
    EXPECT_EQ(recorder.frames_sent + recorder.frames_dropped, 0u);
    (void)video_finish(recorder, gpu.device);
}

TEST_F(VideoCapture, ChangingColoursRecordIntoAnMp4OfTheEvenSize) {
    auto recorder = start();
    const auto target = texture(321, 241);
    for (int i = 0; i < 30; ++i) {
        // Slightly more than the 33.3 ms period, so all 30 redraws are due.
        now += 34ms;
        // R, G, B = 200, 60, 30 first, then other colours.
        const gpu::Color colour{(200.0 - 5 * i) / 255.0, (60.0 + 5 * i) / 255.0, 30.0 / 255.0, 1.0};
        redraw(recorder, target, 0, colour);
    }
    // Whether a frame is sent or dropped depends on how fast the encoder keeps up, so only the sum
    // is fixed. The file must then hold exactly the sent ones.
    EXPECT_EQ(recorder.frames_sent + recorder.frames_dropped, 30u);
    const auto sent = recorder.frames_sent;
    ASSERT_TRUE(video_finish(recorder, gpu.device).has_value());
    const auto video = test::probe_video(folder / "video.mp4");
    ASSERT_TRUE(video.read) << video.error;
    EXPECT_EQ(video.frames, static_cast<int>(sent));
    EXPECT_EQ(video.width, 320);
    EXPECT_EQ(video.height, 240);
    // Y = 16 + ⌊21,690 / 256⌋, U = 128 + ⌊−34,720 / 1024⌋, V = 128 + ⌊64,880 / 1024⌋.
    const auto decoded = test::decode_first_frame(folder / "video.mp4");
    ASSERT_EQ(decoded.size(), 320u * 240u * 3 / 2);
    const std::size_t luma = 320 * 240;
    // The middle pixel of each plane. The Y plane is 320 × 240; U follows it at half the width and
    // height, 160 bytes a row, and V starts a quarter of the luma size later. The margin of 3
    // allows for lossy encoding.
    EXPECT_NEAR(decoded[120 * 320 + 160], 100, 3);
    EXPECT_NEAR(decoded[luma + 60 * 160 + 80], 94, 3);
    EXPECT_NEAR(decoded[luma + luma / 4 + 60 * 160 + 80], 191, 3);
}

// The arguments 20 and 0.05 give 20 / 0.05 = 400 coarse steps per D/U. Asked for 1 D/U per video
// second, 30 frames share 400 steps, or 13.33 each. Asked for 0.1, a frame would get 40 / 30 =
// 1.33 steps, which is raised to 2; then 60 steps pass per video second, and 60 / 400 = 0.150 is
// what the line reports.
TEST_F(VideoCapture, StartRuleSwitchesToSimulationTimeWithItsLine) {
    struct Case {
        double du_per_s;
        double steps_per_frame;
        const char* line;
    } const cases[] = {
        {1.0, 400.0 / 30.0,
         "Rec video on simulation time: a frame every 13.33 coarse steps (1.000 D/U per video second, asked 1.000)\n"},
        {0.1, 2.0,
         "Rec video on simulation time: a frame every 2.00 coarse steps (0.150 D/U per video second, asked 0.100)\n"},
    };
    Settings settings;
    settings.rec_sim_time = true;
    for (const auto& c : cases) {
        settings.rec_du_per_s = c.du_per_s;
        testing::internal::CaptureStdout();
        auto recorder = start_recording_video(folder, settings, false, 20.0, 0.05, 37);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        const auto* sim = std::get_if<SimulationTime>(&recorder.timing);
        ASSERT_NE(sim, nullptr);
        EXPECT_DOUBLE_EQ(sim->steps_per_frame, c.steps_per_frame);
        // Start step 37 is odd, so the base is the next even step.
        EXPECT_EQ(sim->base_step, 38u);
        EXPECT_EQ(recorder.folder_name, folder.filename().string());
        (void)video_finish(recorder, gpu.device);
    }
    // An animation job paces the run: the video stays on real time, silently.
    testing::internal::CaptureStdout();
    // Only the third argument differs from the calls above: `true` wins over the rec_sim_time
    // setting.
    auto paced = start_recording_video(folder, settings, true, 20.0, 0.05, 37);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(std::holds_alternative<RealTime>(paced.timing));
    (void)video_finish(paced, gpu.device);
}

TEST_F(VideoCapture, DroppingTheStateFinishesTheVideoOnTheWindowsDevice) {
    for (bool with_device : {true, false}) {
        SCOPED_TRACE(with_device ? "with the device" : "without it");
        const auto recording = folder / (with_device ? "rec-a" : "rec-b");
        std::filesystem::create_directories(recording);
        AppState state = default_app_state();
        state.video = std::make_shared<VideoRecorder>(start_recording_video(recording, Settings{}, false, 20, 0.05, 0));
        // start_recording_video sets its own clock, so it is replaced by the fixture's before the
        // first redraw.
        state.video->clock = [this] { return now; };
        redraw(*state.video, texture(64, 32));
        if (with_device) {
            state.graphics = std::make_shared<WindowGraphics>();
            // drop_app_state needs this device to finish the video. Without graphics it still lets
            // go of the recorder, but prints nothing.
            state.graphics->view_device = gpu.device;
        }
        testing::internal::CaptureStdout();
        drop_app_state(state);
        const auto out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(state.video);
        if (with_device) {
            EXPECT_EQ(out, "kestrum: video finished on exit: recordings/rec-a\n");
            const auto video = test::probe_video(recording / "video.mp4");
            EXPECT_TRUE(video.read) << video.error;
            EXPECT_EQ(video.frames, 1);
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

}  // namespace
}  // namespace kestrum
