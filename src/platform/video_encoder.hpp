#pragma once
// An H.264 encoder writing one MP4 file through FFmpeg (libavformat, libavcodec with
// libx264). It takes NV12 images of one fixed size, each with its time and duration in units
// of 100 ns, and writes them as samples in the order given. Every failed library call comes
// back as the text "FFmpeg: {description} ({code})". Used from one thread at a time.
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;

namespace kestrum::platform {

// Sample times and durations count this many units per second.
inline constexpr std::int64_t kVideoUnitsPerSecond = 10'000'000;

// "FFmpeg: {the library's description of code} ({code as 0x and eight upper-case hex digits})".
std::string ffmpeg_error_text(int code);

// Bytes of a tightly packed NV12 image: the Y plane, then one U, V pair per 2 × 2 block.
std::uint64_t nv12_size(std::uint32_t width, std::uint32_t height);

class VideoEncoder {
public:
    // Creates the file at `path` (its container from the name's extension) for an even
    // `width` × `height`: H.264 High profile, 16,000,000 bit/s, nominal 30 frames/s,
    // progressive, square pixels, no B-frames, a keyframe every second of sample time. An MP4
    // is fragmented (an empty index first, a fragment from each keyframe on), and the encoder
    // holds back no frame, so that a file whose process was killed plays up to its last
    // finished fragment, at most a second short.
    static std::expected<VideoEncoder, std::string> open(const std::filesystem::path& path, std::uint32_t width,
                                                         std::uint32_t height);

    VideoEncoder(VideoEncoder&&) noexcept;
    VideoEncoder& operator=(VideoEncoder&&) noexcept;
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;
    ~VideoEncoder();  // without `finish` the file stays unfinished

    // Encodes one NV12 image (nv12_size bytes) as the sample starting at `time` lasting
    // `duration` (both in 100-ns units; samples follow each other, so a time below the end
    // of the previous sample starts at that end instead).
    std::expected<void, std::string> write(std::span<const std::uint8_t> nv12, std::int64_t time, std::int64_t duration);

    // Encodes what the encoder still holds and writes the file's index; the file is complete.
    std::expected<void, std::string> finish();

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

private:
    struct Timing {
        std::int64_t time;
        std::int64_t duration;
    };
    VideoEncoder() = default;
    std::expected<void, std::string> drain_packets();
    void release();

    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVStream* stream_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    bool file_open_ = false;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::int64_t frames_in_ = 0;
    std::int64_t next_free_time_ = std::numeric_limits<std::int64_t>::min();  // the previous sample's end
    std::optional<std::int64_t> last_keyframe_time_;  // start of the sample that began the fragment
    std::deque<Timing> waiting_;  // times of the frames whose packets have not left the encoder
};

}  // namespace kestrum::platform
