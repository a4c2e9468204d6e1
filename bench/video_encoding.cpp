// Video recording costs at a 1600 × 950 frame: the colour conversion of read-back BGRA pixels
// into planar 4:2:0 on 1 and 8 workers, and the H.264 encoder's frames per second.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <vector>

#include "app/record/mp4_encoder.hpp"
#include "app/record/video_capture.hpp"
#include "platform/video_encoder.hpp"

namespace {

constexpr std::uint32_t kWidth = 1600;
constexpr std::uint32_t kHeight = 950;
constexpr std::uint32_t kPitch = 6400;  // 4 × 1600, already a multiple of 256

// The fixed seed gives the same bytes on every run, so timings compare like with like.
std::vector<std::uint8_t> noise(std::size_t size, unsigned seed) {
    std::vector<std::uint8_t> bytes(size);
    std::mt19937 random(seed);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

void BM_ConvertFrame(benchmark::State& state) {
    const auto workers = static_cast<unsigned>(state.range(0));
    const auto source = noise(std::size_t{kPitch} * kHeight, 1);
    // A full-size luma plane and two quarter-size chroma planes: 1,520,000 + 2 × 380,000 =
    // 2,280,000 bytes.
    std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 3 / 2);
    for (auto _ : state) {
        if (!kestrum::convert_frame_to_yuv420(source, kPitch, kWidth, kHeight, true, pixels, workers))
            state.SkipWithError("conversion refused");
        benchmark::DoNotOptimize(pixels.data());
    }
    // One item is one frame, so the reported item rate is frames per second.
    state.SetItemsProcessed(state.iterations());
}
// Wall time is used because the main thread's CPU time would leave out work done on other threads.
BENCHMARK(BM_ConvertFrame)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// A smooth moving picture, closer to a flow view than noise is.
std::vector<std::uint8_t> moving_nv12(std::uint32_t frame) {
    std::vector<std::uint8_t> nv12(kestrum::platform::nv12_size(kWidth, kHeight));
    // Luma stays within 16 to 215 and the pattern shifts by 5 levels per frame. At x = 400, y =
    // 300, frame 2 the sum is 100 + 100 + 10 = 210, which wraps to 10 and is stored as 26.
    for (std::uint32_t y = 0; y < kHeight; ++y)
        for (std::uint32_t x = 0; x < kWidth; ++x)
            nv12[std::size_t{y} * kWidth + x] = static_cast<std::uint8_t>(16 + (x / 4 + y / 3 + 5 * frame) % 200);
    // The interleaved chroma bytes follow the luma plane and stay within 96 to 159, near the
    // neutral 128, in runs of 64 equal bytes.
    for (std::size_t i = std::size_t{kWidth} * kHeight; i < nv12.size(); ++i)
        nv12[i] = static_cast<std::uint8_t>(96 + (i / 64 + frame) % 64);
    return nv12;
}

// Frames per second of the encoder over a 60-frame file, as the encoder thread writes them.
void BM_EncodeFrames(benchmark::State& state) {
    constexpr std::uint32_t kFrames = 60;
    std::vector<std::vector<std::uint8_t>> images;
    // Eight images are made ahead of the timed loop and reused in turn, so drawing them is not
    // measured; frame 59 uses image 3.
    for (std::uint32_t i = 0; i < 8; ++i) images.push_back(moving_nv12(i));
    // The process id keeps runs at the same time from sharing a file. Every iteration writes to
    // this one path, and it is removed after the loop.
    const auto file = std::filesystem::temp_directory_path() / ("kestrum-bench-" + std::to_string(::getpid()) + ".mp4");
    for (auto _ : state) {
        auto encoder = kestrum::platform::VideoEncoder::open(file, kWidth, kHeight);
        if (!encoder) {
            state.SkipWithError(encoder.error().c_str());
            // Leaves the loop because there is no encoder to write to below.
            break;
        }
        for (std::uint32_t i = 0; i < kFrames; ++i) {
            // Each frame starts exactly where the one before it ends, without gaps or overlap.
            const std::int64_t time = std::int64_t{i} * kestrum::kLastSampleDuration;
            if (!encoder->write(images[i % images.size()], time, kestrum::kLastSampleDuration))
                state.SkipWithError("write failed");
        }
        // Finishing lies inside the loop, so its cost counts towards the frame rate.
        if (!encoder->finish()) state.SkipWithError("finish failed");
    }
    std::filesystem::remove(file);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFrames);
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
