/*
 * Turns captured frames from a channel into the samples of a video file, converting each from
 * planar to interleaved chroma on the way. The loop runs one frame behind: an image is held back
 * until its successor's time gives its duration, and the last one is written with a fixed duration
 * after the channel closes. The thread body wraps that loop and then queries the file's size,
 * which is how a run without frames becomes an error.
 */
#include "app/record/mp4_encoder.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/thread_name.hpp"
#include "platform/video_encoder.hpp"

namespace kestrum {

namespace {

constexpr std::int64_t kUnitsPerMs = platform::kVideoUnitsPerSecond / 1000;

std::int64_t units(std::uint64_t ms) { return static_cast<std::int64_t>(ms) * kUnitsPerMs; }

}  // namespace

std::uint64_t sample_duration_ms(std::uint64_t time, std::uint64_t next_time) {
    // Comparing first keeps the unsigned subtraction from wrapping when the times run backwards.
    return next_time > time ? next_time - time : 1;
}

bool i420_to_nv12(const VideoFrame& frame, std::vector<std::uint8_t>& nv12) {
    const std::size_t luma = std::size_t{frame.width} * frame.height;
    const std::size_t quarter = luma / 4;
    if (frame.pixels.size() < luma + quarter) return false;
    // A 4 × 2 frame has 8 luma bytes and 2 bytes in each chroma plane, so the result takes 12.
    nv12.resize(luma + 2 * quarter);
    std::copy_n(frame.pixels.begin(), luma, nv12.begin());
    // The V plane may be cut short by a short frame; pairs go as far as both planes reach.
    const std::size_t pairs = std::min(quarter, frame.pixels.size() - luma - quarter);
    const std::uint8_t* u = frame.pixels.data() + luma;
    const std::uint8_t* v = u + quarter;
    std::uint8_t* chroma = nv12.data() + luma;
    for (std::size_t i = 0; i < pairs; ++i) {
        chroma[2 * i] = u[i];
        chroma[2 * i + 1] = v[i];
    }
    // Pairs without a V byte get 128, the neutral chroma value, instead of leftovers from the
    // reused buffer.
    std::fill(chroma + 2 * pairs, nv12.data() + nv12.size(), std::uint8_t{128});
    return true;
}

std::expected<void, std::string> mp4_recorder_thread(const std::filesystem::path& path, Receiver<VideoFrame> receiver) {
    std::optional<platform::VideoEncoder> encoder;
    // Two images reused for every frame: the one being filled and the one waiting for its
    // duration (known only when the next frame arrives).
    std::vector<std::uint8_t> staging;
    std::vector<std::uint8_t> previous;
    std::optional<std::uint64_t> previous_time;

    while (auto frame = receiver.recv()) {
        if (!encoder) {
            auto opened = platform::VideoEncoder::open(path, frame->width, frame->height);
            if (!opened) return std::unexpected(std::move(opened.error()));
            encoder.emplace(std::move(*opened));
        }
        if (frame->width != encoder->width() || frame->height != encoder->height()) continue;
        if (!i420_to_nv12(*frame, staging)) continue;
        // With frames at 100 and 133 ms, the arrival of the second writes the first with a
        // duration of 33 ms.
        if (previous_time) {
            const auto duration = sample_duration_ms(*previous_time, frame->time);
            if (auto written = encoder->write(previous, units(*previous_time), units(duration)); !written)
                return written;
        }
        // Swapping hands the new image over without copying it and leaves the old buffer to be
        // refilled.
        std::swap(staging, previous);
        previous_time = frame->time;
    }
    { auto finished_input = std::move(receiver); }

    // The receiver is gone by now, so senders are not held up while the file is completed. No
    // encoder means no usable first frame came, and success here leaves the verdict to the
    // caller's size query.
    if (!encoder) return {};
    if (previous_time) {
        if (auto written = encoder->write(previous, units(*previous_time), kLastSampleDuration); !written)
            return written;
    }
    return encoder->finish();
}

std::expected<void, std::string> video_encoder_thread(const std::filesystem::path& path,
                                                      Receiver<VideoFrame> receiver) {
    platform::name_calling_thread("video encoder");
    if (auto written = mp4_recorder_thread(path, std::move(receiver)); !written) return written;
    std::error_code error;
    (void)std::filesystem::file_size(path, error);
    if (error) return std::unexpected(error.message());
    return {};
}

}  // namespace kestrum
