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

}  // namespace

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
    precise_encode_pass(base, found->second, target.bind_groups.at(target.parity), groups.x, groups.y);
}

void precise_encode_pass(PreciseBase& base, const gpu::ComputePipeline& pipeline, const gpu::BindGroup& group,
                         std::uint32_t x, std::uint32_t y) {
    if (!base.pass) {
        if (!base.encoder) base.encoder = base.device.create_command_encoder();
        base.pass = base.encoder->begin_compute_pass();
    }
    base.pass->set_pipeline(pipeline);
    base.pass->set_bind_group(0, group);
    base.pass->dispatch_workgroups(x, y, 1);
}

void precise_submit(PreciseBase& base) {
    if (base.pass) {
        base.pass->end();
        base.pass.reset();
    }
    if (!base.encoder) return;
    const gpu::CommandBuffer commands = base.encoder->finish();
    base.encoder.reset();
    const gpu::SubmissionIndex index = base.queue.submit(commands);
    measure_gpu_throughput(base.throughput, base.device, index, base.work_count);
    base.work_count = 0;
}

}  // namespace kestrum
