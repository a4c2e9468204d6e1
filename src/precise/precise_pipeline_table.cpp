/*
 * Delivers the compute pipelines of a run, either from the process-wide store or by compiling
 * them. The specs are derived first, since their key decides whether the stored set fits; a set
 * that does not fit is dropped before compilation starts. Compilation runs between the push and
 * the pop of one validation scope, and only a set that passed is stored and returned.
 */
#include "precise/precise_pipeline_table.hpp"

#include <utility>
#include <vector>

#include "core/console_output.hpp"
#include "gpu/pipeline_batch.hpp"
#include "gpu/pipeline_cache_store.hpp"
#include "lbm/pop_f32.hpp"
#include "precise/precise_reduce2_wgsl.hpp"
#include "precise/precise_sa3d.hpp"

namespace kestrum {
namespace {

// The stored set when it serves this key and device. A set that does not is dropped at once: no
// later run can take it (the store keeps one set), and on the software driver its compiled code
// runs to gigabytes, which would otherwise stay held through the compilation of this run's set.
std::optional<PrecisePipelineSet> stored_set(const gpu::Device& device, std::string_view key) {
    // The match is copied out under the lock, so the store keeps its own set for the run after
    // this one.
    std::optional<PrecisePipelineSet> found;
    std::optional<StoredPrecisePipelines> stale;
    precise_pipeline_store().with([&](std::optional<StoredPrecisePipelines>& stored) {
        if (stored && stored->key == key && stored->device == device) found = stored->set;
        else stale = std::exchange(stored, std::nullopt);
    });
    // The stale set's pipelines are destroyed here, outside the store's lock.
    stale.reset();
    return found;
}

gpu::ComputePipeline reduce2_pipeline(const gpu::Device& device) {
    const gpu::ShaderModule module =
        device.create_shader_module({"Precise base REDUCE2", std::string(kPreciseReduce2Text)});
    // REDUCE2 comes from its own shader text and entry point, and takes neither the run's pipeline
    // layout nor any override constants.
    gpu::ComputePipelineDescriptor descriptor = cached_pipeline_descriptor(device, module, "main");
    descriptor.label = "REDUCE2";
    return device.create_compute_pipeline(descriptor);
}

PrecisePipelineSet compile_set(const gpu::Device& device, const PrecisePipelineInputs& inputs,
                               const std::vector<PipelineSpec>& specs) {
    PrecisePipelineSet set;
    set.layout = inputs.layout;
    if (!specs.empty()) {
        const gpu::ShaderModule module = precise_base_module(device, inputs.text);
        gpu::PipelineBatch batch(device);
        for (const PipelineSpec& spec : specs) {
            batch.want(precise_pipeline_descriptor(device, module, inputs.pipeline_layout, spec));
        }
        std::vector<gpu::ComputePipeline> made = batch.make();
        // Pipelines are matched to specs by position, so the batch must be filled in spec order.
        // Were a label to occur twice, the later pipeline would replace the earlier one.
        for (std::size_t k = 0; k < specs.size(); ++k) {
            set.table.insert_or_assign(std::string(specs[k].label), std::move(made[k]));
        }
    }
    // Built inside the caller's validation scope too, so an error in REDUCE2 also rejects the
    // whole set.
    set.reduce2 = reduce2_pipeline(device);
    return set;
}

}  // namespace

void release_stored_precise_pipelines() {
    precise_pipeline_store().set(std::nullopt);
    release_stored_sa3d_pipeline();
}

PrecisePipelineStore& precise_pipeline_store() {
    static PrecisePipelineStore store;
    return store;
}

gpu::ComputePipelineDescriptor precise_pipeline_descriptor(const gpu::Device& device, const gpu::ShaderModule& module,
                                                           const gpu::PipelineLayout& layout, const PipelineSpec& spec) {
    // The spec's entry point selects the kernel within the shared module, and its constants
    // specialise it; this is how labels such as bulkE and bulkO come from one entry point.
    gpu::ComputePipelineDescriptor descriptor = cached_pipeline_descriptor(device, module, spec.entry_point);
    descriptor.layout = layout;
    for (const auto& [name, value] : spec.overrides) descriptor.constants.push_back({name, value});
    return descriptor;
}

gpu::ShaderModule precise_base_module(const gpu::Device& device, std::string_view text) {
    return create_population_shader_module(device, {"Precise base shader", std::string(text)});
}

std::expected<PrecisePipelineSet, std::string> precise_pipeline_table(const gpu::Device& device,
                                                                      const PrecisePipelineInputs& inputs) {
    const std::vector<PipelineSpec> specs = precise_pipeline_specs(inputs.specs);
    std::string key = precise_reuse_key(inputs.ab_variant, specs);
    if (auto reused = stored_set(device, key)) {
        print_line("Precise: pipelines of the previous run reused");
        return std::move(*reused);
    }
    // No return may be placed between this push and the pop below, or the scope would stay open
    // and swallow errors of later work.
    device.push_error_scope(gpu::ErrorFilter::Validation);
    PrecisePipelineSet set = compile_set(device, inputs, specs);
    if (const auto error = device.pop_error_scope()) {
        // The store is already empty at this point, because the lookup dropped whatever did not
        // match, so the next run compiles again.
        return std::unexpected("Precise base shader: " + error->message);
    }
    precise_pipeline_store().set(StoredPrecisePipelines{std::move(key), device, set});
    return set;
}

}  // namespace kestrum
