#include "platform/video_encoder.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace kestrum::platform {

namespace {

constexpr std::int64_t kBitRate = 16'000'000;
constexpr AVRational kFrameRate{30, 1};
constexpr AVRational kUnitTimeBase{1, static_cast<int>(kVideoUnitsPerSecond)};
// A second, less the 5 ms by which the capture may take a frame early, so that a frame due on
// the second starts the next fragment rather than ending this one.
constexpr std::int64_t kKeyframeInterval = kVideoUnitsPerSecond - kVideoUnitsPerSecond / 200;
constexpr int kMostFramesBetweenKeyframes = 10 * kFrameRate.num / kFrameRate.den;

// Failures come back as texts; the library's own console messages would only repeat them.
void quiet_library_log() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::unexpected<std::string> failure(int code) { return std::unexpected(ffmpeg_error_text(code)); }

}  // namespace

std::string ffmpeg_error_text(int code) {
    char description[AV_ERROR_MAX_STRING_SIZE] = {};
    const auto bits = static_cast<std::uint32_t>(code);
    if (av_strerror(code, description, sizeof description) < 0) return fmt::format("FFmpeg: (0x{:08X})", bits);
    std::string text(description);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t'))
        text.pop_back();
    return fmt::format("FFmpeg: {} (0x{:08X})", text, bits);
}

std::uint64_t nv12_size(std::uint32_t width, std::uint32_t height) {
    return std::uint64_t{width} * height + std::uint64_t{width} * height / 2;
}

std::expected<VideoEncoder, std::string> VideoEncoder::open(const std::filesystem::path& path, std::uint32_t width,
                                                            std::uint32_t height) {
    quiet_library_log();
    VideoEncoder encoder;
    encoder.width_ = width;
    encoder.height_ = height;
    const std::string name = path.string();

    if (const int rc = avformat_alloc_output_context2(&encoder.format_, nullptr, nullptr, name.c_str()); rc < 0)
        return failure(rc);
    const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
    if (h264 == nullptr) return failure(AVERROR_ENCODER_NOT_FOUND);
    encoder.stream_ = avformat_new_stream(encoder.format_, nullptr);
    encoder.codec_ = avcodec_alloc_context3(h264);
    encoder.frame_ = av_frame_alloc();
    encoder.packet_ = av_packet_alloc();
    if (!encoder.stream_ || !encoder.codec_ || !encoder.frame_ || !encoder.packet_) return failure(AVERROR(ENOMEM));

    AVCodecContext& codec = *encoder.codec_;
    codec.width = static_cast<int>(width);
    codec.height = static_cast<int>(height);
    codec.pix_fmt = AV_PIX_FMT_NV12;
    codec.bit_rate = kBitRate;
    codec.framerate = kFrameRate;
    // The encoder counts frames at the nominal rate; the real times go on the packets.
    codec.time_base = av_inv_q(kFrameRate);
    codec.sample_aspect_ratio = AVRational{1, 1};
    codec.field_order = AV_FIELD_PROGRESSIVE;
    // Without B-frames packets leave in capture order, so each takes the next waiting time.
    codec.max_b_frames = 0;
    // Keyframes follow the sample times (see `write`): a recording that runs at 5 frames/s
    // would otherwise wait six seconds for the end of its first fragment. The group size only
    // bounds the distance should the times stand still.
    codec.gop_size = kMostFramesBetweenKeyframes;
    if (encoder.format_->oformat->flags & AVFMT_GLOBALHEADER) codec.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (const int rc = av_opt_set(codec.priv_data, "profile", "high", 0); rc < 0) return failure(rc);
    // Every frame given leaves the encoder as its packet before the next one is taken: no
    // look-ahead and no frame threads (slices share the work instead), so a kill loses only
    // the fragment being filled, not some forty frames the encoder still held.
    if (const int rc = av_opt_set(codec.priv_data, "tune", "zerolatency", 0); rc < 0) return failure(rc);
    // A keyframe asked for is an IDR frame, which a fragment can start with.
    if (const int rc = av_opt_set_int(codec.priv_data, "forced-idr", 1, 0); rc < 0) return failure(rc);
    if (const int rc = avcodec_open2(&codec, h264, nullptr); rc < 0) return failure(rc);

    if (const int rc = avcodec_parameters_from_context(encoder.stream_->codecpar, &codec); rc < 0) return failure(rc);
    encoder.stream_->time_base = kUnitTimeBase;
    encoder.stream_->sample_aspect_ratio = codec.sample_aspect_ratio;

    encoder.frame_->format = AV_PIX_FMT_NV12;
    encoder.frame_->width = codec.width;
    encoder.frame_->height = codec.height;
    if (const int rc = av_frame_get_buffer(encoder.frame_, 0); rc < 0) return failure(rc);

    if (!(encoder.format_->oformat->flags & AVFMT_NOFILE)) {
        if (const int rc = avio_open(&encoder.format_->pb, name.c_str(), AVIO_FLAG_WRITE); rc < 0) return failure(rc);
        encoder.file_open_ = true;
    }
    // A fragmented MP4: an empty index up front and a fragment from each keyframe on, so that
    // whatever was encoded before a kill stays playable; the trailer only adds the final index.
    // Each finished fragment goes to the file at once rather than waiting in the output buffer.
    encoder.format_->flush_packets = 1;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "empty_moov+frag_keyframe+default_base_moof", 0);
    const int header = avformat_write_header(encoder.format_, &options);
    av_dict_free(&options);
    if (header < 0) return failure(header);
    return encoder;
}

VideoEncoder::VideoEncoder(VideoEncoder&& other) noexcept { *this = std::move(other); }

VideoEncoder& VideoEncoder::operator=(VideoEncoder&& other) noexcept {
    if (this != &other) {
        release();
        format_ = std::exchange(other.format_, nullptr);
        codec_ = std::exchange(other.codec_, nullptr);
        stream_ = std::exchange(other.stream_, nullptr);
        frame_ = std::exchange(other.frame_, nullptr);
        packet_ = std::exchange(other.packet_, nullptr);
        file_open_ = std::exchange(other.file_open_, false);
        width_ = other.width_;
        height_ = other.height_;
        frames_in_ = other.frames_in_;
        next_free_time_ = other.next_free_time_;
        last_keyframe_time_ = other.last_keyframe_time_;
        waiting_ = std::move(other.waiting_);
    }
    return *this;
}

VideoEncoder::~VideoEncoder() { release(); }

void VideoEncoder::release() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&codec_);
    if (format_ != nullptr) {
        if (file_open_) avio_closep(&format_->pb);
        avformat_free_context(format_);
        format_ = nullptr;
    }
    file_open_ = false;
    stream_ = nullptr;
}

std::expected<void, std::string> VideoEncoder::write(std::span<const std::uint8_t> nv12, std::int64_t time,
                                                     std::int64_t duration) {
    if (nv12.size() < nv12_size(width_, height_)) return failure(AVERROR(EINVAL));
    if (const int rc = av_frame_make_writable(frame_); rc < 0) return failure(rc);
    const std::size_t width = width_;
    for (std::size_t row = 0; row < height_; ++row)
        std::memcpy(frame_->data[0] + row * static_cast<std::size_t>(frame_->linesize[0]), nv12.data() + row * width,
                    width);
    const std::uint8_t* chroma = nv12.data() + width * height_;
    for (std::size_t row = 0; row < height_ / 2; ++row)
        std::memcpy(frame_->data[1] + row * static_cast<std::size_t>(frame_->linesize[1]), chroma + row * width, width);
    frame_->pts = frames_in_++;

    const std::int64_t start = std::max(time, next_free_time_);
    // A keyframe, and with it a new fragment, once a second of sample time has passed since the
    // last one, whatever the frame rate: the fragment is the most a kill can take.
    const bool key = !last_keyframe_time_ || start - *last_keyframe_time_ >= kKeyframeInterval;
    if (key) last_keyframe_time_ = start;
    frame_->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    waiting_.push_back({start, duration});
    next_free_time_ = start + duration;
    if (const int rc = avcodec_send_frame(codec_, frame_); rc < 0) return failure(rc);
    return drain_packets();
}

std::expected<void, std::string> VideoEncoder::drain_packets() {
    for (;;) {
        const int rc = avcodec_receive_packet(codec_, packet_);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
        if (rc < 0) return failure(rc);
        if (waiting_.empty()) {  // more packets than frames: not an encoder without B-frames
            av_packet_unref(packet_);
            return failure(AVERROR_BUG);
        }
        const Timing timing = waiting_.front();
        waiting_.pop_front();
        packet_->pts = av_rescale_q(timing.time, kUnitTimeBase, stream_->time_base);
        packet_->dts = packet_->pts;
        // A fragmented MP4 has no edit list: its first sample starts the track at 0 and every
        // sample keeps its own duration.
        packet_->duration = av_rescale_q(timing.duration, kUnitTimeBase, stream_->time_base);
        packet_->stream_index = stream_->index;
        const int written = av_write_frame(format_, packet_);
        av_packet_unref(packet_);
        if (written < 0) return failure(written);
    }
}

std::expected<void, std::string> VideoEncoder::finish() {
    if (const int rc = avcodec_send_frame(codec_, nullptr); rc < 0) return failure(rc);
    if (auto drained = drain_packets(); !drained) return drained;
    if (const int rc = av_write_trailer(format_); rc < 0) return failure(rc);
    if (file_open_) {
        file_open_ = false;
        if (const int rc = avio_closep(&format_->pb); rc < 0) return failure(rc);
    }
    return {};
}

}  // namespace kestrum::platform
