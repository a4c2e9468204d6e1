/*
 * Keeps a moving average of GPU work per microsecond by timing each submission when the next one
 * is made. Recording swaps the new submission into the timer and hands back the one before it,
 * which is then waited for and folded into the shared average.
 */
#include "lbm/throughput.hpp"

namespace kestrum {
double updated_throughput_average(double average, std::uint64_t work, double elapsed_us) {
    if (work == 0 || elapsed_us < shortest_throughput_sample_us) return average;
    // An average of 1000 and a sample of 200000 units in 100 µs give 0.8 · 1000 + 0.2 · 2000 =
    // 1200.
    return 0.8 * average + 0.2 * (static_cast<double>(work) / elapsed_us);
}

std::optional<PendingSubmission> record_submission(GpuStepTimer& timer, std::uint64_t budget_us,
                                                   std::uint64_t index, std::uint64_t work, MonotonicInstant now) {
    if (budget_us == 0) {
        timer.previous_submitted.reset();
        return std::nullopt;
    }
    const std::optional<MonotonicInstant> previous = timer.previous_submitted;
    // Copied before the timer fields are overwritten below. Without a previous submission the time
    // is only a filler, as nothing is returned then.
    PendingSubmission pending{timer.previous_index, timer.previous_work, previous.value_or(now)};
    timer.previous_index = index;
    timer.previous_work = work;
    timer.previous_submitted = now;
    if (!previous) return std::nullopt;
    return pending;
}

void finish_measurement(GpuStepTimer& timer, const PendingSubmission& pending, MonotonicInstant finished) {
    MonotonicInstant start = pending.submitted;
    // If a submission made at 100 µs ends at 700 µs and the one before ended at 400 µs, it counts
    // 300 µs, not 600.
    if (timer.last_finished && *timer.last_finished > start) start = *timer.last_finished;
    const double average = gpu_throughput_average.load(std::memory_order_relaxed);
    gpu_throughput_average.store(updated_throughput_average(average, pending.work, seconds_since(start, finished) * 1e6),
                                 std::memory_order_relaxed);
    timer.last_finished = finished;
}

void measure_gpu_throughput(GpuStepTimer& timer, const gpu::Device& device, gpu::SubmissionIndex index, std::uint64_t work) {
    const auto pending = record_submission(timer, submission_time_budget_us.load(std::memory_order_relaxed), index, work,
                                           std::chrono::steady_clock::now());
    if (!pending) return;
    // On a lost device the submission never finished, and its time would be meaningless.
    if (!device.poll(gpu::Maintain::wait_for(pending->index))) return;
    finish_measurement(timer, *pending, std::chrono::steady_clock::now());
}

}  // namespace kestrum
