/*
 * Measures frame intervals and submission-to-completion times over one window and formats the
 * result as a line of text. frame_stats_after_submit drives it once per submitted frame: a frame
 * with a step count above zero opens the window, later frames pass through measure_frame, and the
 * frame that reaches window_seconds closes it and returns the report. Completion callbacks append
 * to the shared submit_to_done list under its mutex, and the closing frame copies that list under
 * the same lock.
 */
#include "app/shell/frame_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace kestrum {
namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double at_fraction(const std::vector<double>& sorted, double fraction) {
    // The list must not be empty, or size() - 1 would wrap. With 10 values, 9 × 0.5 = 4.5 rounds
    // up to index 5 and 9 × 0.95 = 8.55 to index 9.
    const auto index = static_cast<std::size_t>(std::llround(static_cast<double>(sorted.size() - 1) * fraction));
    return sorted[index];
}

// Milliseconds with two decimals; an empty list's NaN is written "NaN".
std::string ms_text(double value) { return std::isnan(value) ? std::string("NaN") : fmt::format("{:.2f}", value); }

// While the window runs: the poll thread, the interval since the previous submission and a
// completion callback for this one.
void measure_frame(FrameStats& stats, const SubmittedFrame& frame) {
    if (!stats.poll_thread && !stats.poll_thread_failed) {
        auto started = GpuPollThread::start(frame.device, stats.spawn_poll_thread);
        if (started) {
            stats.poll_thread = std::move(*started);
        } else {
            // Completions then run whenever the window thread polls; the figures stay valid.
            stats.poll_thread_failed = true;
            fmt::print(stderr, "GPU poll thread could not start: {}\n", started.error());
        }
    }
    // The first measured frame has no predecessor and adds no interval, which is why
    // frame_stats_line counts one frame more than there are intervals.
    if (stats.previous_submission) stats.intervals_ms.push_back(ms_between(*stats.previous_submission, frame.submitted));
    stats.previous_submission = frame.submitted;
    // The callback shares ownership of the list, so it can still run after the FrameStats is gone.
    frame.queue.on_submitted_work_done(
        [timings = stats.submit_to_done, submitted = frame.submitted] { record_gpu_frame_time(*timings, submitted); });
}

}  // namespace

std::expected<std::unique_ptr<GpuPollThread>, std::string> GpuPollThread::start(gpu::Device device,
                                                                               const Spawn& spawn) {
    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<GpuPollThread> poller(new GpuPollThread());
    // The body holds its own share of the stop flag and no pointer to the poller.
    auto body = [device = std::move(device), stop = poller->stop_] {
        while (!stop->load()) {
            (void)device.poll(gpu::Maintain::poll());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    try {
        poller->thread_ = spawn ? spawn(std::move(body)) : std::thread(std::move(body));
    } catch (const std::system_error& e) {
        // The poller is dropped here with a thread that never started; the joinable() test in
        // stop() allows that.
        return std::unexpected(std::string(e.what()));
    }
    return poller;
}

GpuPollThread::~GpuPollThread() { stop(); }

void GpuPollThread::stop() {
    // The flag must be set before the join, or the loop would never end. A second call finds
    // nothing to join, so the destructor may follow an explicit stop().
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
}

Percentiles percentiles(std::vector<double> values) {
    if (values.empty()) {
        constexpr double nan = std::numeric_limits<double>::quiet_NaN();
        return {nan, nan, nan};
    }
    std::sort(values.begin(), values.end());
    return {at_fraction(values, 0.5), at_fraction(values, 0.95), values.back()};
}

std::string frame_stats_line(const FrameStatsReport& r) {
    const Percentiles interval = percentiles(r.intervals_ms);
    const Percentiles done = percentiles(r.submit_to_done_ms);
    const std::size_t frames = r.intervals_ms.size() + 1;
    return fmt::format(
        "Check frames: {} frames in {:.1f} s ({:.1f}/s) · interval p50 {} / p95 {} / max {} ms · "
        "submit->GPU done p50 {} / p95 {} / max {} ms · new solver copies {} · coarse steps {} ({:.1f}/s)",
        frames, r.seconds, static_cast<double>(frames) / r.seconds, ms_text(interval.p50), ms_text(interval.p95),
        ms_text(interval.max), ms_text(done.p50), ms_text(done.p95), ms_text(done.max), r.new_solver_copies,
        r.coarse_steps, static_cast<double>(r.coarse_steps) / r.seconds);
}

std::optional<FrameStatsReport> frame_stats_after_submit(FrameStats& stats, const SubmittedFrame& frame) {
    // This comes before the window is opened below, so the opening frame is not measured but the
    // closing one is.
    if (stats.start && !stats.done) measure_frame(stats, frame);
    if (stats.done || !stats.enabled || !frame.coarse_steps || *frame.coarse_steps == 0) return std::nullopt;
    if (!stats.start) {
        stats.start = frame.now;
        // The step count at the opening is the base: 40 at the start and 640 after 10 s report 600
        // steps, 60.0/s.
        stats.start_step = *frame.coarse_steps;
        stats.new_solver_copies = 0;
        return std::nullopt;
    }
    const double seconds = std::chrono::duration<double>(frame.now - *stats.start).count();
    if (seconds < stats.window_seconds) return std::nullopt;
    stats.done = true;
    stats.poll_thread.reset();  // stops and joins it
    FrameStatsReport report;
    report.intervals_ms = stats.intervals_ms;
    {
        const std::lock_guard lock(stats.submit_to_done->mutex);
        report.submit_to_done_ms = stats.submit_to_done->milliseconds;
    }
    report.seconds = seconds;
    report.new_solver_copies = stats.new_solver_copies;
    report.coarse_steps = *frame.coarse_steps - stats.start_step;
    return report;
}

}  // namespace kestrum
