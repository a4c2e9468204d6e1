#pragma once
// Video capture: the image the window presents goes into an MP4 without the window ever
// waiting. The frame texture is copied into read-back buffers inside the frame's own command
// encoder, the pixels are converted to planar 4:2:0 on workers once their read-back has
// finished, and each frame goes to the encoder thread over a bounded channel. Frames follow
// wall-clock time or simulation time (a frame every fixed number of coarse steps, with the
// run held at each frame's due step until the frame is taken). Used on the window's thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/record/mp4_encoder.hpp"
#include "app/shell/frame_target.hpp"
#include "core/channel.hpp"
#include "gpu/gpu.hpp"

namespace kestrum {

struct Settings;

using VideoClock = std::chrono::steady_clock;
using VideoInstant = VideoClock::time_point;

// A frame every 1/30 s of wall-clock time, stamped with its time since the start.
struct RealTime {};

// A frame every `steps_per_frame` coarse steps counted from the even `base_step`, stamped
// with its place in a 30 frames/s sequence.
struct SimulationTime {
    double steps_per_frame = 2.0;
    std::uint64_t base_step = 0;
    std::uint64_t frames_scheduled = 1;
    double ms_per_frame = 1000.0 / 30.0;
};

using VideoTiming = std::variant<RealTime, SimulationTime>;

// Where one read-back stands; shared with the mapping callback.
enum class ReadbackState : std::uint8_t { Idle = 0, Ready = 1, Failed = 2, Pending = 3 };

struct PendingVideoFrame {
    gpu::Buffer buffer;
    std::shared_ptr<std::atomic<std::uint8_t>> state;
    std::uint64_t time = 0;  // ms
    std::uint32_t width = 0;   // even
    std::uint32_t height = 0;  // even
    std::uint32_t bytes_per_row = 0;
    bool bgra = true;
};

// The encoder thread and the sending end of its channel. Releasing it closes the channel
// and waits for the thread, which then writes what it has and ends the file.
struct VideoEncoderLink {
    Sender<VideoFrame> sender;
    std::future<std::expected<void, std::string>> result;
    std::thread thread;

    VideoEncoderLink() = default;
    VideoEncoderLink(const VideoEncoderLink&) = delete;
    VideoEncoderLink& operator=(const VideoEncoderLink&) = delete;
    ~VideoEncoderLink();
};

struct VideoRecorder {
    VideoTiming timing = RealTime{};
    std::unique_ptr<VideoEncoderLink> encoder{};  // none once finished
    std::vector<gpu::Buffer> free_buffers{};
    std::vector<PendingVideoFrame> in_flight{};  // in the order of capture
    VideoInstant start{};                         // moved later by pauses
    std::optional<VideoInstant> next_deadline{};
    std::optional<VideoInstant> paused_since{};
    std::uint64_t buffers = 0;  // read-back buffers in existence, free or in flight
    std::uint64_t frames_sent = 0;
    std::uint64_t frames_dropped = 0;
    bool include_panels = false;
    std::string folder_name{};  // of the recording the video belongs to, if any
    std::function<VideoInstant()> clock = VideoClock::now;
};

inline constexpr std::uint64_t kMaxVideoBuffers = 3;

// Opens the channel, starts the encoder thread writing `path` and returns a recorder on
// wall-clock time started now.
VideoRecorder video_start(const std::filesystem::path& path, bool include_panels,
                          std::function<VideoInstant()> clock = VideoClock::now);

// Switches to simulation time from the next even step at or after `current_step`.
void video_use_simulation_time(VideoRecorder& recorder, double steps_per_frame, std::uint64_t current_step);

// The step at which the next simulation-time frame is due: base + 2 × round(n × steps per
// frame × 0.5), at least base + 2 for n ≥ 1.
std::uint64_t video_due_step(const SimulationTime& timing);

// The step the run must not pass for the recording video: its next frame's due step on
// simulation time, none on wall-clock time.
std::optional<std::uint64_t> video_stop_step(const VideoRecorder& recorder);

// Pauses (held) and resumes the wall-clock clock; a pause moves the start and the deadline.
void video_set_held(VideoRecorder& recorder, bool held, VideoInstant now);

// Whether this redraw would copy a frame, by the timing and buffer rules alone.
bool video_frame_due(const VideoRecorder& recorder, VideoInstant now, std::uint64_t current_step);

// The wall-clock hook of one redraw.
void video_tick(VideoRecorder& recorder, const gpu::Device& device, gpu::CommandEncoder& encoder,
                const gpu::Texture& texture, bool bgra);

// The simulation-time hook of one redraw, after `video_tick`.
void video_sim_time_tick(VideoRecorder& recorder, const gpu::Device& device, gpu::CommandEncoder& encoder,
                         const gpu::Texture& texture, bool bgra, std::uint64_t current_step);

// Records the copy of one frame into the redraw's encoder.
void video_capture_frame(VideoRecorder& recorder, const gpu::Device& device, gpu::CommandEncoder& encoder,
                         const gpu::Texture& texture, bool bgra, std::uint64_t time_ms);

// Collects finished read-backs and hands them to the encoder; call after the redraw's
// submission. Never waits.
void video_collect_frames(VideoRecorder& recorder, const gpu::Device& device);

// Collects what is still in flight (at most 200 rounds of up to 50 ms), closes the channel
// and waits for the encoder thread; its result, or "video thread failed".
std::expected<void, std::string> video_finish(VideoRecorder& recorder, const gpu::Device& device);

// The video's clock (since the start, pauses left out) and its frames sent, for the
// recording status line.
VideoStatus video_status(const VideoRecorder& recorder, VideoInstant now);

// Whether video frames can be copied out of this texture.
bool video_copy_source(const gpu::Texture& texture);

// Whether frames of this texture format are B, G, R, A bytes.
bool is_bgra_format(gpu::TextureFormat format);

// Starts the recording video of a disk recording: video.mp4 in `folder`, with the panels as
// the settings say, switched to simulation time when they ask for it and no animation job
// paces the run (printing the line that says how often a frame is taken).
VideoRecorder start_recording_video(const std::filesystem::path& folder, const Settings& settings,
                                    bool animation_paces_run, double cells_per_d, double inflow_u,
                                    std::uint64_t current_step);

// One conversion worker's share: the row pairs [first_pair, first_pair + pairs) of the
// read-back image and the matching parts of the three planes.
struct ConversionBand {
    std::span<const std::uint8_t> source;  // the whole read-back image
    std::uint32_t bytes_per_row = 0;       // row pitch of `source`
    std::uint32_t width = 0;               // even width of the frame
    std::uint32_t first_pair = 0;
    std::uint32_t pairs = 0;
    std::span<std::uint8_t> y;  // 2 × pairs × width bytes
    std::span<std::uint8_t> u;  // pairs × width/2 bytes
    std::span<std::uint8_t> v;  // pairs × width/2 bytes
    bool bgra = true;           // pixels are B, G, R, A (else R, G, B, A)
};

// Converts one band with the BT.601 limited-range coefficients scaled by 256, in 32-bit
// floating point where every product and sum is exact: Y = 16 + ⌊(66 R + 129 G + 25 B) / 256⌋
// per pixel, U and V from the sums over each 2 × 2 block.
void convert_bgra_rows_to_yuv420(const ConversionBand& band);

// Conversion workers on this machine: the processor count, at most 16, 4 when unknown.
unsigned conversion_workers();

// Converts a `width` × `height` frame (both even) of `source` into `pixels` (Y, then U, then V
// planes, width × height × 3/2 bytes) on `workers` scoped threads, one band of row pairs each.
// False, converting nothing, when `source` or `pixels` is too short.
bool convert_frame_to_yuv420(std::span<const std::uint8_t> source, std::uint32_t bytes_per_row, std::uint32_t width,
                             std::uint32_t height, bool bgra, std::span<std::uint8_t> pixels, unsigned workers);

}  // namespace kestrum
