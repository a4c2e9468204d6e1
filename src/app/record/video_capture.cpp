/*
 * Copies rendered textures into mappable GPU buffers, converts them to YUV 4:2:0 on several
 * threads and sends them through a bounded channel to an encoder thread. A tick only records the
 * copy and queues the frame in `in_flight`; after those commands are submitted,
 * video_collect_frames maps the buffers, sends the finished frames and returns the buffers to the
 * free list. Frames are due either by the clock or by the run's step count. Apart from the
 * conversion bands, the mapping states and the channel, the recorder's state is changed by the
 * calling thread without locks, and video_finish must come last.
 */
#include "app/record/video_capture.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/shell/settings.hpp"
#include "app/view/readback_completion.hpp"
#include "gpu/bounded_wait.hpp"

namespace kestrum {

// The mapping callback writes the read-back completion's own states into the frame's slot.
static_assert(std::uint8_t(ReadbackState::Ready) == kFrameReady);
static_assert(std::uint8_t(ReadbackState::Failed) == kFrameFailed);

namespace {

struct Rgb {
    float r, g, b;
};

// Byte 0 is blue in BGRA and red in RGBA, so only the outer two channels change places; the fourth
// byte, alpha, is not read.
Rgb read_pixel(const std::uint8_t* pixel, bool bgra) {
    const float first = pixel[0];
    const float g = pixel[1];
    const float third = pixel[2];
    return bgra ? Rgb{third, g, first} : Rgb{first, g, third};
}

// Truncated toward zero after the clamp, as the integer forms' floor of a positive value.
std::uint8_t to_byte(float value) { return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f)); }

// Limited-range luma: black gives 16, and white gives 16 + 0.859375 · 255 = 235.14, truncated to
// 235.
std::uint8_t luma(Rgb c) { return to_byte(16.0f + 0.2578125f * c.r + 0.50390625f * c.g + 0.09765625f * c.b); }

}  // namespace

// Converts one band of row pairs. `first_pair` offsets only the source, while the y, u and v spans
// already begin at the band, so they are indexed from `k` alone. The width has to be even: an odd
// last column would get no luma.
void convert_bgra_rows_to_yuv420(const ConversionBand& band) {
    const std::size_t width = band.width;
    const std::size_t half = width / 2;
    for (std::size_t k = 0; k < band.pairs; ++k) {
        const std::size_t row = 2 * (std::size_t{band.first_pair} + k);
        const std::uint8_t* top = band.source.data() + row * band.bytes_per_row;
        const std::uint8_t* bottom = top + band.bytes_per_row;
        std::uint8_t* y_top = band.y.data() + 2 * k * width;
        std::uint8_t* y_bottom = y_top + width;
        for (std::size_t x = 0; x < half; ++x) {
            const Rgb block[4] = {read_pixel(top + 8 * x, band.bgra), read_pixel(top + 8 * x + 4, band.bgra),
                                  read_pixel(bottom + 8 * x, band.bgra), read_pixel(bottom + 8 * x + 4, band.bgra)};
            y_top[2 * x] = luma(block[0]);
            y_top[2 * x + 1] = luma(block[1]);
            y_bottom[2 * x] = luma(block[2]);
            y_bottom[2 * x + 1] = luma(block[3]);
            // One chroma sample serves a block of 2 × 2 pixels, so the colour is averaged over the
            // four before the conversion.
            const float r = (block[0].r + block[1].r + block[2].r + block[3].r) * 0.25f;
            const float g = (block[0].g + block[1].g + block[2].g + block[3].g) * 0.25f;
            const float b = (block[0].b + block[1].b + block[2].b + block[3].b) * 0.25f;
            // The weights of each chroma line add up to zero, so any grey gives exactly 128; pure
            // blue gives 128 + 111.56, stored as 239 in u.
            band.u[k * half + x] = to_byte(128.0f - 0.1484375f * r - 0.2890625f * g + 0.4375f * b);
            band.v[k * half + x] = to_byte(128.0f + 0.4375f * r - 0.3671875f * g - 0.0703125f * b);
        }
    }
}

// hardware_concurrency may return 0 when the count is unknown; 4 stands in for it then.
unsigned conversion_workers() {
    const unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 4 : std::min(count, 16u);
}

// Fills `pixels` with the whole luma plane, then the u plane, then the v plane. The sizes are
// checked before any thread starts, so a false return leaves `pixels` untouched. Width and height
// are expected to be even, as capture_frame_at stores them.
bool convert_frame_to_yuv420(std::span<const std::uint8_t> source, std::uint32_t bytes_per_row, std::uint32_t width,
                             std::uint32_t height, bool bgra, std::span<std::uint8_t> pixels, unsigned workers) {
    const std::size_t luma_size = std::size_t{width} * height;
    const std::size_t chroma_size = luma_size / 4;
    const std::uint32_t pairs = height / 2;
    if (pixels.size() < luma_size + 2 * chroma_size) return false;
    // The last row needs only its pixels, not its padding: with 4 rows, three full strides plus 4
    // · width bytes are enough.
    if (pairs > 0 && (bytes_per_row < 4ull * width ||
                      source.size() < (2ull * pairs - 1) * bytes_per_row + 4ull * width))
        return false;

    const std::span<std::uint8_t> y = pixels.first(luma_size);
    const std::span<std::uint8_t> u = pixels.subspan(luma_size, chroma_size);
    const std::span<std::uint8_t> v = pixels.subspan(luma_size + chroma_size, chroma_size);
    // Rounded up so that there are never more bands than workers: 540 pairs for 16 workers give
    // bands of 34, which makes 15 full bands and a last one of 30. Zero workers count as one.
    const std::uint32_t band_pairs = std::max((pairs + std::max(workers, 1u) - 1) / std::max(workers, 1u), 1u);
    const std::size_t half = width / 2;
    std::vector<std::jthread> threads;
    for (std::uint32_t first = 0; first < pairs; first += band_pairs) {
        const std::uint32_t count = std::min(band_pairs, pairs - first);
        ConversionBand band{source, bytes_per_row, width, first, count, y.subspan(2 * first * std::size_t{width}, 2 * count * std::size_t{width}),
                            u.subspan(first * half, count * half), v.subspan(first * half, count * half), bgra};
        // The band is captured by value because the loop variable ends with each pass. The bands
        // write to separate parts of the planes and only read the source, so they need no lock.
        threads.emplace_back([band] { convert_bgra_rows_to_yuv420(band); });
    }
    return true;  // the workers join here
}


// ---- recorder ----------------------------------------------------------------------

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr nanoseconds kFramePeriod{33'333'333};
constexpr nanoseconds kMaxLag{16'666'666};  // half a frame period: no backlog beyond it
// A window frame that comes up to this much before the deadline is taken, instead of leaving the
// video frame to the next, later window frame.
constexpr milliseconds kEarlyAllowance{5};
// Together with the limit below, this bounds the final wait for read-backs to about 200 · 50 ms =
// 10 s.
constexpr int kFinishRounds = 200;
constexpr milliseconds kFinishRoundLimit{50};

// Rounded to the nearest integer, halves away from zero; negative gives 0, too large the
// largest value.
std::uint64_t round_to_count(double value) {
    const double rounded = std::round(value);
    // Written as a negated comparison so that NaN gives 0 too.
    if (!(rounded > 0.0)) return 0;
    // The bound is 2^64; converting a double this large to the integer type would be undefined.
    if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

// `buffers` counts the free buffers and those in flight together, so a new one may be made only
// below the limit.
bool buffer_available(const VideoRecorder& recorder) {
    return !recorder.free_buffers.empty() || recorder.buffers < kMaxVideoBuffers;
}

// Whole milliseconds from the start to `now`, truncated; 0 before the start.
std::uint64_t elapsed_ms(const VideoRecorder& recorder, VideoInstant now) {
    if (now < recorder.start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(now - recorder.start).count());
}

bool real_time_due(const VideoRecorder& recorder, VideoInstant now) {
    if (!std::holds_alternative<RealTime>(recorder.timing) || recorder.paused_since) return false;
    // Without a deadline no frame has been taken yet, and the first is due at once.
    return !recorder.next_deadline || now + kEarlyAllowance >= *recorder.next_deadline;
}

void capture_frame_at(VideoRecorder& recorder, const gpu::Device& device, gpu::CommandEncoder& encoder,
                      const gpu::Texture& texture, bool bgra, std::uint64_t time_ms, VideoInstant now) {
    const VideoInstant base = recorder.next_deadline.value_or(now);
    // Moved on before the buffer check, so that a dropped frame is not tried again on the next
    // tick. With a deadline of 100 ms, a capture at 102 ms sets 133.3 ms; one at 300 ms sets 283.3
    // ms, so a long stall leads to one early frame and not to a burst.
    recorder.next_deadline = std::max(base + kFramePeriod, now - kMaxLag);
    if (!buffer_available(recorder)) {
        ++recorder.frames_dropped;
        return;
    }
    const std::uint32_t width = texture.width();
    const std::uint32_t height = texture.height();
    if (width < 2 || height < 2) return;
    // The copy needs rows padded to the alignment: at 256, a width of 1270 takes 5080 bytes and is
    // rounded up to 5120.
    const std::uint32_t bytes_per_row =
        (4 * width + gpu::COPY_BYTES_PER_ROW_ALIGNMENT - 1) / gpu::COPY_BYTES_PER_ROW_ALIGNMENT *
        gpu::COPY_BYTES_PER_ROW_ALIGNMENT;
    const std::uint64_t size = std::uint64_t{bytes_per_row} * height;

    gpu::Buffer buffer;
    auto& free = recorder.free_buffers;
    if (auto same = std::ranges::find_if(free, [&](const gpu::Buffer& b) { return b.size() == size; });
        same != free.end()) {
        buffer = std::move(*same);
        *same = std::move(free.back());
        free.pop_back();
    } else {
        // No free buffer has the right size, as after a resize, so all free ones are let go.
        // Either this makes room or the list was empty and the count below its limit, so the new
        // buffer never exceeds kMaxVideoBuffers.
        recorder.buffers -= free.size();
        free.clear();
        buffer = device.create_buffer(
            {.label = "video frame", .size = size, .usage = gpu::BufferUsage::MAP_READ | gpu::BufferUsage::COPY_DST});
        ++recorder.buffers;
    }
    encoder.copy_texture_to_buffer({.texture = texture},
                                   {.buffer = buffer, .layout = {.offset = 0, .bytes_per_row = bytes_per_row}},
                                   {width, height, 1});
    // The frame starts as Idle because its buffer must not be mapped before the copy is submitted.
    // Odd sizes are cut to even ones for the chroma blocks, while the stride stays that of the
    // full texture.
    recorder.in_flight.push_back({std::move(buffer),
                                  std::make_shared<std::atomic<std::uint8_t>>(std::uint8_t(ReadbackState::Idle)),
                                  time_ms, width & ~1u, height & ~1u, bytes_per_row, bgra});
}

ReadbackState state_of(const PendingVideoFrame& frame) {
    return static_cast<ReadbackState>(frame.state->load(std::memory_order_acquire));
}

void request_mapping(PendingVideoFrame& frame) {
    if (frame.buffer.is_mapped()) {
        frame.state->store(std::uint8_t(ReadbackState::Failed), std::memory_order_release);
        return;
    }
    // Pending is stored before the request: stored afterwards, it could overwrite the state the
    // callback has already written, and the frame would wait forever.
    frame.state->store(std::uint8_t(ReadbackState::Pending), std::memory_order_release);
    frame.buffer.map_async(gpu::MapMode::Read, video_frame_completion(frame.state));
}

// Converts a mapped read-back and offers it to the encoder without waiting.
void send_frame(VideoRecorder& recorder, const PendingVideoFrame& frame) {
    VideoFrame video{{}, frame.width, frame.height, frame.time};
    {
        // The view is released here, before the caller unmaps the buffer.
        const auto range = frame.buffer.get_mapped_range();
        if (!range) return;
        const std::span<const std::byte> bytes = range->bytes();
        // A full plane and two quarter planes: 1280 × 720 gives 1,382,400 bytes.
        video.pixels.assign(std::size_t{frame.width} * frame.height * 3 / 2, 0);
        if (!convert_frame_to_yuv420({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                                     frame.bytes_per_row, frame.width, frame.height, frame.bgra, video.pixels,
                                     conversion_workers()))
            return;
    }
    // A frame the channel does not accept counts as dropped, so a slow encoder costs frames and
    // not window time.
    if (recorder.encoder && recorder.encoder->sender.send(std::move(video)))
        ++recorder.frames_sent;
    else
        ++recorder.frames_dropped;
}

}  // namespace

VideoEncoderLink::~VideoEncoderLink() {
    // The channel is closed before the join; a thread still waiting for frames on an open channel
    // would never end.
    sender = Sender<VideoFrame>{};
    if (thread.joinable()) thread.join();
}

VideoRecorder video_start(const std::filesystem::path& path, bool include_panels,
                          std::function<VideoInstant()> clock) {
    VideoRecorder recorder;
    recorder.include_panels = include_panels;
    recorder.clock = std::move(clock);
    auto [sender, receiver] = make_bounded_channel<VideoFrame>(kVideoChannelCapacity);
    // The packaged task carries the encoder's result, or an exception it throws, to the future
    // that video_finish reads. The future has to be taken before the task moves into the thread.
    std::packaged_task<std::expected<void, std::string>()> task(
        [path, receiver = std::move(receiver)]() mutable { return video_encoder_thread(path, std::move(receiver)); });
    recorder.encoder = std::make_unique<VideoEncoderLink>();
    recorder.encoder->sender = std::move(sender);
    recorder.encoder->result = task.get_future();
    recorder.encoder->thread = std::thread(std::move(task));
    // Read last, so that setting up the thread does not count as video time.
    recorder.start = recorder.clock();
    return recorder;
}

// Switches the recorder from the clock to the step count. An odd current step is rounded up, 7 to
// 8, so that the due steps are all even, and counting starts at 1, which puts the first frame one
// interval after the base.
void video_use_simulation_time(VideoRecorder& recorder, double steps_per_frame, std::uint64_t current_step) {
    recorder.timing = SimulationTime{.steps_per_frame = steps_per_frame,
                                     .base_step = current_step + (current_step & 1),
                                     .frames_scheduled = 1,
                                     .ms_per_frame = 33.333333333333336};
}

std::uint64_t video_due_step(const SimulationTime& timing) {
    const auto n = timing.frames_scheduled;
    // Computed from the frame number and not by adding intervals, so rounding errors do not build
    // up. At 5 steps per frame the offsets are 6, 10, 16 and 20: always even, and on average 5
    // apart.
    std::uint64_t offset = 2 * round_to_count(static_cast<double>(n) * timing.steps_per_frame * 0.5);
    if (n >= 1) offset = std::max<std::uint64_t>(offset, 2);
    return timing.base_step + offset;
}

std::optional<std::uint64_t> video_stop_step(const VideoRecorder& recorder) {
    if (const auto* sim = std::get_if<SimulationTime>(&recorder.timing)) return video_due_step(*sim);
    return std::nullopt;
}

// Holding again keeps the first instant. On release the start and the deadline move by the length
// of the pause, so the video time continues without a gap: held at 10 s and released at 25 s, the
// next frame is still stamped about 10 s.
void video_set_held(VideoRecorder& recorder, bool held, VideoInstant now) {
    if (held) {
        if (!recorder.paused_since) recorder.paused_since = now;
        return;
    }
    if (!recorder.paused_since) return;
    const auto paused = std::max(now - *recorder.paused_since, VideoClock::duration::zero());
    recorder.start += paused;
    if (recorder.next_deadline) *recorder.next_deadline += paused;
    recorder.paused_since.reset();
}

// False also while no buffer can be had, even when the frame's time or step has come.
bool video_frame_due(const VideoRecorder& recorder, VideoInstant now, std::uint64_t current_step) {
    if (!buffer_available(recorder)) return false;
    if (const auto* sim = std::get_if<SimulationTime>(&recorder.timing)) return current_step >= video_due_step(*sim);
    return real_time_due(recorder, now);
}

void video_tick(VideoRecorder& recorder, const gpu::Device& device, gpu::CommandEncoder& encoder,
                const gpu::Texture& texture, bool bgra) {
    if (!video_copy_source(texture)) return;
    const VideoInstant now = recorder.clock();
    if (!real_time_due(recorder, now)) return;
    capture_frame_at(recorder, device, encoder, texture, bgra, elapsed_ms(recorder, now), now);
}

void video_sim_time_tick(VideoRecorder& recorder, const gpu::Device& device, gpu::CommandEncoder& encoder,
                         const gpu::Texture& texture, bool bgra, std::uint64_t current_step) {
    auto* sim = std::get_if<SimulationTime>(&recorder.timing);
    if (sim == nullptr || current_step < video_due_step(*sim)) return;
    if (!video_copy_source(texture)) {
        // This frame can never be taken: it is counted as lost and the run moves on to the
        // next one instead of staying held at this step.
        ++recorder.frames_dropped;
        ++sim->frames_scheduled;
        return;
    }
    if (!buffer_available(recorder)) return;  // stays due; the held run waits for it
    // The time stamp follows the frame's place in the video, not the clock: the first gets 0 ms
    // and index 3 gets 100 ms. The index is read before the capture adds this frame to
    // `in_flight`.
    const std::uint64_t index = recorder.frames_dropped + recorder.frames_sent + recorder.in_flight.size();
    ++sim->frames_scheduled;
    const std::uint64_t time = round_to_count(sim->ms_per_frame * static_cast<double>(index));
    capture_frame_at(recorder, device, encoder, texture, bgra, time, recorder.clock());
}

// Takes a frame with the caller's time stamp whether or not one is due; the real-time deadline
// moves on all the same.
void video_capture_frame(VideoRecorder& recorder, const gpu::Device& device, gpu::CommandEncoder& encoder,
                         const gpu::Texture& texture, bool bgra, std::uint64_t time_ms) {
    capture_frame_at(recorder, device, encoder, texture, bgra, time_ms, recorder.clock());
}

// Call it after the commands holding the copies are submitted. It requests the mappings still
// missing, polls the device without blocking and sorts the frames by state; unfinished ones stay
// for the next call.
void video_collect_frames(VideoRecorder& recorder, const gpu::Device& device) {
    for (auto& frame : recorder.in_flight)
        if (state_of(frame) == ReadbackState::Idle) request_mapping(frame);
    (void)device.poll(gpu::Maintain::poll());

    std::vector<PendingVideoFrame> waiting;
    for (auto& frame : recorder.in_flight) {
        const ReadbackState state = state_of(frame);
        if (state == ReadbackState::Idle || state == ReadbackState::Pending) {
            waiting.push_back(std::move(frame));
        } else if (state == ReadbackState::Failed) {
            --recorder.buffers;  // the buffer goes with the frame
        } else {
            send_frame(recorder, frame);
            // Unmapped before it joins the free list, since a mapped buffer cannot be the target
            // of the next copy.
            frame.buffer.unmap();
            recorder.free_buffers.push_back(std::move(frame.buffer));
        }
    }
    recorder.in_flight = std::move(waiting);
}

// Drains the read-backs within the bounded rounds, then closes the channel and waits for the
// encoder thread to end. Frames still in flight after the last round are discarded. Without an
// encoder, as on a second call, it reports success.
std::expected<void, std::string> video_finish(VideoRecorder& recorder, const gpu::Device& device) {
    for (int round = 0; round < kFinishRounds && !recorder.in_flight.empty(); ++round) {
        (void)gpu::wait_within(device, kFinishRoundLimit);
        video_collect_frames(recorder, device);
    }
    std::expected<void, std::string> result{};
    if (recorder.encoder) {
        recorder.encoder->sender = Sender<VideoFrame>{};
        if (recorder.encoder->thread.joinable()) recorder.encoder->thread.join();
        // get() throws again whatever ended the encoder thread; here it becomes an error text like
        // the others.
        try {
            result = recorder.encoder->result.get();
        } catch (...) {
            result = std::unexpected(std::string("video thread failed"));
        }
        recorder.encoder.reset();
    }
    recorder.buffers = 0;
    recorder.free_buffers.clear();
    recorder.in_flight.clear();
    return result;
}

VideoStatus video_status(const VideoRecorder& recorder, VideoInstant now) {
    // During a pause the shown time stands still at the instant the pause began.
    const VideoInstant clock_time = recorder.paused_since ? std::min(now, *recorder.paused_since) : now;
    const double seconds = clock_time > recorder.start
                               ? std::chrono::duration<double>(clock_time - recorder.start).count()
                               : 0.0;
    return {seconds, recorder.frames_sent};
}

bool video_copy_source(const gpu::Texture& texture) { return (texture.usage() & gpu::TextureUsage::COPY_SRC) != 0; }

bool is_bgra_format(gpu::TextureFormat format) {
    return format == gpu::TextureFormat::Bgra8Unorm || format == gpu::TextureFormat::Bgra8UnormSrgb;
}

VideoRecorder start_recording_video(const std::filesystem::path& folder, const Settings& settings,
                                    bool animation_paces_run, double cells_per_d, double inflow_u,
                                    std::uint64_t current_step) {
    VideoRecorder recorder = video_start(folder / "video.mp4", settings.rec_panels);
    recorder.folder_name = folder.filename().string();
    if (settings.rec_sim_time && !animation_paces_run) {
        // The flow crosses one D in D/U steps: 40 cells at 0.05 cells per step take 800. The lower
        // bound keeps a zero inflow from dividing by zero.
        const double steps_per_du = cells_per_d / std::max(inflow_u, 1e-9);
        // At 0.5 D/U per video second, 800 steps per D/U make 400 steps a second, or 13.33 for
        // each of the 30 frames. Below 2 the even due steps could not keep up, so the video then
        // runs faster than asked, and the printed line shows both rates.
        const double steps_per_frame = std::max(settings.rec_du_per_s * steps_per_du / 30.0, 2.0);
        video_use_simulation_time(recorder, steps_per_frame, current_step);
        fmt::print("Rec video on simulation time: a frame every {:.2f} coarse steps ({:.3f} D/U per video second, "
                   "asked {:.3f})\n",
                   steps_per_frame, steps_per_frame * 30.0 / steps_per_du, settings.rec_du_per_s);
        std::fflush(stdout);
    }
    return recorder;
}

}  // namespace kestrum
