/*
 * Measures consecutive stretches of work against one stored stamp and prints a line for those over
 * the threshold, with clock and output replaceable by the caller.
 */
#include "app/shell/step_timer.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace kestrum {

namespace {

constexpr double kSlowStepSeconds = 0.3;

}  // namespace

std::optional<std::string> slow_step_line(std::string_view label, double seconds) {
    // Exactly 0.3 s gives no line, and neither does NaN, since the comparison is negated.
    if (!(seconds > kSlowStepSeconds)) return std::nullopt;
    return fmt::format("Window: slow step {}: {:.2f} s\n", label, seconds);
}

StepTimer::StepTimer(Now now, Print print) : now_(std::move(now)), print_(std::move(print)) {
    if (!now_) now_ = [] { return Clock::now(); };
    if (!print_) print_ = [](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    };
    stamp_ = now_();
}

void StepTimer::restart() { stamp_ = now_(); }

void StepTimer::lap(std::string_view label) {
    const Clock::time_point end = now_();
    const double seconds = end > stamp_ ? std::chrono::duration<double>(end - stamp_).count() : 0.0;
    if (auto line = slow_step_line(label, seconds)) print_(*line);
    // Reads the clock again instead of reusing `end`, so time spent printing is not charged to the
    // next stretch.
    stamp_ = now_();
}

}  // namespace kestrum
