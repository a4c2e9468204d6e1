#pragma once
// The Precise pipeline table: one compute pipeline per description, looked up by label, the
// force-reduction pipeline REDUCE2 beside it, and the process-wide store through which the next
// run on the same device reuses them.
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/shared_store.hpp"
#include "gpu/gpu.hpp"
#include "precise/precise_pipeline_specs.hpp"

namespace kestrum {

using PrecisePipelineTable = std::map<std::string, gpu::ComputePipeline, std::less<>>;

// A built set: the table, REDUCE2 and the bind group layout its pipelines were made with.
struct PrecisePipelineSet {
    PrecisePipelineTable table;
    gpu::ComputePipeline reduce2;
    gpu::BindGroupLayout layout;
};

// The set of the last run that compiled one, under its reuse key and device.
struct StoredPrecisePipelines {
    std::string key;
    gpu::Device device;
    PrecisePipelineSet set;
};

using PrecisePipelineStore = SharedStore<std::optional<StoredPrecisePipelines>>;
PrecisePipelineStore& precise_pipeline_store();

struct PrecisePipelineInputs {
    std::string_view text;  // the final shader text
    bool ab_variant = true;
    PipelineSpecInputs specs;
    gpu::PipelineLayout pipeline_layout;  // "Precise base pipeline layout"
    gpu::BindGroupLayout layout;          // "Precise base layout", the one the pipeline layout holds
};

// The main module of a run, made from the final text for the device's population precision.
gpu::ShaderModule precise_base_module(const gpu::Device& device, std::string_view text);

// The descriptor of one table pipeline: labelled by its entry point, the run's pipeline layout, the
// spec's override constants and the device's pipeline cache when there is one.
gpu::ComputePipelineDescriptor precise_pipeline_descriptor(const gpu::Device& device, const gpu::ShaderModule& module,
                                                           const gpu::PipelineLayout& layout, const PipelineSpec& spec);

// The pipelines of a run: the stored set when its key and device match ("Precise: pipelines of
// the previous run reused"), else compiled afresh inside a validation scope of this thread and
// stored once that scope popped clean. A stored set of another key or device is dropped before
// the compilation. A validation error gives "Precise base shader: {}" and stores nothing.
std::expected<PrecisePipelineSet, std::string> precise_pipeline_table(const gpu::Device& device,
                                                                      const PrecisePipelineInputs& inputs);

// Drops the stored Precise pipelines (the table set and the SA3D pipeline) when a run that cannot
// use them is built: their compiled code is released once no running run holds them, and a later
// Precise run compiles again.
void release_stored_precise_pipelines();

}  // namespace kestrum
