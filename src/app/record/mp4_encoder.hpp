#pragma once
// The encoder thread of a video: it receives planar 4:2:0 frames with their capture times
// from the capture side over a bounded channel and writes them as an H.264 MP4 file whose
// samples keep those times. A sample is written when the next frame arrives, so that its
// duration is the real distance to that frame; the last one lasts one frame at 30 frames/s.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/channel.hpp"

namespace kestrum {

// One captured frame: pixels in the I420 order (the Y plane, width × height bytes row by
// row, then the U and then the V plane of (width/2) × (height/2) bytes each); width and
// height even; time in milliseconds on the capture clock.
struct VideoFrame {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t time = 0;
};

// Frames waiting between the capture side and the encoder; the capture drops frames rather
// than wait for room.
inline constexpr std::size_t kVideoChannelCapacity = 4;

// Duration of the last sample, in 100-ns units: one frame at 30 frames/s.
inline constexpr std::int64_t kLastSampleDuration = 333'333;

// The thread body: writes the file, then confirms it exists. The result is success, the
// encoder's failure text, or (when no frame ever arrived and so no file was made) the
// system's text of the failed size query of the missing file.
std::expected<void, std::string> video_encoder_thread(const std::filesystem::path& path,
                                                      Receiver<VideoFrame> receiver);

// The receive-and-write loop. The file is opened at the first frame with that frame's size;
// frames of another size are skipped. A failure ends the loop at once and drops the
// receiver, so the capture side counts later frames as dropped; the file is left unfinished.
std::expected<void, std::string> mp4_recorder_thread(const std::filesystem::path& path, Receiver<VideoFrame> receiver);

// Milliseconds from a sample to the next one: negative taken as 0, and 0 as 1.
std::uint64_t sample_duration_ms(std::uint64_t time, std::uint64_t next_time);

// Fills `nv12` (resized to width × height × 3/2) from an I420 frame: the Y plane, then the
// pairs U[i], V[i]. False when the frame holds fewer than width × height × 5/4 bytes.
bool i420_to_nv12(const VideoFrame& frame, std::vector<std::uint8_t>& nv12);

}  // namespace kestrum
