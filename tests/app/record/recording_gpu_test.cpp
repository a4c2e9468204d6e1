// A disk recording end to end on the test device: the Rec start makes the Freeze loop, the
// frame's captures reach the recording through the Freeze read-backs, the video takes a frame
// of its own each time, and stopping writes recording.json, the frame files and video.mp4.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fstream>
#include <iterator>
#include "app/project/json.hpp"
#include "app/record/freeze_capture.hpp"
#include "app/record/freeze_loop.hpp"
#include "app/record/recording_writer.hpp"
#include "app/record/video_capture.hpp"
#include "app/shell/app_state.hpp"
#include "freeze_fixture.hpp"
#include "video_probe.hpp"

namespace kestrum::test {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class RecordingGpu : public FreezeGpuSuite<RecordingGpu> {
protected:
    void SetUp() override {
        FreezeGpuSuite::SetUp();
        std::string pattern = (fs::temp_directory_path() / "kestrum-recording-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        coarse = spec_of({4, 3, 2}, [](auto i, auto j, auto k) { return varied(i, j, k); });
        fine = spec_of({3, 2, 2}, [](auto i, auto j, auto k) { return varied(i, j, k, 0.5f); });
        run = views_of({make_level(gpu().device, gpu().queue, coarse), make_level(gpu().device, gpu().queue, fine)});
        app.settings.rec_data = true;
        app.settings.clip_every = 1.0;  // a capture every step
        app.settings.clip_res.set("1");
        app.project_folder = root / "Wing";
        app.project_name = "Wing";
    }
    void TearDown() override {
        app.recording.reset();
        app.video.reset();
        app.freeze.reset();
        FreezeGpuSuite::TearDown();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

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
        const auto completed = freeze_collect_readbacks(app, gpu().device);
        if (app.recording) hand_off_recording_frames(*app.recording, completed, *app.freeze, app.force_history, run);
        auto encoder = gpu().device.create_command_encoder();
        freeze_capture_frame(app, gpu().device, gpu().queue, encoder, step, run);
        if (app.video) video_capture_frame(*app.video, gpu().device, encoder, view, true, step * 33);
        gpu().queue.submit(encoder.finish());
        if (app.freeze) freeze_request_readbacks(*app.freeze);
        EXPECT_TRUE(gpu().device.poll(gpu::Maintain::wait()).has_value());
        if (app.video) video_collect_frames(*app.video, gpu().device);
        return completed.size();
    }

    // Steps 0, 1, … until `frames` captures reached the recording.
    void record(std::size_t frames, const gpu::Texture& view) {
        std::size_t taken = 0;
        for (std::uint64_t step = 0; taken < frames && step < 4 * frames + 8; ++step) taken += frame(step, view);
        ASSERT_EQ(taken, frames);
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
    const std::uint64_t sent = app.video->frames_sent;
    EXPECT_EQ(stop_recording(app.recording, app.video, gpu().device), "Saved in recordings/" + name);
    EXPECT_EQ(app.recording, nullptr);
    EXPECT_EQ(app.video, nullptr);

    const auto document = parse_json_document(read(folder / "recording.json"));
    ASSERT_TRUE(document) << document.error();
    const double frame_bytes = *json_object_get(*document, "frameBytes")->as_number();
    EXPECT_EQ(frame_bytes, 8.0 * (24 + 12));
    EXPECT_EQ(*json_object_get(*document, "everySteps")->as_number(), 1.0);
    const JsonArray& frames = *json_object_get(*document, "frames")->as_array();
    ASSERT_EQ(frames.size(), 10u);
    // Every frame is both levels' fields, coarse first, as the run holds them.
    Words words = field_words(coarse.dims, coarse.field);
    const Words fine_words = field_words(fine.dims, fine.field);
    words.insert(words.end(), fine_words.begin(), fine_words.end());
    const std::string expected(reinterpret_cast<const char*>(words.data()), words.size() * 4);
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

TEST_F(RecordingGpu, AFailingVideoFailsTheSave) {
    ASSERT_TRUE(start_recording(app, run, gpu().device)) << app.recording_notice;
    app.video = std::make_shared<VideoRecorder>(video_start(root / "missing" / "video.mp4", false));
    record(2, texture());
    const std::string notice = stop_recording(app.recording, app.video, gpu().device);
    EXPECT_EQ(notice, "Saving the recording failed: FFmpeg: No such file or directory (0xFFFFFFFE)");
}

}  // namespace
}  // namespace kestrum::test
