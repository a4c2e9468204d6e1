/*
 * Feeds synthetic I420 frames to the encoder thread and checks the MP4 on disk by probing or
 * decoding it. Most tests go through one helper that sends frames over a bounded channel, closes
 * it by destroying the sender, and waits for the thread's result before the file is read. The kill
 * test instead starts a fresh process that runs a disabled test, with its parameters passed in
 * environment variables. The last test checks the plane conversion on its own, without a thread or
 * a file.
 */
#include "app/record/mp4_encoder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <regex>
#include <system_error>
#include <thread>

#include "platform/video_encoder.hpp"
#include "support/fresh_process.hpp"
#include "video_probe.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;

// Gives a test its own folder and removes it with its contents at scope end. Declare it before any
// future or thread that writes into it, because locals are destroyed in reverse order.
struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrum-video-XXXXXX").string();
        // mkdtemp replaces the X's inside the string's own buffer, so the path is taken from the
        // pattern after the call. On failure the path stays empty.
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        // The overload with an error code reports failures there, where the other one would throw
        // out of a destructor.
        std::filesystem::remove_all(path, ignored);
    }
};

// A moving gradient, so that the encoder has something to code.
VideoFrame pattern_frame(std::uint32_t width, std::uint32_t height, std::uint64_t time) {
    // I420 holds one luma byte per pixel and two chroma planes of a quarter of that size: 320 ×
    // 240 gives 76,800 + 2 × 19,200 = 115,200 bytes.
    VideoFrame frame{std::vector<std::uint8_t>(std::size_t{width} * height * 3 / 2), width, height, time};
    const std::size_t luma = std::size_t{width} * height;
    // Luma runs from 16 to 215 along the diagonals, and the capture time shifts it, so frames at
    // different times differ.
    for (std::size_t i = 0; i < luma; ++i)
        frame.pixels[i] = static_cast<std::uint8_t>(16 + (i % width + i / width + time) % 200);
    for (std::size_t i = luma; i < frame.pixels.size(); ++i) frame.pixels[i] = static_cast<std::uint8_t>(64 + i % 128);
    return frame;
}

VideoFrame flat_frame(std::uint32_t width, std::uint32_t height, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    const std::size_t luma = std::size_t{width} * height;
    VideoFrame frame{std::vector<std::uint8_t>(luma * 3 / 2, y), width, height, 0};
    // U takes the first quarter-size plane after the luma and V the second: at 320 × 240 they
    // start at bytes 76,800 and 96,000.
    std::fill(frame.pixels.begin() + luma, frame.pixels.begin() + luma * 5 / 4, u);
    std::fill(frame.pixels.begin() + luma * 5 / 4, frame.pixels.end(), v);
    return frame;
}

// Runs the encoder thread over the given frames, sent as the capture side sends them.
std::expected<void, std::string> encode(const std::filesystem::path& file, std::vector<VideoFrame> frames) {
    auto [tx, rx] = make_bounded_channel<VideoFrame>(kVideoChannelCapacity);
    // A deferred launch would not run the encoder until get(), and the loop below would then wait
    // forever on a full channel.
    auto result = std::async(std::launch::async, video_encoder_thread, file, std::move(rx));
    for (auto& frame : frames) {
        while (true) {
            // The frame is passed as an lvalue, so it is still there for the next attempt when the
            // channel is full. A closed channel means the thread has ended, and its result tells
            // why.
            auto sent = tx.try_send(frame);
            if (sent || sent.error() == SendError::Closed) break;
            std::this_thread::sleep_for(1ms);
        }
    }
    { auto closed = std::move(tx); }
    // The sender died in the block above. Without that the encoder would keep waiting for frames
    // and get() would not return.
    return result.get();
}

// Capture times are in milliseconds, durations in ten-millionths of a second, so 33 ms is 330'000.
struct TimingCase {
    const char* name;
    std::vector<std::uint64_t> times;
    std::vector<std::int64_t> durations;
};

// The track starts with its first sample (a fragmented file has no edit list to shift it),
// and each sample lasts until the next capture time.
TEST(Mp4Encoder, SamplesKeepTheDistancesOfTheirCaptureTimes) {
    // Steady gives gaps of 33, 34 and 33 ms. A gap of zero or below becomes 1 ms, or 10'000, and
    // the last frame, which has no successor, lasts a thirtieth of a second.
    const TimingCase cases[] = {
        {"steady", {0, 33, 67, 100}, {330'000, 340'000, 330'000, 333'333}},
        {"late-start", {12, 45}, {330'000, 333'333}},
        {"same-time", {50, 50}, {10'000, 333'333}},
        {"time-going-back", {50, 40}, {10'000, 333'333}},
        {"single-frame", {7}, {333'333}},
    };
    TempFolder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = folder.path / (std::string(c.name) + ".mp4");
        std::vector<VideoFrame> frames;
        for (auto time : c.times) frames.push_back(pattern_frame(320, 240, time));
        ASSERT_TRUE(encode(file, frames).has_value());
        const auto video = test::probe_video(file);
        ASSERT_TRUE(video.read) << video.error;
        EXPECT_EQ(video.codec, "h264");
        EXPECT_EQ(video.profile, "High");
        EXPECT_EQ(video.width, 320);
        EXPECT_EQ(video.height, 240);
        EXPECT_EQ(video.frames, static_cast<int>(c.times.size()));
        // This holds for late-start too, whose first capture time is 12 ms.
        EXPECT_DOUBLE_EQ(video.start_time, 0.0);
        ASSERT_EQ(video.packets.size(), c.durations.size());
        EXPECT_EQ(video.packets[0].pts, 0);
        EXPECT_EQ(video.sample_durations(), c.durations);
    }
}

// Run in a child process only: encodes six seconds of frames at the frame rate the parent
// names into the file it names, and is killed while the encoder still holds the file open.
TEST(Mp4Encoder, DISABLED_EncodesUntilKilled) {
    // GoogleTest leaves out tests with the DISABLED_ prefix unless asked to run them, so a normal
    // run does not come here.
    const char* file = std::getenv("KESTRUM_KILLED_VIDEO");
    const char* rate = std::getenv("KESTRUM_KILLED_VIDEO_FPS");
    ASSERT_NE(file, nullptr);
    ASSERT_NE(rate, nullptr);
    const std::uint64_t fps = std::strtoull(rate, nullptr, 10);
    auto [tx, rx] = make_bounded_channel<VideoFrame>(kVideoChannelCapacity);
    // The receiver is moved into the closure and out again into the call, which is why the lambda
    // has to be mutable.
    std::thread encoder([file, receiver = std::move(rx)]() mutable {
        (void)video_encoder_thread(file, std::move(receiver));
    });
    for (std::uint64_t i = 0; i < 6 * fps; ++i) {
        // Integer division gives 0, 33, 66, 100 ms at 30 frames a second and 0, 200, 400 ms at 5.
        const VideoFrame frame = pattern_frame(160, 120, i * 1000 / fps);
        for (auto sent = tx.try_send(frame); !sent; sent = tx.try_send(frame)) {
            ASSERT_EQ(sent.error(), SendError::Full);
            std::this_thread::yield();
        }
    }
    // SIGKILL cannot be caught, so no destructor or buffer flush runs. The sender is still open
    // here, so the encoder has not been told to finish the file.
    std::raise(SIGKILL);
    encoder.join();
}

// A recording that is killed keeps its video up to the last finished fragment: at most a
// second short, whatever the frame rate, besides the frames still in the channel (4) and the
// one waiting for its duration.
TEST(Mp4Encoder, AKilledRecordingLosesAtMostItsLastSecond) {
    // With two rates, a fragment length counted in frames instead of time would show up as too
    // large a loss at the low rate.
    for (const int fps : {5, 30}) {
        SCOPED_TRACE(fps);
        TempFolder folder;
        const auto file = folder.path / "video.mp4";
        const std::string rate = std::to_string(fps);
        const auto child = test::run_test_in_fresh_process(
            "Mp4Encoder.DISABLED_EncodesUntilKilled",
            {{"KESTRUM_KILLED_VIDEO", file.c_str()}, {"KESTRUM_KILLED_VIDEO_FPS", rate.c_str()}});
        // A pass would mean that the child ended without being killed.
        EXPECT_FALSE(child.passed) << child.out;
        const auto video = test::probe_video(file);
        ASSERT_TRUE(video.read) << video.error;
        EXPECT_EQ(video.codec, "h264");
        EXPECT_EQ(video.width, 160);
        const int sent = 6 * fps;
        std::fprintf(stderr, "killed at %d frames/s: %d of %d frames kept\n", fps, video.frames, sent);
        // At 30 frames a second 180 are sent and at least 180 - 30 - 4 - 1 = 145 must remain; at 5
        // it is 20 of 30.
        EXPECT_GE(video.frames, sent - fps - static_cast<int>(kVideoChannelCapacity) - 1);
        EXPECT_LT(video.frames, sent);
    }
}

// The first frame sets the size. The one at 33 ms is dropped, so the first lasts until 67 ms,
// which is 670'000.
TEST(Mp4Encoder, AFrameOfAnotherSizeIsSkippedAndItsTimeGoesToTheFrameBefore) {
    TempFolder folder;
    const auto file = folder.path / "sizes.mp4";
    ASSERT_TRUE(encode(file, {pattern_frame(320, 240, 0), pattern_frame(160, 120, 33), pattern_frame(320, 240, 67)}));
    const auto video = test::probe_video(file);
    ASSERT_TRUE(video.read) << video.error;
    EXPECT_EQ(video.width, 320);
    EXPECT_EQ(video.frames, 2);
    ASSERT_EQ(video.packets.size(), 2u);
    EXPECT_EQ(video.sample_durations(), (std::vector<std::int64_t>{670'000, 333'333}));
}

TEST(Mp4Encoder, NoFrameLeavesNoFileAndTheSizeQueryText) {
    TempFolder folder;
    const auto file = folder.path / "empty.mp4";
    const auto result = encode(file, {});
    ASSERT_FALSE(result.has_value());
    // The expected text comes from the standard library, so it follows the wording of the
    // platform.
    EXPECT_EQ(result.error(), std::make_error_code(std::errc::no_such_file_or_directory).message());
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(Mp4Encoder, AFailedWriteEndsTheThreadWithTheLibraryTextAndRefusesLaterFrames) {
    TempFolder folder;
    const auto file = folder.path / "out.mp4";
    // /dev/full can be opened, but writes to it fail with ENOSPC, which gives a full disk on
    // demand.
    std::filesystem::create_symlink("/dev/full", file);
    auto [tx, rx] = make_bounded_channel<VideoFrame>(kVideoChannelCapacity);
    auto result = std::async(std::launch::async, video_encoder_thread, file, std::move(rx));
    // Noise codes into large packets, which soon fill the file's write buffer.
    std::mt19937 random(5);
    bool refused = false;
    // The failure shows only once buffered data is written out, so many frames may be accepted
    // first; the limit ends the loop if none is refused.
    for (std::uint64_t i = 0; i < 2000 && !refused; ++i) {
        VideoFrame frame = pattern_frame(320, 240, i * 33);
        for (auto& byte : frame.pixels) byte = static_cast<std::uint8_t>(random());
        while (true) {
            auto sent = tx.try_send(std::move(frame));
            if (sent) break;
            if (sent.error() == SendError::Closed) {
                refused = true;
                break;
            }
            // The refused frame was passed by move and may have lost its pixels, so a new one is
            // built for the retry.
            frame = pattern_frame(320, 240, i * 33);
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_TRUE(refused);
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    const auto text = result.get();
    ASSERT_FALSE(text.has_value());
    // ENOSPC as the library's negative error code.
    EXPECT_EQ(text.error(), "FFmpeg: No space left on device (0xFFFFFFE4)");
}

TEST(Mp4Encoder, AFlatGreyFrameDecodesBackToItsLuma) {
    TempFolder folder;
    const auto file = folder.path / "grey.mp4";
    ASSERT_TRUE(encode(file, {flat_frame(320, 240, 120, 128, 128)}));
    const auto decoded = test::decode_first_frame(file);
    ASSERT_EQ(decoded.size(), 320u * 240u * 3 / 2);
    // This is the luma in the middle of the picture, row 120 and column 160. The coding is lossy,
    // hence the tolerance of 2.
    EXPECT_NEAR(decoded[120 * 320 + 160], 120, 2);
}

// The different widths would reveal output that went to the wrong file or state shared between the
// encoders.
TEST(Mp4Encoder, TwoEncoderThreadsAtOnceWriteTwoFiles) {
    TempFolder folder;
    auto write = [&](const char* name, std::uint32_t width) {
        std::vector<VideoFrame> frames;
        for (std::uint64_t i = 0; i < 10; ++i) frames.push_back(pattern_frame(width, 120, i * 33));
        return encode(folder.path / name, frames);
    };
    auto first = std::async(std::launch::async, write, "a.mp4", 160);
    auto second = std::async(std::launch::async, write, "b.mp4", 200);
    ASSERT_TRUE(first.get().has_value());
    ASSERT_TRUE(second.get().has_value());
    const auto a = test::probe_video(folder.path / "a.mp4");
    const auto b = test::probe_video(folder.path / "b.mp4");
    EXPECT_EQ(a.frames, 10);
    EXPECT_EQ(a.width, 160);
    EXPECT_EQ(b.frames, 10);
    EXPECT_EQ(b.width, 200);
}

TEST(Mp4Encoder, Nv12KeepsTheLumaAndInterleavesTheChromaPlanes) {
    EXPECT_EQ(platform::nv12_size(1280, 720), 1'382'400u);
    std::vector<std::uint8_t> nv12;
    ASSERT_TRUE(i420_to_nv12(flat_frame(1280, 720, 1, 2, 3), nv12));
    EXPECT_EQ(nv12.size(), 1'382'400u);

    // 4 × 2: eight Y bytes, then U0 U1, then V0 V1.
    const VideoFrame small{{10, 11, 12, 13, 14, 15, 16, 17, 20, 21, 30, 31}, 4, 2, 0};
    // The output vector still holds the large frame, so the conversion also has to shrink it to 12
    // bytes.
    ASSERT_TRUE(i420_to_nv12(small, nv12));
    EXPECT_EQ(nv12, (std::vector<std::uint8_t>{10, 11, 12, 13, 14, 15, 16, 17, 20, 30, 21, 31}));

    // Luma and U need 8 + 2 = 10 bytes, so 9 end inside the U plane and the conversion must
    // refuse.
    VideoFrame short_frame = small;
    short_frame.pixels.resize(9);  // below width × height × 5/4
    EXPECT_FALSE(i420_to_nv12(short_frame, nv12));
}

}  // namespace
}  // namespace kestrum
