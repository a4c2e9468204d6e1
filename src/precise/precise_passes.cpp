/*
 * Records compute dispatches into the encoder held by the base object and submits them together. A
 * named dispatch looks up its pipeline, works out the workgroup grid and picks the level's bind
 * group, then hands over to the general encode function. Without timing, successive dispatches
 * share one open pass; with timing each gets a pass of its own. Encoder and pass are created on
 * first use and released by the submission, so recorded work does not reach the queue until
 * precise_submit runs.
 */
#include "precise/precise_passes.hpp"

#include <algorithm>
#include <string>

#include "core/fatal_error.hpp"
#include "precise/precise_pipeline_specs.hpp"

namespace kestrum {
namespace {

constexpr std::uint32_t kMaxGroupsPerRow = 65535;
constexpr std::uint32_t kWorkgroupSize = 128;

// The bulk and band kernels run with the tunable workgroup size.
std::uint32_t workgroup_size_of(std::string_view label) {
    if (label.starts_with("bulk") || label.starts_with("fz")) return precise_wgb();
    return kWorkgroupSize;
}

// An encoder cannot be finished or begin another pass while one is open, so this runs before
// either step. Without an open pass it does nothing.
void end_open_pass(PreciseBase& base) {
    if (!base.pass) return;
    base.pass->end();
    base.pass.reset();
}

void encode_timed_pass(PreciseBase& base, std::string_view label, const gpu::ComputePipeline& pipeline,
                       const gpu::BindGroup& group, std::uint32_t x, std::uint32_t y) {
    // With 2048 passes recorded the query set is used up. The submission reads the stamps back,
    // and a successful read empties the labels so that numbering starts again at 0. It must come
    // before the encoder check, because it also releases the encoder.
    if (base.timing->labels.size() >= PreciseTiming::kMaxPasses) precise_submit(base);
    end_open_pass(base);
    if (!base.encoder) base.encoder = base.device.create_command_encoder();
    PreciseTiming& timing = *base.timing;
    const auto n = static_cast<std::uint32_t>(timing.labels.size());
    gpu::ComputePassEncoder pass =
        base.encoder->begin_compute_pass({"", gpu::PassTimestampWrites{timing.queries, 2 * n, 2 * n + 1}});
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, group);
    pass.dispatch_workgroups(x, y, 1);
    pass.end();
    // The label is added in step with the stamp pair 2n and 2n + 1, which is how the read-back
    // matches times to names.
    timing.labels.emplace_back(label);
}

}  // namespace

// The count must be above 0, because the row length x becomes the divisor for y. Both divisions
// round up: 129 items in groups of 128 need 2 groups. Beyond 65535 groups the grid gets more rows,
// so 70000 groups become 65535 by 2, which is more than asked for; a kernel has to tolerate
// indices past the count.
PreciseGroups precise_dispatch_groups(std::uint64_t count, std::uint32_t workgroup_size) {
    const std::uint64_t groups = (count + workgroup_size - 1) / workgroup_size;
    const std::uint64_t x = std::min<std::uint64_t>(groups, kMaxGroupsPerRow);
    return {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>((groups + x - 1) / x)};
}

void precise_dispatch_named(PreciseBase& base, std::string_view label, std::size_t level, std::uint64_t count) {
    // A pass over nothing would dispatch zero workgroups; leaving it out is the same work.
    if (count == 0) return;
    const auto found = base.pipelines.find(label);
    if (found == base.pipelines.end()) {
        throw FatalError("no entry found for key \"" + std::string(label) + "\" in the Precise pipeline table");
    }
    const PreciseLevel& target = base.levels.at(level);
    const PreciseGroups groups = precise_dispatch_groups(count, workgroup_size_of(label));
    // The bind group follows the level's parity at the moment of recording, so a parity change
    // affects later dispatches only.
    precise_encode_pass(base, label, found->second, target.bind_groups.at(target.parity), groups.x, groups.y);
}

void precise_encode_pass(PreciseBase& base, std::string_view label, const gpu::ComputePipeline& pipeline,
                         const gpu::BindGroup& group, std::uint32_t x, std::uint32_t y) {
    // The recorder is called before the timing branch, so it sees the same dispatches with and
    // without timing.
    if (base.pass_recorder) base.pass_recorder({label, x, y, &group});
    if (base.timing) {
        encode_timed_pass(base, label, pipeline, group, x, y);
        return;
    }
    // The pass stays open after this call for the next dispatch to join.
    if (!base.pass) {
        if (!base.encoder) base.encoder = base.device.create_command_encoder();
        base.pass = base.encoder->begin_compute_pass();
    }
    base.pass->set_pipeline(pipeline);
    base.pass->set_bind_group(0, group);
    base.pass->dispatch_workgroups(x, y, 1);
}

void precise_submit(PreciseBase& base) {
    end_open_pass(base);
    if (!base.encoder) return;
    // The resolve commands belong to the same encoder, so they must be added after the last pass
    // ends and before finish.
    if (base.timing) precise_timing_resolve(*base.timing, *base.encoder);
    const gpu::CommandBuffer commands = base.encoder->finish();
    base.encoder.reset();
    const gpu::SubmissionIndex index = base.queue.submit(commands);
    measure_gpu_throughput(base.throughput, base.device, index, base.work_count);
    // Reset only after the throughput measurement has used it. A call with no encoder returns
    // earlier and leaves the count standing for the next submission.
    base.work_count = 0;
    if (base.timing) precise_timing_collect(*base.timing, base.device);
}

}  // namespace kestrum
