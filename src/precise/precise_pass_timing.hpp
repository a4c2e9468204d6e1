#pragma once
// Per-pass GPU timing of a Precise run: every pass gets its own compute pass with a timestamp
// at each end, the stamps are read back at every submission and summed per pass label.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gpu/gpu.hpp"

namespace kestrum {

struct PreciseTimingTotal {
    std::string label;
    double milliseconds = 0.0;
    std::uint64_t count = 0;
};

struct PreciseTiming {
    static constexpr std::uint32_t kQueries = 4096;  // two per pass
    static constexpr std::uint32_t kMaxPasses = kQueries / 2;

    gpu::QuerySet queries;
    gpu::Buffer resolve;
    gpu::Buffer read;
    float period_ns = 1.0f;
    std::vector<std::string> labels;         // passes since the last submission; pass k owns 2k, 2k + 1
    std::vector<PreciseTimingTotal> totals;  // in order of first appearance, kept for the whole run
};

// The record when `KESTRUM_PROFILE_PASSES` is set (to anything) and the device offers
// timestamp queries; none otherwise, without a message.
std::optional<PreciseTiming> precise_timing_new(const gpu::Device& device, const gpu::Queue& queue);

// Before the encoder of a submission is finished: resolves the stamps of the recorded passes
// and copies them to the read buffer. Nothing without passes.
void precise_timing_resolve(const PreciseTiming& timing, gpu::CommandEncoder& encoder);

// After the submission: reads the stamps back and adds each pass to its label's total. A failed
// read-back adds nothing and keeps the label list for the next one.
void precise_timing_collect(PreciseTiming& timing, const gpu::Device& device);

// Adds the passes of the label list from their stamps (begin, end per pass) and empties the
// list. A pass that ends before it begins adds 0 ms and still counts.
void precise_timing_accumulate(PreciseTiming& timing, std::span<const std::uint64_t> stamps);

}  // namespace kestrum
