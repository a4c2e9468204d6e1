/*
 * Smooths a step counter that grows in bursts into a paced position. Each call measures the
 * elapsed time, folds a count increase into the smoothed rate and batch size, then steers the
 * position towards one batch behind the count. The caller's RateMeter carries this state between
 * calls.
 */
#include "app/view/rate_meter.hpp"

#include <algorithm>
#include <cmath>

namespace kestrum {
namespace {

double seconds_since(const std::optional<std::chrono::steady_clock::time_point>& then,
                     std::chrono::steady_clock::time_point now) {
    if (!then) return 0.0;
    return std::chrono::duration<double>(now - *then).count();
}

}  // namespace

PacedAdvance rate_meter_update(std::optional<RateMeter>& meter, std::uint64_t key, std::uint64_t count,
                               std::chrono::steady_clock::time_point now) {
    const bool restart = !meter || meter->key != key || count < meter->last_count ||
                         static_cast<double>(count) - meter->position > 4096.0;
    if (restart) {
        meter = RateMeter{key, std::nullopt, now, static_cast<double>(count), count, 0.0, 32.0};
        return {};
    }
    RateMeter& m = *meter;
    const double lag = static_cast<double>(count) - m.position;
    const double e = std::min(seconds_since(m.last_call, now), 0.1);
    m.last_call = now;

    if (count > m.last_count) {
        const double inc = static_cast<double>(count - m.last_count);
        const double dt = seconds_since(m.last_change, now);
        // The first increase after a restart has no earlier change to time, so it sets last_change
        // and leaves the rate at 0.
        if (m.last_change && dt > 0.001) {
            const double r = inc / dt;
            m.rate = m.rate == 0.0 ? r : 0.7 * m.rate + 0.3 * r;
        }
        m.batch = 0.5 * inc + 0.5 * m.batch;
        m.last_change = now;
        m.last_count = count;
    }

    const double catch_up = m.rate > 0.0 ? std::max(2.0 * m.batch / m.rate, 0.5) : 0.5;
    // At a lag of one batch the correction vanishes and the rate alone drives the step: 60 steps a
    // second over 0.1 s gives 6.
    const double step = std::min(e / catch_up, 1.0) * (lag - m.batch) + m.rate * e;
    double advance = std::min(std::max(lag, 0.0), std::max(step, 0.0));
    // With lag 100 and batch 32 the advance is raised to at least 36, which keeps the lag within
    // two batches.
    if (lag - advance > 2.0 * m.batch) advance = lag - 2.0 * m.batch;

    const double old_position = m.position;
    m.position += advance;
    const double whole = std::floor(m.position) - std::floor(old_position);
    return {whole > 0.0 ? static_cast<std::uint64_t>(whole) : 0, advance};
}

}  // namespace kestrum
