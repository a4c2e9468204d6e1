/*
 * Turns the area-weighted Cp histogram of the model's triangles into the pressure colour scale
 * without stalling a frame. One call a frame to record_cp_histogram first harvests an earlier
 * round and then, if the schedule allows, records a new one. The shared atomic state walks from
 * idle through copy recorded, map requested and mapped back to idle, so at most one round is in
 * flight and the single read-back buffer is never copied into while it is mapped.
 */
#include "app/view/cp_histogram.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace kestrum {

namespace {

constexpr double kCpLow = -4.0;
constexpr double kCpBinWidth = 6.0 / kCpBinCount;
constexpr std::uint64_t kCpBinBytes = kCpBinCount * sizeof(std::uint32_t);
constexpr std::uint64_t kMinimumWeight = 20;
constexpr std::uint32_t kSmoothingFrames = 21;
constexpr std::uint32_t kUnscheduledSpacing = 10;  // frames between samples without a clock
constexpr std::uint32_t kMaxWorkgroups = 65535;

// The Cp of the first bin at which the running sum reaches `fraction` of the total.
std::optional<double> cp_at_fraction(const CpCounts& counts, std::uint64_t total, double fraction) {
    // The caller must rule out a total of 0, because 0 >= 0 would return the first bin at once.
    std::uint64_t running = 0;
    for (std::size_t b = 0; b < counts.size(); ++b) {
        running += counts[b];
        if (static_cast<double>(running) >= fraction * static_cast<double>(total)) return cp_bin_centre(b);
    }
    return std::nullopt;
}

std::optional<CpCounts> read_mapped_counts(const gpu::Buffer& readback) {
    auto view = readback.get_mapped_range(0, kCpBinBytes);
    if (!view) return std::nullopt;
    CpCounts counts{};
    std::memcpy(counts.data(), view->bytes().data(), kCpBinBytes);
    return counts;
}

}  // namespace

double cp_bin_centre(std::size_t bin) {
    // With 64 bins over 6 units a bin is 0.09375 wide: bin 0 gives -3.953125 and bin 63 gives
    // 1.953125.
    return (static_cast<double>(bin) + 0.5) * kCpBinWidth + kCpLow;
}

std::optional<float> cp_scale_of(const CpCounts& counts) {
    const std::uint64_t total = std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
    if (total < kMinimumWeight) return std::nullopt;
    // Holding lo at or below -0.05 and hi at or above 0.05 keeps both divisions below away from
    // zero and the sign of each quotient positive.
    const double lo = std::min(cp_at_fraction(counts, total, 0.05).value_or(-0.05), -0.05);
    const double hi = std::max(cp_at_fraction(counts, total, 0.95).value_or(2.0), 0.05);
    const double by_suction = -2.0 / lo;
    const double by_stagnation = 1.0 / hi;
    // The smaller scale satisfies both ends. With the 5 % point in bin 10 (-3.016) and the 95 %
    // point in bin 53 (1.016) the candidates are 0.663 and 0.985, and 0.663 is taken.
    const double s = std::isnan(by_stagnation) ? by_suction : std::min(by_suction, by_stagnation);
    return static_cast<float>(std::clamp(s, 0.25, 10.0));
}

float next_pressure_scale(float stored, float fresh, std::uint32_t mode_frames, bool slow_cadence) {
    if (mode_frames >= kSmoothingFrames && !slow_cadence) return 0.7f * stored + 0.3f * fresh;
    return fresh;
}

bool cp_sample_due(CpHistogram& cp, bool mode_on, bool can_sample, const std::optional<CpClock>& clock) {
    if (!mode_on) {
        cp.mode_frames = 0;
        return false;
    }
    const bool first_frame = cp.mode_frames == 0;
    // Counted before the can_sample test, so a frame that finds the read-back busy still counts
    // towards smoothing and the clockless spacing.
    ++cp.mode_frames;
    if (!can_sample) return false;
    if (!clock) return cp.mode_frames % kUnscheduledSpacing == 1;
    const double t = clock->t;
    if (!(first_frame || t >= cp.next_sample || t < cp.last_sample)) return false;
    const double step = t < clock->t0 ? 0.2 : 1.0;
    // Counted from the actual sample time, not from the missed due time, so a long frame does not
    // cause a burst of catch-up samples.
    cp.next_sample = t + step;
    cp.last_sample = t;
    cp.slow_cadence = step >= 1.0;
    return true;
}

std::array<std::uint32_t, 2> cp_dispatch_size(std::uint32_t vertex_count) {
    const std::uint32_t triangles = vertex_count / 3;
    const std::uint32_t groups = std::max<std::uint32_t>(1, (triangles + 63) / 64);
    // A dispatch may not exceed 65,535 groups per dimension. 12,582,912 vertices make 65,536
    // groups and give {65535, 2}, so the grid can hold more groups than the triangles need.
    if (groups <= kMaxWorkgroups) return {groups, 1};
    return {kMaxWorkgroups, (groups + kMaxWorkgroups - 1) / kMaxWorkgroups};
}

void harvest_cp_readback(ViewRenderer& renderer) {
    CpHistogram& cp = renderer.cp;
    const std::uint8_t state = cp.state->load();
    if (state == kCpCopyRecorded) {
        // Stored before the map request, so that whatever the completion writes to the shared
        // state is not overwritten here.
        cp.state->store(kCpMapRequested);
        renderer.cp_readback.map_async(gpu::MapMode::Read, 0, kCpBinBytes, cp_histogram_completion(cp.state));
        return;
    }
    if (state != kCpMapped) return;
    const auto counts = read_mapped_counts(renderer.cp_readback);
    // The counts are already copied out, and a failed read passes here too, so the buffer is
    // released and the state returns to idle in both cases.
    renderer.cp_readback.unmap();
    cp.state->store(kCpIdle);
    if (!counts) return;
    if (const auto fresh = cp_scale_of(*counts))
        renderer.pressure_scale = next_pressure_scale(renderer.pressure_scale, *fresh, cp.mode_frames, cp.slow_cadence);
}

void record_cp_round(ViewRenderer& renderer, const gpu::Device& device, gpu::CommandEncoder& encoder,
                     const gpu::Buffer& vertices, std::uint32_t vertex_count) {
    CpHistogram& cp = renderer.cp;
    if (!cp.group || !(cp.group_vertices == vertices)) {
        cp.group = device.create_bind_group(
            {"UI Cp histogram",
             renderer.cp_histogram_layout,
             {gpu::buffer_entry(4, vertices), gpu::buffer_entry(5, renderer.cp_bins)}});
        cp.group_vertices = vertices;
    }
    // The same bins buffer serves each round, so the last round's counts must go before the
    // dispatch.
    encoder.clear_buffer(renderer.cp_bins);
    const auto [x, y] = cp_dispatch_size(vertex_count);
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass();
    pass.set_pipeline(renderer.cp_histogram);
    // Dereferenced unchecked: the caller must make sure the slice bind group exists.
    pass.set_bind_group(0, *renderer.slice_group());
    pass.set_bind_group(1, cp.group);
    pass.dispatch_workgroups(x, y);
    pass.end();
    encoder.copy_buffer_to_buffer(renderer.cp_bins, 0, renderer.cp_readback, 0, kCpBinBytes);
    cp.state->store(kCpCopyRecorded);
}

void record_cp_histogram(ViewRenderer& renderer, const gpu::Device& device, gpu::CommandEncoder& encoder,
                         const gpu::Buffer* vertices, std::uint32_t vertex_count,
                         const std::optional<CpClock>& clock) {
    // Runs before the early returns, so a pending round completes even when the mesh is gone or
    // the mode is off. It can also free the read-back for a new round in this same call.
    harvest_cp_readback(renderer);
    if (!vertices || !*vertices) return;
    const bool slice_ready = renderer.slice_group() != nullptr;
    // A frame without the slice group is not counted by the schedule. With the mode off the call
    // goes on, because cp_sample_due must reset the frame count.
    if (renderer.surface_pressure_mode && !slice_ready) return;
    const bool can_sample = renderer.cp.state->load() == kCpIdle && vertex_count > 0;
    if (!cp_sample_due(renderer.cp, renderer.surface_pressure_mode, can_sample, clock)) return;
    record_cp_round(renderer, device, encoder, *vertices, vertex_count);
}

}  // namespace kestrum
