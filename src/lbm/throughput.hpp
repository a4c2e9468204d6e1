#pragma once
// How much work the GPU does per microsecond, measured one submission behind so the GPU
// can run ahead while the CPU measures. The solvers turn the submission time budget into a
// work count per submission with it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/elapsed.hpp"
#include "gpu/device.hpp"

namespace kestrum {

// Work units per microsecond, carried from run to run. A stale value between threads is
// harmless, so it is read and written with relaxed order.
inline std::atomic<double> gpu_throughput_average{1000.0};
// The solver's time budget per submission in microseconds; 0: none, and nothing is measured.
inline std::atomic<std::uint64_t> submission_time_budget_us{0};

// One per solver model.
struct GpuStepTimer {
    std::uint64_t previous_index = 0;
    std::uint64_t previous_work = 0;
    std::optional<MonotonicInstant> previous_submitted;
    // When the last waited-for submission was seen finished.
    std::optional<MonotonicInstant> last_finished;
};

// The submission whose time is to be measured once it has finished.
struct PendingSubmission {
    std::uint64_t index = 0;
    std::uint64_t work = 0;
    MonotonicInstant submitted;
};

// Samples shorter than this are timer noise and are ignored.
inline constexpr double shortest_throughput_sample_us = 50.0;

// The moving average after one sample; unchanged for empty or too short samples.
double updated_throughput_average(double average, std::uint64_t work, double elapsed_us);

// Stores the submission just made in the timer and returns the previous one when it is to
// be measured. With no budget the timer forgets its open measurement.
std::optional<PendingSubmission> record_submission(GpuStepTimer& timer, std::uint64_t budget_us,
                                                   std::uint64_t index, std::uint64_t work, MonotonicInstant now);

// Folds the finished submission into the average. It could not start before the one
// before it had finished, so its time counts from the later of the two instants.
void finish_measurement(GpuStepTimer& timer, const PendingSubmission& pending, MonotonicInstant finished);

// Called right after each submission of a solver step; blocks until the previous
// submission has finished.
void measure_gpu_throughput(GpuStepTimer& timer, const gpu::Device& device, gpu::SubmissionIndex index, std::uint64_t work);

}  // namespace kestrum
