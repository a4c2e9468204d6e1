/*
 * Builds what the GPU needs to run the standard collide, boundary and scatter passes and the
 * batch-end check from one shader module. Buffers are first put in a table indexed by binding
 * number; each pass then picks its entries from that table through a fixed binding list, and the
 * entries become bind groups. Passes that depend on the parity of the step get two groups, with
 * the parity as index. The module must exist before the pipelines, and the pipelines before their
 * groups. The batch-end check works on its own copy of the table, extended by its own buffers.
 */
#include "lbm/d3q19_model_kernels.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "core/fatal_error.hpp"
#include "gpu/pipeline_cache_store.hpp"
#include "gpu/readback.hpp"
#include "lbm/pop_f32.hpp"

namespace kestrum {

namespace {

// Scatter has a single list, so `mid` makes no difference there. The cast on one arm gives both
// arms of the conditional the type span.
std::span<const std::uint32_t> standard_bindings(StandardPass pass, bool mid) {
    switch (pass) {
        case StandardPass::Collide:
            return mid ? std::span<const std::uint32_t>(kMidCollideBindings) : kFastCollideBindings;
        case StandardPass::Boundary:
            return mid ? std::span<const std::uint32_t>(kMidBoundaryBindings) : kFastBoundaryBindings;
        case StandardPass::Scatter:
            return kFastScatterBindings;
    }
    // Reached only by a value outside the three passes above.
    throw FatalError("standard pass");
}

FieldsAt3 standard_fields_role(StandardPass pass) {
    return pass == StandardPass::Scatter ? FieldsAt3::Written : FieldsAt3::Read;
}

// The position in the array is the parity: element 0 is built with parity 0, element 1 with parity
// 1.
std::array<gpu::BindGroup, 2> standard_pair(const gpu::Device& device, const gpu::ComputePipeline& pipeline,
                                            StandardPass pass, bool mid, const ModelBufferSet& buffers) {
    return {create_model_bind_group(device, pipeline, standard_pass_entries(pass, mid, buffers, 0)),
            create_model_bind_group(device, pipeline, standard_pass_entries(pass, mid, buffers, 1))};
}

}  // namespace

// The text is assembled at this call, so a later change of the Mid HRR switch in the environment
// does not reach a module that already exists.
gpu::ShaderModule create_model_shader_module(const gpu::Device& device) {
    return create_population_shader_module(device, {std::string(kUniformModelLabel), assemble_model_wgsl()});
}

// The slots check_partial, link_cells and link_impulse are not filled here; create_batch_check
// sets them in its own copy.
ModelBufferSet model_buffer_set(const ModelBuffers& buffers, const gpu::Buffer& eddy, const gpu::Buffer& ghost) {
    ModelBufferSet set;
    auto& at = set.by_binding;
    at[ModelBinding::output] = buffers.collided;
    at[ModelBinding::populations] = buffers.populations.buffers[0];
    at[ModelBinding::populations_b] = buffers.populations.buffers[1];
    at[ModelBinding::populations_c] = buffers.populations.buffers[2];
    at[ModelBinding::flow] = buffers.config;
    at[ModelBinding::model_mask] = buffers.mask;
    at[ModelBinding::model_links] = buffers.links;
    at[ModelBinding::model_normals] = buffers.normals;
    at[ModelBinding::model_impulse] = buffers.force;
    at[ModelBinding::model_wheels] = buffers.wheels;
    at[ModelBinding::amr_skip] = buffers.no_skip;
    at[ModelBinding::incoming_moments] = buffers.incoming_moments;
    at[ModelBinding::cell_class] = buffers.cell_classes;
    at[ModelBinding::boundary_list] = buffers.boundary_list;
    at[ModelBinding::model_eddy] = eddy;
    at[ModelBinding::ghost_pops] = ghost;
    at[ModelBinding::mb_wheels] = buffers.mid_base_wheels;
    // The pair is ordered, current fields first, and stays outside the binding table.
    set.field_buffers = {buffers.fields, buffers.next_fields};
    return set;
}

// ---- standard family -----------------------------------------------------------------------

StandardPipelines create_standard_pipelines(const gpu::Device& device, const gpu::ShaderModule& module, bool mid) {
    // The initialisers go by position: collide, boundary, scatter. Both models share the scatter
    // entry point, matching the single list in standard_bindings.
    return {gpu::create_compute_pipeline_cached(device, module, mid ? "model_mid_collide" : "model_fast_collide"),
            gpu::create_compute_pipeline_cached(device, module, mid ? "model_mid_boundary" : "model_fast_boundary"),
            gpu::create_compute_pipeline_cached(device, module, "model_fast_scatter")};
}

std::vector<ModelBindingEntry> standard_pass_entries(StandardPass pass, bool mid, const ModelBufferSet& buffers,
                                                     std::uint32_t parity) {
    return model_pass_entries(standard_bindings(pass, mid), buffers, parity, standard_fields_role(pass));
}

// `mid` must be the value the pipelines were created with, since it selects the binding lists that
// have to fit their entry points.
StandardGroups create_standard_groups(const gpu::Device& device, const StandardPipelines& pipelines, bool mid,
                                      const ModelBufferSet& buffers) {
    return {standard_pair(device, pipelines.collide, StandardPass::Collide, mid, buffers),
            standard_pair(device, pipelines.boundary, StandardPass::Boundary, mid, buffers),
            standard_pair(device, pipelines.scatter, StandardPass::Scatter, mid, buffers)};
}

// ---- batch-end check -----------------------------------------------------------------------

BatchCheckShape batch_check_shape(std::uint64_t stride) {
    // Workgroups of 64 items, laid out in rows. A stride of 100 gives 2 groups, x = 2, y = 1 and
    // 32 bytes; 6400000 gives 100000 groups, x = 65535, y = 2.
    BatchCheckShape shape;
    shape.stride = stride;
    // The minimum of one also keeps x above zero, which the division for y relies on.
    shape.groups = std::max<std::uint64_t>(1, (stride + 63) / 64);
    shape.x = static_cast<std::uint32_t>(std::min<std::uint64_t>(shape.groups, 65535));
    shape.y = static_cast<std::uint32_t>((shape.groups + shape.x - 1) / shape.x);
    // 16 bytes per dispatched workgroup, counted over the full x by y rectangle: in the second
    // example 131070 slots, not 100000, because the surplus groups of the last row run too.
    shape.partial_bytes = 16 * std::uint64_t{shape.x} * shape.y;
    return shape;
}

std::vector<ModelBindingEntry> batch_check_entries(const ModelBufferSet& buffers, std::uint32_t parity) {
    return model_pass_entries(kBatchCheckBindings, buffers, parity, FieldsAt3::Written);
}

std::expected<BatchCheck, std::string> create_batch_check(const gpu::Device& device, const gpu::Queue& queue,
                                                          const gpu::ShaderModule& module, GridDims dims,
                                                          std::span<const std::uint32_t> mask,
                                                          const std::optional<CellBox>& window,
                                                          bool gather_window, const ModelBufferSet& buffers) {
    using namespace gpu::BufferUsage;
    // Stays open until pop_error_scope below; a return added in between would leave it on the
    // device's stack.
    device.push_error_scope(gpu::ErrorFilter::Validation);
    BatchCheck check;
    check.shape = batch_check_shape(population_stride(grid_cell_count(dims)));
    check.partials = create_sized_buffer(device, "batch check partials", check.shape.partial_bytes, STORAGE | COPY_SRC);

    std::vector<std::uint32_t> cells = batch_check_link_cells(dims, mask, window, gather_window);
    // Taken before the filler is added, so a mask without link cells still reports 0.
    check.link_cell_count = cells.size();
    // One filler entry keeps the storage buffer from having size zero; the impulse buffer gets its
    // minimum of one 16-byte slot for the same reason.
    if (cells.empty()) cells.push_back(0xFFFFFFFFu);
    check.link_cells = create_words_buffer(device, queue, "batch check link cells", cells, STORAGE);
    check.link_impulse = create_sized_buffer(device, "batch check link impulse",
                                      16 * std::max<std::uint64_t>(1, check.link_cell_count), STORAGE | COPY_SRC);
    // Separate buffers, because WebGPU allows MAP_READ together with COPY_DST only, not with
    // STORAGE. Their sizes follow the source buffers, so a whole copy fits.
    check.partials_readback =
        create_sized_buffer(device, "batch check partials readback", check.partials.size(), MAP_READ | COPY_DST);
    check.impulse_readback =
        create_sized_buffer(device, "batch check impulse readback", check.link_impulse.size(), MAP_READ | COPY_DST);

    check.check = gpu::create_compute_pipeline_cached(device, module, "batch_check");
    check.gather = gpu::create_compute_pipeline_cached(device, module, "impulse_gather");

    // A copy, so the caller's set keeps its slots; the groups below need all three check buffers
    // in place.
    ModelBufferSet with_check = buffers;
    with_check.by_binding[ModelBinding::check_partial] = check.partials;
    with_check.by_binding[ModelBinding::link_cells] = check.link_cells;
    with_check.by_binding[ModelBinding::link_impulse] = check.link_impulse;
    check.check_groups = {create_model_bind_group(device, check.check, batch_check_entries(with_check, 0)),
                          create_model_bind_group(device, check.check, batch_check_entries(with_check, 1))};
    // Only one group, built with parity 0, unlike the pair for the check.
    check.gather_group = create_model_bind_group(device, check.gather,
                                                 model_pass_entries(kImpulseGatherBindings, with_check, 0));
    // Any validation error since the push ends up here, and the partly built check is dropped in
    // favour of the message.
    if (const auto error = device.pop_error_scope())
        return std::unexpected(fmt::format("Batch-end check: {}", error->message));
    return check;
}

}  // namespace kestrum
