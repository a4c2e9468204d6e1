/*
 * Checks how GPU throughput is averaged from timed submissions. A submission is recorded with its
 * index, work and time, and recording the next one hands back the earlier one as pending; once
 * that has finished, its elapsed time updates the average. The average and the time budget are
 * shared by the whole process, while each test has its own timer, so tests that compare the
 * average set it first.
 */
#include "lbm/throughput.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/gpu_test_device.hpp"

namespace kestrum::gpu {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(GpuThroughput, AverageTakesOneFifthOfEachLongEnoughSample) {
    struct Case {
        double average;
        std::uint64_t work;
        double elapsed_us;
        double expected;
    };
    // The first case samples 4,000,000 / 2000 us = 2000, so 0.8 · 1000 + 0.2 · 2000 = 1200. A 40
    // us sample and one without work leave the average alone, while 50 us already counts: 0.8 ·
    // 500 + 0.2 · 2 = 400.4.
    for (const Case& c : {Case{1000.0, 4'000'000, 2000.0, 1200.0}, Case{1000.0, 4'000'000, 40.0, 1000.0},
                          Case{1000.0, 0, 2000.0, 1000.0}, Case{500.0, 100, 50.0, 400.4}}) {
        EXPECT_DOUBLE_EQ(updated_throughput_average(c.average, c.work, c.elapsed_us), c.expected)
            << c.work << " units over " << c.elapsed_us << " us";
    }
}

// Runs two submissions through the timer, the first taking `first_took`, and returns the
// average that results from 1000.0.
double average_after_two_submissions(std::chrono::microseconds first_took) {
    gpu_throughput_average = 1000.0;
    GpuStepTimer timer;
    const auto t0 = Clock::now();
    EXPECT_FALSE(record_submission(timer, 4000, 1, 4'000'000, t0).has_value());  // only starts measuring
    auto pending = record_submission(timer, 4000, 2, 1, t0 + 10us);
    EXPECT_TRUE(pending.has_value());
    if (!pending) return -1.0;
    EXPECT_EQ(pending->index, 1u);
    finish_measurement(timer, *pending, t0 + first_took);
    EXPECT_EQ(timer.last_finished, t0 + first_took);
    return gpu_throughput_average;
}

TEST(GpuThroughput, MeasuresTheSubmissionBeforeTheOneJustMade) {
    EXPECT_DOUBLE_EQ(average_after_two_submissions(2000us), 1200.0);
    EXPECT_DOUBLE_EQ(average_after_two_submissions(40us), 1000.0);
}

TEST(GpuThroughput, SwitchingTheBudgetOffForgetsTheOpenMeasurement) {
    GpuStepTimer timer;
    const auto t0 = Clock::now();
    record_submission(timer, 4000, 1, 10, t0);
    // A budget of 0 drops the open measurement, so submission 3 starts afresh and submission 4 is
    // the first to yield a pending one.
    EXPECT_FALSE(record_submission(timer, 0, 2, 10, t0 + 1ms).has_value());
    EXPECT_FALSE(timer.previous_submitted.has_value());
    EXPECT_FALSE(record_submission(timer, 4000, 3, 10, t0 + 2ms).has_value());
    EXPECT_TRUE(record_submission(timer, 4000, 4, 10, t0 + 3ms).has_value());
}

TEST(GpuThroughput, QueuedSubmissionCountsFromThePreviousFinish) {
    gpu_throughput_average = 1000.0;
    GpuStepTimer timer;
    const auto t0 = Clock::now();
    timer.last_finished = t0 + 3000us;  // the one before was still running when this was made
    record_submission(timer, 4000, 7, 4'000'000, t0);
    auto pending = record_submission(timer, 4000, 8, 0, t0 + 100us);
    ASSERT_TRUE(pending.has_value());
    // Counted from its own submission the sample would be 5000 us and the average 960.
    finish_measurement(timer, *pending, t0 + 5000us);  // 2000 us after the previous finish
    EXPECT_DOUBLE_EQ(gpu_throughput_average, 1200.0);
}

class GpuThroughputOnDevice : public test::GpuTest {};

TEST_F(GpuThroughputOnDevice, MeasuresRealSubmissionsOneBehind) {
    const Device& device = gpu.device;
    submission_time_budget_us = 4000;
    GpuStepTimer timer;
    const auto first = gpu.queue.submit(device.create_command_encoder().finish());
    measure_gpu_throughput(timer, device, first, 1000);
    EXPECT_FALSE(timer.last_finished.has_value());
    const auto second = gpu.queue.submit(device.create_command_encoder().finish());
    measure_gpu_throughput(timer, device, second, 1000);
    EXPECT_TRUE(timer.last_finished.has_value());
    EXPECT_EQ(timer.previous_index, second);
    // The budget outlives this test, so it goes back to 0, which switches measuring off.
    submission_time_budget_us = 0;
}

}  // namespace
}  // namespace kestrum::gpu
