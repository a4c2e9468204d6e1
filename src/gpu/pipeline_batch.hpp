#pragma once
// Pipelines asked for one by one and then made together, side by side: the driver's translation
// of the kernels is most of a model's start-up.
#include <cstddef>
#include <utility>
#include <vector>

#include "gpu/compute_pipeline.hpp"
#include "gpu/device.hpp"

namespace kestrum::gpu {

class PipelineBatch {
public:
    explicit PipelineBatch(const Device& device) : device_(device) {}
    // The index of the pipeline among the made ones.
    std::size_t want(ComputePipelineDescriptor descriptor) {
        wanted_.push_back(std::move(descriptor));
        return wanted_.size() - 1;
    }
    // In the order asked for; their errors reach this thread's error scopes in that order.
    std::vector<ComputePipeline> make() const { return device_.create_compute_pipelines(wanted_); }

private:
    const Device& device_;
    std::vector<ComputePipelineDescriptor> wanted_;
};

}  // namespace kestrum::gpu
