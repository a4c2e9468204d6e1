// Frame statistics: the printed figures, the measurement window and the GPU poll thread.
#include <gtest/gtest.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "app/shell/frame_stats.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;

// The index is (n − 1) × p, rounded, into the sorted values. The inputs with several values are
// out of order, so skipping the sort would give wrong figures; a single value serves as all three.
TEST(FrameStats, PercentilesTakeTheNearestIndex) {
    struct Case {
        std::vector<double> values;
        double p50, p95, max;
    };
    const Case cases[] = {
        {{7.0}, 7.0, 7.0, 7.0},
        // n = 4: (n − 1) × 0.5 = 1.5 rounds away from zero to 2; × 0.95 = 2.85 to 3.
        {{4.0, 1.0, 3.0, 2.0}, 3.0, 4.0, 4.0},
        // n = 21: indices 10 and 19.
        {{20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 10.0, 19.0, 20.0},
    };
    for (const Case& c : cases) {
        const Percentiles p = percentiles(c.values);
        EXPECT_EQ(p.p50, c.p50);
        EXPECT_EQ(p.p95, c.p95);
        EXPECT_EQ(p.max, c.max);
    }
}

TEST(FrameStats, LineWithFiguresAndWithOneFrameOnly) {
    FrameStatsReport report;
    // Three intervals mean four frames: 4 / 3.04 s gives 1.3/s, and 96 steps give 31.6/s. The two
    // completion times have their median index at 0.5, which rounds up to 1, hence 6.50.
    report.intervals_ms = {20.0, 10.0, 30.0};
    report.submit_to_done_ms = {5.0, 6.5};
    report.seconds = 3.04;
    report.new_solver_copies = 2;
    report.coarse_steps = 96;
    EXPECT_EQ(frame_stats_line(report),
              "Check frames: 4 frames in 3.0 s (1.3/s) · interval p50 20.00 / p95 30.00 / max 30.00 ms · "
              "submit->GPU done p50 6.50 / p95 6.50 / max 6.50 ms · new solver copies 2 · coarse steps 96 (31.6/s)");

    // No intervals still count as one frame, 1 / 3.0 s = 0.3/s. Percentiles of an empty list are
    // printed as NaN.
    const FrameStatsReport one{{}, {}, 3.0, 0, 0};
    EXPECT_EQ(frame_stats_line(one),
              "Check frames: 1 frames in 3.0 s (0.3/s) · interval p50 NaN / p95 NaN / max NaN ms · "
              "submit->GPU done p50 NaN / p95 NaN / max NaN ms · new solver copies 0 · coarse steps 0 (0.0/s)");
}

using FrameStatsMeasure = test::GpuTest;

TEST_F(FrameStatsMeasure, WindowStartsWithTheRunsStepsAndEndsOnce) {
    FrameStats stats;
    stats.enabled = true;
    stats.window_seconds = 1.0;
    const auto t0 = std::chrono::steady_clock::now();
    auto frame = [&](std::chrono::milliseconds at, std::optional<std::uint64_t> steps) {
        // An empty command buffer is enough: it gives the queue a submission whose completion can
        // be timed.
        gpu.queue.submit(gpu.device.create_command_encoder().finish());
        // The times are made up from t0, so the window's length doesn't depend on how fast the
        // test runs.
        return frame_stats_after_submit(stats, {t0 + at, gpu.device, gpu.queue, steps, t0 + at});
    };
    // Nothing starts before the run has stepped.
    EXPECT_FALSE(frame(0ms, std::nullopt));
    // A step count of 0 is treated like no run at all: the window stays closed.
    EXPECT_FALSE(frame(10ms, 0));
    EXPECT_FALSE(stats.start);
    EXPECT_FALSE(frame(20ms, 64));  // the window starts here
    EXPECT_TRUE(stats.start);
    EXPECT_FALSE(frame(220ms, 96));
    EXPECT_FALSE(frame(420ms, 96));
    stats.new_solver_copies = 3;
    ASSERT_TRUE(gpu.device.poll(gpu::Maintain::wait()));  // the completions of the frames so far
    // 1020 − 20 ms is exactly the window of 1.0 s, so this frame closes it. The steps count from
    // the window's start: 160 − 64 = 96.
    const auto report = frame(1020ms, 160);
    ASSERT_TRUE(report);
    EXPECT_TRUE(stats.done);
    EXPECT_FALSE(stats.poll_thread);  // stopped and joined
    // Intervals between the measured frames' submissions: 220 − 20 is not one, since the
    // window starts after the 20 ms frame's submission.
    EXPECT_EQ(report->intervals_ms, (std::vector<double>{200.0, 600.0}));
    // The frames at 220 and 420 ms were completed by the wait above. Whether the last one is done
    // in time is open, so only a lower bound holds.
    EXPECT_GE(report->submit_to_done_ms.size(), 2u);
    EXPECT_DOUBLE_EQ(report->seconds, 1.0);
    EXPECT_EQ(report->coarse_steps, 96u);
    EXPECT_EQ(report->new_solver_copies, 3u);
    EXPECT_FALSE(frame(2000ms, 200));  // once only
}

TEST_F(FrameStatsMeasure, APollThreadThatCannotStartLeavesTheMeasurementRunning) {
    FrameStats stats;
    stats.enabled = true;
    stats.window_seconds = 0.5;
    int attempts = 0;
    stats.spawn_poll_thread = [&](std::function<void()>) -> std::thread {
        ++attempts;
        // Stands in for a system that has no thread left to give, the way std::thread reports it.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<FrameStatsReport> report;
    testing::internal::CaptureStderr();
    // Frame 0 opens the window at 10 steps, frame 1 comes at 300 ms, and frame 2 at 600 ms passes
    // the 0.5 s and ends the loop. That leaves one interval, 600 − 300, and 12 − 10 = 2 steps.
    for (int i = 0; i < 4 && !report; ++i) {
        gpu.queue.submit(gpu.device.create_command_encoder().finish());
        const auto at = t0 + i * 300ms;
        report = frame_stats_after_submit(stats, {at, gpu.device, gpu.queue, 10 + i, at});
        ASSERT_TRUE(gpu.device.poll(gpu::Maintain::wait()));  // this thread runs the completions
    }
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(report);
    EXPECT_EQ(attempts, 1);  // tried once, reported once
    // Only the start is compared, as the rest is the system's own error text.
    EXPECT_TRUE(err.starts_with("GPU poll thread could not start: ")) << err;
    EXPECT_EQ(report->intervals_ms, (std::vector<double>{300.0}));
    EXPECT_EQ(report->submit_to_done_ms.size(), 1u);  // the last frame's completion comes after the report
    EXPECT_EQ(report->coarse_steps, 2u);
}

TEST_F(FrameStatsMeasure, ThePollThreadRunsCompletions) {
    auto poller = GpuPollThread::start(gpu.device);
    ASSERT_TRUE(poller);
    // Atomic because the poll thread sets it while this thread reads it.
    std::atomic<bool> completed = false;
    gpu.queue.submit(gpu.device.create_command_encoder().finish());
    gpu.queue.on_submitted_work_done([&] { completed = true; });
    // This thread never polls the device, so only the poll thread can run the callback. The wait
    // ends as soon as it has, or after 2000 sleeps of at least 1 ms, so a failure can't hang the
    // test.
    for (int i = 0; i < 2000 && !completed; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(completed);
    (*poller)->stop();
}

}  // namespace
}  // namespace kestrum
