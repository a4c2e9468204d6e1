#pragma once
// Frame statistics of `--frame-stats`: frame intervals and the time from each submission to
// the GPU's completion, measured over a window of seconds once the run steps, then printed
// as the "Check frames" and "Check devices" lines before the program exits.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/frame_utilities.hpp"
#include "gpu/gpu.hpp"

namespace kestrum {

// A thread that polls a device without blocking, once a millisecond, so that completion
// callbacks run while the window thread is busy. Stopped and joined when dropped.
class GpuPollThread {
public:
    // Starts the thread through `spawn` (std::thread's constructor by default); the error
    // text of a thread that cannot be started.
    using Spawn = std::function<std::thread(std::function<void()>)>;
    static std::expected<std::unique_ptr<GpuPollThread>, std::string> start(gpu::Device device, const Spawn& spawn = {});

    GpuPollThread(const GpuPollThread&) = delete;
    GpuPollThread& operator=(const GpuPollThread&) = delete;
    ~GpuPollThread();

    void stop();

private:
    GpuPollThread() = default;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::thread thread_;
};

struct FrameStats {
    bool enabled = false;
    double window_seconds = 0.0;
    std::optional<std::chrono::steady_clock::time_point> start{};
    std::uint64_t start_step = 0;
    std::vector<double> intervals_ms{};
    std::optional<std::chrono::steady_clock::time_point> previous_submission{};
    // Appended by completion callbacks on the poll thread.
    std::shared_ptr<FrameTimeList> submit_to_done = std::make_shared<FrameTimeList>();
    std::uint64_t new_solver_copies = 0;
    std::unique_ptr<GpuPollThread> poll_thread{};
    GpuPollThread::Spawn spawn_poll_thread{};  // std::thread's constructor when empty
    bool poll_thread_failed = false;  // reported once; the measurement goes on without it
    bool done = false;
};

// p50, p95 and max of a list of milliseconds; NaN each for an empty list.
struct Percentiles {
    double p50 = 0.0;
    double p95 = 0.0;
    double max = 0.0;
};

// Sorts `values` and takes the entries nearest to (n − 1) × 0.5 and (n − 1) × 0.95, and the last.
Percentiles percentiles(std::vector<double> values);

// The figures of one finished window.
struct FrameStatsReport {
    std::vector<double> intervals_ms;
    std::vector<double> submit_to_done_ms;
    double seconds = 0.0;
    std::uint64_t new_solver_copies = 0;
    std::uint64_t coarse_steps = 0;
};

// The "Check frames: …" line, without its line break.
std::string frame_stats_line(const FrameStatsReport& report);

// What the frame hands to the measurement after its submission.
struct SubmittedFrame {
    std::chrono::steady_clock::time_point submitted;  // taken just before the submission
    gpu::Device device;
    gpu::Queue queue;
    std::optional<std::uint64_t> coarse_steps;  // of the run; none without one
    std::chrono::steady_clock::time_point now;
};

// One frame of the measurement: the frame's interval and completion callback while it runs,
// then its start, or its end with the report. The report comes once, when the window ends.
std::optional<FrameStatsReport> frame_stats_after_submit(FrameStats& stats, const SubmittedFrame& frame);

}  // namespace kestrum
