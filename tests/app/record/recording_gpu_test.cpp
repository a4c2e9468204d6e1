// A disk recording end to end on the test device: the Rec start makes the Freeze loop, the
// frame's captures reach the recording through the Freeze read-backs, the video takes a frame
// of its own each time, and stopping writes recording.json, the frame files and video.mp4.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fstream>
#include <iterator>
#include "app/project/json.hpp"
#include "app/record/freeze_capture.hpp"
#include "app/record/freeze_loop.hpp"
#include "app/record/recording_writer.hpp"
#include "app/record/open_recording.hpp"
#include "app/record/recording_playback.hpp"
#include "app/record/video_capture.hpp"
#include "app/shell/app_state.hpp"
#include "freeze_fixture.hpp"
#include "support/stl_bytes.hpp"
#include "video_probe.hpp"

namespace kestrum::test {
namespace {

namespace fs = std::filesystem;

// Runs recording, stopping and reopening with real GPU work and real files. The fixture's frame()
// plays one redraw: it hands over finished read-backs, captures the step, submits and waits for
// the device, so a capture reaches the recording in a later call than the one that made it.
// record() repeats this until enough captures have arrived, and recorded_folder() turns it into a
// finished recording for the tests that reopen one. What lands on disk or comes back from it is
// compared with expected_frame().
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test gets a temporary folder and a run of two small levels, 24 and 12 cells. coarse and
// fine are the source both of the GPU levels in run and of the expected bytes, so changing them
// after SetUp would make the two disagree.
class RecordingGpu : public FreezeGpuSuite<RecordingGpu> {
protected:
    void SetUp() override {
        FreezeGpuSuite::SetUp();
        std::string pattern = (fs::temp_directory_path() / "kestrum-recording-XXXXXX").string();
        // mkdtemp writes the chosen name over the XXXXXX in place, so root can be taken from
        // pattern only after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        coarse = spec_of({4, 3, 2}, [](auto i, auto j, auto k) { return varied(i, j, k); });
        fine = spec_of({3, 2, 2}, [](auto i, auto j, auto k) { return varied(i, j, k, 0.5f); });
        // The order matters: coarse is level 0, and a frame's bytes follow the same order.
        run = views_of({make_level(gpu().device, gpu().queue, coarse), make_level(gpu().device, gpu().queue, fine)});
        app.settings.rec_data = true;
        app.settings.clip_every = 1.0;  // a capture every step
        app.settings.clip_res.set("1");
        app.project_folder = root / "Wing";
        app.project_name = "Wing";
        const auto stl = binary_stl(box_triangles({0, 0, 0}, {1, 1, 1}));
        // The temporary stream closes at the end of the statement, so the model is completely on
        // disk before scene_source points to it.
        std::ofstream(root / "car.stl", std::ios::binary).write(reinterpret_cast<const char*>(stl.data()),
                                                                static_cast<std::streamsize>(stl.size()));
        app.scene_source.emplace();
        app.scene_source->path = (root / "car.stl").string();
        app.model_summary.emplace();
        app.model_summary->name = "car.stl";
    }
    // The recording, video and loop go before the base class tears down, as they work with the
    // suite's device, and the folder goes last, once nothing of the test still writes to it. The
    // error_code overload keeps a failed removal from throwing.
    void TearDown() override {
        app.recording.reset();
        app.video.reset();
        app.freeze.reset();
        FreezeGpuSuite::TearDown();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // The tests never draw into this texture: the video is checked for its codec and frame count,
    // not for its pixels.
    gpu::Texture texture() const {
        return gpu().device.create_texture(
            {.label = "recorded view",
             .size = {64, 32, 1},
             .format = gpu::TextureFormat::Bgra8Unorm,
             .usage = gpu::TextureUsage::COPY_SRC | gpu::TextureUsage::COPY_DST |
                      gpu::TextureUsage::RENDER_ATTACHMENT});
    }

    // One redraw of the recording's part: the read-backs reach the recording, then this
    // step's capture and a video frame are recorded and submitted. Completed captures count.
    std::size_t frame(std::uint64_t step, const gpu::Texture& view) {
        // Collected before this step is captured, so the returned count belongs to earlier calls
        // and the first call has nothing to count.
        const auto completed = freeze_collect_readbacks(app, gpu().device);
        // A busy writer skips frames by design; these tests record every frame, so each frame
        // waits until the writer has caught up, however slow the machine.
        for (int i = 0; app.recording && app.recording->pending->load() > 0 && i < 30000; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Relies on app.freeze being set whenever a recording runs; start_recording creates it,
        // and recorded_folder() therefore drops it only after the stop.
        if (app.recording) hand_off_recording_frames(*app.recording, completed, *app.freeze, app.force_history, run);
        auto encoder = gpu().device.create_command_encoder();
        freeze_capture_frame(app, gpu().device, gpu().queue, encoder, step, run);
        if (app.video) video_capture_frame(*app.video, gpu().device, encoder, view, true, step * 33);
        gpu().queue.submit(encoder.finish());
        // Asked for after the submit, because the copies to be read back are part of the commands
        // just submitted.
        if (app.freeze) freeze_request_readbacks(*app.freeze);
        // Waiting here lets the requested read-backs finish within this call, so the next one can
        // collect them. Without it the number of steps a test needs would depend on the speed of
        // the device.
        EXPECT_TRUE(gpu().device.poll(gpu::Maintain::wait()).has_value());
        if (app.video) video_collect_frames(*app.video, gpu().device);
        return completed.size();
    }

    // Steps 0, 1, … until `frames` captures reached the recording.
    void record(std::size_t frames, const gpu::Texture& view) {
        std::size_t taken = 0;
        // The step limit, 48 for ten captures, ends the loop with a failed count instead of
        // hanging when captures stop arriving.
        for (std::uint64_t step = 0; taken < frames && step < 4 * frames + 8; ++step) taken += frame(step, view);
        ASSERT_EQ(taken, frames);
    }

    // A finished recording of ten frames without video; its folder.
    fs::path recorded_folder() {
        EXPECT_TRUE(start_recording(app, run, gpu().device)) << app.recording_notice;
        // Copied now because stop_recording leaves app.recording null.
        const fs::path folder = app.recording->folder;
        record(10, texture());
        EXPECT_EQ(stop_recording(app.recording, app.video, gpu().device), "Saved in recordings/" + folder.filename().string());
        app.freeze.reset();
        return folder;
    }

    // Both levels' fields, coarse first: every frame of these tests.
    std::string expected_frame() const {
        // 36 cells of 8 bytes give 72 words or 288 bytes. Nothing steps the run between captures,
        // so one expected text serves for each frame.
        Words words = field_words(coarse.dims, coarse.field);
        const Words fine_words = field_words(fine.dims, fine.field);
        words.insert(words.end(), fine_words.begin(), fine_words.end());
        return std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4);
    }

    fs::path root;
    LevelSpec coarse, fine;
    ModelViews run;
    AppState app;
};

TEST_F(RecordingGpu, TenCapturesBecomeTenFrameFilesAndAVideo) {
    app.settings.rec_video = true;
    ASSERT_TRUE(start_recording(app, run, gpu().device)) << app.recording_notice;
    ASSERT_TRUE(app.freeze);
    ASSERT_TRUE(app.video);
    const fs::path folder = app.recording->folder;
    const std::string name = app.recording->name;
    const auto view = texture();
    record(10, view);
    // Read before the stop, which clears app.video. The finished file must hold exactly this many
    // frames, so none may get lost while the video is being closed.
    const std::uint64_t sent = app.video->frames_sent;
    EXPECT_EQ(stop_recording(app.recording, app.video, gpu().device), "Saved in recordings/" + name);
    EXPECT_EQ(app.recording, nullptr);
    EXPECT_EQ(app.video, nullptr);

    const auto document = parse_json_document(read(folder / "recording.json"));
    ASSERT_TRUE(document) << document.error();
    const double frame_bytes = *json_object_get(*document, "frameBytes")->as_number();
    // 8 bytes a cell over both levels: 288.
    EXPECT_EQ(frame_bytes, 8.0 * (24 + 12));
    EXPECT_EQ(*json_object_get(*document, "everySteps")->as_number(), 1.0);
    const JsonArray& frames = *json_object_get(*document, "frames")->as_array();
    ASSERT_EQ(frames.size(), 10u);
    // Every frame is both levels' fields, coarse first, as the run holds them.
    const std::string expected = expected_frame();
    for (const JsonValue& element : frames) {
        const std::string file = *json_object_get(element, "file")->as_string();
        EXPECT_EQ(read(folder / file), expected) << file;
    }

    const auto video = probe_video(folder / "video.mp4");
    ASSERT_TRUE(video.read) << video.error;
    EXPECT_EQ(video.codec, "h264");
    EXPECT_GT(sent, 0u);
    EXPECT_EQ(video.frames, static_cast<int>(sent));
}

// The recording starts without a video and then gets a recorder whose target folder does not
// exist. The two captures still go through, and the error appears in the notice of the stop.
// 0xFFFFFFFE is -2 in 32 bits, FFmpeg's negated ENOENT.
TEST_F(RecordingGpu, AFailingVideoFailsTheSave) {
    ASSERT_TRUE(start_recording(app, run, gpu().device)) << app.recording_notice;
    app.video = std::make_shared<VideoRecorder>(video_start(root / "missing" / "video.mp4", false));
    record(2, texture());
    const std::string notice = stop_recording(app.recording, app.video, gpu().device);
    EXPECT_EQ(notice, "Saving the recording failed: FFmpeg: No such file or directory (0xFFFFFFFE)");
}

TEST_F(RecordingGpu, TheRecordingOpensOnItsGridAndPlaysEveryFrameFromDisk) {
    const fs::path folder = recorded_folder();
    EXPECT_TRUE(fs::is_regular_file(folder / "project.wtproj"));
    AppState opened;
    ASSERT_TRUE(open_recording(opened, folder));
    // Opening is a two-step affair: the recording waits until its grid has been compared with the
    // levels of a run. On a match it moves from waiting_recording to opened_recording and playback
    // starts.
    check_opened_recording_grid(opened, run, gpu().device);
    const std::string name = folder.filename().string();
    const std::string prefix = "Playing recording " + name + " · 10 frames · ";
    // rfind with position 0 tests for a prefix. The length of the recording between prefix and
    // ending is left open.
    EXPECT_EQ(opened.status_message.rfind(prefix, 0), 0u) << opened.status_message;
    // Four frames in memory for ten in the recording means the loop below cannot be served from
    // memory alone and has to load while it advances.
    EXPECT_TRUE(opened.status_message.ends_with(" D/U · 4 frames in GPU memory")) << opened.status_message;
    ASSERT_TRUE(opened.opened_recording);
    EXPECT_EQ(opened.waiting_recording, nullptr);
    ASSERT_TRUE(opened.freeze);
    EXPECT_TRUE(opened.freeze_playing);
    // opened began as an empty state, so these samples come from the recording and not from the
    // run that made it.
    ASSERT_EQ(opened.force_history.size(), 10u);
    const RecordingPlayback& playback = *opened.opened_recording;
    // One sample per frame at step × u / cellsPerD (0.005 D/U a step).
    EXPECT_DOUBLE_EQ(opened.force_history[3].time_du, static_cast<double>(playback.frames[3].step) * 0.005);

    // Each frame comes from its file once the position reaches it.
    const std::string expected = expected_frame();
    FreezeLoop& loop = *opened.freeze;
    for (std::uint64_t frame = 0; frame < 10; ++frame) {
        loop.position = static_cast<double>(frame);
        // A frame need not be there right after a request, so the request is repeated with a 1 ms
        // pause, at most 2,000 times for each frame.
        for (int i = 0; i < 2000 && !freeze_slot_present(loop, frame); ++i) {
            request_recording_frames(opened);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto bytes = freeze_frame_bytes(loop, frame);
        ASSERT_TRUE(bytes) << frame;
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), expected) << frame;
    }
    // playback refers to an object held by opened, so this has to come before drop_app_state.
    EXPECT_FALSE(playback.last_error) << *playback.last_error;
    drop_app_state(opened);
}

TEST_F(RecordingGpu, TheGridCheckRefusesAnotherGridOrFrameFormat) {
    const fs::path folder = recorded_folder();
    // Each case breaks one thing. 296 bytes is one cell more than the grid's 288, with the levels
    // untouched; the second changes the fine level's dims but keeps frameBytes, so the format
    // passes and the grid fails; the third hides the levels, which counts as a grid mismatch.
    const struct {
        const char* member;
        const char* replacement;
        const char* status;
    } cases[] = {
        {R"("frameBytes":288)", R"("frameBytes":296)",
         "Open recording failed: This recording uses a different frame format (made with another solver or "
         "version)."},
        {R"({"level":1,"dims":[3,2,2])", R"({"level":1,"dims":[3,2,3])",
         "Open recording failed: The grid of this recording does not match the project settings."},
        {R"("levels":)", R"("levelsGone":)",
         "Open recording failed: The grid of this recording does not match the project settings."},
    };
    // Each case edits this untouched copy, so the changes do not add up.
    const std::string original = read(folder / "recording.json");
    for (const auto& c : cases) {
        std::string text = original;
        const auto at = text.find(c.member);
        ASSERT_NE(at, std::string::npos) << c.member;
        text.replace(at, std::string(c.member).size(), c.replacement);
        std::ofstream(folder / "recording.json", std::ios::binary) << text;
        AppState opened;
        // Opening still succeeds with the edited file; the refusal comes from the grid check.
        ASSERT_TRUE(open_recording(opened, folder));
        // Stands for a loop already in use. Comparing the pointer afterwards shows that a refused
        // recording leaves it in place.
        opened.freeze = std::make_shared<FreezeLoop>();
        const FreezeLoop* before = opened.freeze.get();
        check_opened_recording_grid(opened, run, gpu().device);
        EXPECT_EQ(opened.status_message, c.status);
        EXPECT_EQ(opened.waiting_recording, nullptr);
        EXPECT_EQ(opened.opened_recording, nullptr);
        EXPECT_EQ(opened.freeze.get(), before);
        drop_app_state(opened);
    }
}

}  // namespace
}  // namespace kestrum::test
