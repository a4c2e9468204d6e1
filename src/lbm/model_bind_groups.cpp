/*
 * Turns lists of binding numbers and buffers into group 0 bind groups for the model's compute
 * passes. Two paths build the entries: one looks up each listed number in a buffer set, the other
 * assembles the lean pipelines' fixed lists. Both take the two field buffers from the same parity
 * swap, and both end in the same bind group creation. The pair builders run their path once for
 * parity 0 and once for parity 1, so a caller indexes the result by step parity.
 */
#include "lbm/model_bind_groups.hpp"

#include "core/fatal_error.hpp"

namespace kestrum {

gpu::BindGroup create_model_bind_group(const gpu::Device& device, const gpu::ComputePipeline& pipeline,
                                       std::span<const ModelBindingEntry> entries) {
    gpu::BindGroupDescriptor descriptor;
    descriptor.label = "model bindings";
    descriptor.layout = pipeline.get_bind_group_layout(0);
    descriptor.entries.reserve(entries.size());
    for (const ModelBindingEntry& entry : entries)
        descriptor.entries.push_back(gpu::buffer_entry(entry.binding, entry.buffer));
    return device.create_bind_group(descriptor);
}

ParityFields parity_fields(const std::array<gpu::Buffer, 2>& field_buffers, std::uint32_t parity) {
    // The unsigned 1 - parity below would wrap for 2 or more and index far outside the two
    // buffers.
    if (parity > 1) throw FatalError("step parity");
    return {field_buffers[parity], field_buffers[1 - parity]};
}

std::vector<ModelBindingEntry> model_pass_entries(std::span<const std::uint32_t> bindings,
                                                  const ModelBufferSet& buffers, std::uint32_t parity,
                                                  FieldsAt3 fields_at_3) {
    const ParityFields fields = parity_fields(buffers.field_buffers, parity);
    std::vector<ModelBindingEntry> entries;
    entries.reserve(bindings.size());
    for (std::uint32_t binding : bindings) {
        // Bounds the index into by_binding, which has 35 slots: 34 passes, 35 throws.
        if (binding >= ModelBinding::count) throw FatalError("model binding number");
        // Both field bindings come from the parity swap, so slots 3 and 13 of by_binding are not
        // read. A list bound with FieldsAt3::Written should not also hold fields_out, or one
        // buffer would sit at both 3 and 13.
        if (binding == ModelBinding::fields)
            entries.push_back({binding, fields_at_3 == FieldsAt3::Read ? fields.read : fields.write});
        else if (binding == ModelBinding::fields_out)
            entries.push_back({binding, fields.write});
        else
            entries.push_back({binding, buffers.by_binding[binding]});
    }
    return entries;
}

std::array<gpu::BindGroup, 2> create_model_bind_group_pair(const gpu::Device& device,
                                                           const gpu::ComputePipeline& pipeline,
                                                           std::span<const std::uint32_t> bindings,
                                                           const ModelBufferSet& buffers, FieldsAt3 fields_at_3) {
    return {create_model_bind_group(device, pipeline, model_pass_entries(bindings, buffers, 0, fields_at_3)),
            create_model_bind_group(device, pipeline, model_pass_entries(bindings, buffers, 1, fields_at_3))};
}

std::vector<ModelBindingEntry> lean_binding_entries(const LeanBindingInputs& inputs, std::uint32_t parity,
                                                    const std::optional<gpu::Buffer>& cell_list) {
    const ParityFields fields = parity_fields(inputs.field_buffers, parity);
    // Eight entries shared by both forms. The rest-list form adds four to reach the 12 of
    // kLeanRestBindings, the bulk form two to reach the 10 of kLeanBulkBindings; a change here has
    // to be matched in those lists and the kernels.
    std::vector<ModelBindingEntry> entries{
        {ModelBinding::populations, inputs.populations[0]},
        {ModelBinding::populations_b, inputs.populations[1]},
        {ModelBinding::populations_c, inputs.populations[2]},
        {ModelBinding::flow, inputs.config},
        {ModelBinding::model_mask, inputs.mask},
        {ModelBinding::model_impulse, inputs.impulse},
        {ModelBinding::amr_skip, inputs.skip},
        {ModelBinding::fields_out, fields.write},
    };
    if (cell_list) {
        entries.push_back({ModelBinding::model_links, inputs.links});
        entries.push_back({ModelBinding::lean_rest_list, *cell_list});
        entries.push_back({ModelBinding::lean_post, inputs.lean_posts});
        entries.push_back({ModelBinding::lean_moving, inputs.lean_moving});
    } else {
        entries.push_back({ModelBinding::fields, fields.read});
        entries.push_back({ModelBinding::lean_bulk_bits, inputs.lean_bulk_bits});
    }
    return entries;
}

std::array<gpu::BindGroup, 2> rebuild_model_bindings(const gpu::Device& device, const LeanBindingInputs& inputs,
                                                     const gpu::ComputePipeline& pipeline,
                                                     const std::optional<gpu::Buffer>& cell_list) {
    // The populations stay put between the two groups. With a cell list only binding 13 differs;
    // without one, 3 and 13 trade buffers.
    return {create_model_bind_group(device, pipeline, lean_binding_entries(inputs, 0, cell_list)),
            create_model_bind_group(device, pipeline, lean_binding_entries(inputs, 1, cell_list))};
}

}  // namespace kestrum
