/*
 * Builds what couples a parent level to the finer level inside it: the coupling buffer, the
 * uniforms of each transfer step, the bind groups and the dispatch counts. Both levels' buffers
 * must exist first, since the groups refer to them directly. The coupling buffer is bound in every
 * group and is the storage that the parent-side and fine-side kernels share. The kernel family
 * decides how box faces are counted and which flags the pair carries.
 */
#include "amr/d3q19_model_amr_gpu_pairs.hpp"

namespace kestrum {

namespace {

// Parent and fine buffers have separate binding numbers (3, 10, 11, 14 against 5, 12, 13, 15),
// while 2 and 7 mean the uniform and the coupling buffer on both sides. The numbers must match the
// kernels' declarations.
std::vector<ModelBindingEntry> parent_entries(const gpu::Buffer& uniform, const AmrLevel& parent,
                                              const gpu::Buffer& coupling) {
    const auto& pops = parent.populations.buffers;
    return {{2, uniform}, {3, pops[0]}, {10, pops[1]}, {11, pops[2]}, {14, parent.ghost_populations}, {7, coupling}};
}

std::vector<ModelBindingEntry> fine_entries(const gpu::Buffer& uniform, const AmrLevel& fine,
                                            const gpu::Buffer& coupling) {
    const auto& pops = fine.populations.buffers;
    return {{2, uniform}, {5, pops[0]}, {12, pops[1]}, {13, pops[2]}, {15, fine.ghost_populations}, {7, coupling}};
}

// Takes the list by value, so the extra bindings go into this call's own copy.
std::vector<ModelBindingEntry> with(std::vector<ModelBindingEntry> entries, std::initializer_list<ModelBindingEntry> more) {
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
}

}  // namespace

// Families with ghosts count the box faces per direction, the others once per face; the remaining
// counts do not depend on the family.
AmrPairCounts amr_pair_counts(const LevelPairLayout& layout, AmrKernelFamily family) {
    const AmrTransferCounts counts = amr_transfer_counts(layout);
    return {counts.collect_q, family_has_ghosts(family) ? counts.box_face_dirs : counts.box_faces, counts.fine_edge,
            counts.save, counts.box};
}

std::vector<FastRefinementReference> create_refinement_references(std::span<const LevelPairLayout> layouts,
                                                                  FloorKind floor_kind) {
    std::vector<FastRefinementReference> references;
    references.reserve(layouts.size());
    for (const LevelPairLayout& layout : layouts) references.push_back(make_fast_refinement_reference(layout, floor_kind));
    return references;
}

AmrLevelPair build_level_pair(const gpu::Device& device, const gpu::Queue& queue, const AmrTransferPipelines& kernels,
                              const LevelPairLayout& layout, const AmrLevel& parent, const AmrLevel& fine,
                              FloorKind floor_kind) {
    const AmrKernelFamily family = kernel_set_family(kernels);
    AmrLevelPair pair;
    // The buffer and the offsets kept in the pair come from this one layout, so they agree on
    // where each section starts.
    const AmrCouplingLayout coupling = amr_coupling_layout(layout);
    pair.coupling = create_amr_coupling_buffer(device, coupling);
    pair.offsets = coupling.offsets;

    const AmrVariantSet<gpu::Buffer> uniforms =
        create_amr_transfer_configs(device, queue, layout, amr_floor_mirror(layout, floor_kind), family);
    // Filled by position: the order here has to follow the order of the members in the pair's
    // uniforms.
    pair.uniforms = {uniforms.save,    uniforms.restrict_with_fields,    uniforms.explode,
                     uniforms.collect, uniforms.restrict_without_fields, uniforms.restrict_edge,
                     uniforms.gather};

    const gpu::Buffer& c = pair.coupling;
    const auto group = [&](const gpu::ComputePipeline& pipeline, const std::vector<ModelBindingEntry>& entries) {
        return create_model_bind_group(device, pipeline, entries);
    };
    AmrPairGroups& g = pair.groups;
    for (std::size_t k = 0; k < 2; ++k) g.save[k] = group(kernels.save, parent_entries(uniforms.save[k], parent, c));
    // k selects the uniform and the fine field buffer together, so a group matches the step parity
    // its field belongs to.
    for (std::size_t k = 0; k < 2; ++k)
        g.explode[k] =
            group(kernels.explode, with(fine_entries(uniforms.explode[k], fine, c), {{6, fine.fields[k]}}));
    const auto collect_entries = [&](std::size_t k) {
        return with(fine_entries(uniforms.collect[k], fine, c), {{8, fine.mask}});
    };
    for (std::size_t k = 0; k < 2; ++k) g.collect[k] = group(kernels.collect, collect_entries(k));
    // Uses the same entries and uniforms as collect with another pipeline; without that pipeline
    // the groups keep their default state.
    if (kernels.collect_q)
        g.collect_q = {group(*kernels.collect_q, collect_entries(0)), group(*kernels.collect_q, collect_entries(1))};
    // Gather has a single group, tied to the fine level's first field buffer, and binds no
    // populations.
    g.gather = group(kernels.gather, {{2, uniforms.gather}, {6, fine.fields[0]}, {7, c}, {8, fine.mask}});
    // The four restrict variants run the same pipeline on the same parent buffers and differ only
    // in their uniform, so one helper builds both parities for each.
    const auto restrict_pair = [&](const std::array<gpu::Buffer, 2>& u) {
        std::array<gpu::BindGroup, 2> groups;
        for (std::size_t k = 0; k < 2; ++k)
            groups[k] = group(kernels.restrict,
                              with(parent_entries(u[k], parent, c), {{4, parent.fields[k]}, {9, parent.mask}}));
        return groups;
    };
    g.restrict_with_fields = restrict_pair(uniforms.restrict_with_fields);
    g.restrict_without_fields = restrict_pair(uniforms.restrict_without_fields);
    g.restrict_fields_only = restrict_pair(uniforms.restrict_fields_only);
    g.restrict_edge = restrict_pair(uniforms.restrict_edge);

    pair.counts = amr_pair_counts(layout, family);
    pair.layout = layout;
    pair.lean = family_has_collect_q(family) ? 1 : 0;
    pair.ghost = family_has_ghosts(family) ? 1 : 0;
    return pair;
}

}  // namespace kestrum
