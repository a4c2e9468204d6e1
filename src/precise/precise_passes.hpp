#pragma once
// How a Precise run records and hands over its GPU work: every dispatch goes through a pipeline
// label into one long compute pass, which a submission closes.
#include <cstdint>
#include <string_view>

#include "gpu/gpu.hpp"
#include "precise/precise_base.hpp"

namespace kestrum {

struct PreciseGroups {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
};

// ceil(count / size) workgroups split as x = min(g, 65535), y = ceil(g / x); count >= 1.
PreciseGroups precise_dispatch_groups(std::uint64_t count, std::uint32_t workgroup_size);

// Records the labelled pipeline over `count` items of level `level` with its bind group of its
// parity. A count of 0 records nothing. A label the table lacks is a fatal error.
void precise_dispatch_named(PreciseBase& base, std::string_view label, std::size_t level, std::uint64_t count);

// Records one dispatch into the open compute pass, opening encoder and pass when needed; with
// pass timing, into a timed pass of its own, submitting first when the query set is full.
void precise_encode_pass(PreciseBase& base, std::string_view label, const gpu::ComputePipeline& pipeline,
                         const gpu::BindGroup& group, std::uint32_t x, std::uint32_t y);

// Ends the open pass, submits the recorded work, measures it and resets the work count;
// nothing happens when nothing is recorded. With pass timing the passes' stamps are resolved
// into the submission and read back after it.
void precise_submit(PreciseBase& base);

}  // namespace kestrum
