/*
 * Moves a running flow into a replacement model by listing the GPU buffers that hold it in a fixed
 * order and pairing two such lists entry by entry. The direct route checks both lists, copies on
 * the GPU and carries the inflow ramp over; the other reads the buffers out and writes them back
 * through the same lists. Both routes need a receiving model at step 0. A change to a list's order
 * or length therefore affects reading, copying and writing together.
 */
#include "amr/amr_flow_state.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "amr/model_advance.hpp"

namespace kestrum {
namespace {

// Puts the buffer that the pass counter marks as current first, so entries match by role and not
// by index: at pass_counter 5 the order is nu_tilde[1], nu_tilde[0], eddy. Without SA state
// nothing is added and the list is three entries shorter.
void append_sa_buffers(std::vector<gpu::Buffer>& list, const std::optional<SaGpuState>& sa) {
    if (!sa) return;
    const std::uint64_t current = sa->pass_counter & 1u;
    list.push_back(sa->nu_tilde[current]);
    list.push_back(sa->nu_tilde[1 - current]);
    list.push_back(sa->eddy);
}

// The parts of either model kind that the hand-over reads and writes.
struct FlowOwner {
    const gpu::Device* device = nullptr;
    const gpu::Queue* queue = nullptr;
    std::uint64_t step = 0;
    SoftStart* ramp = nullptr;
    bool* skip_ghost_init = nullptr;  // multi-level only
};

// The pointers lead into the model itself, even though it comes in as const, so they must not
// outlive it, and a write through ramp or skip_ghost_init changes it.
FlowOwner flow_owner(const FastMidModel& model) {
    if (AmrModel* amr = model.multi_level())
        return {&amr->device, &amr->queue, amr->steps, &amr->ramp, &amr->skip_ghost_init};
    D3q19Model* single = model.single_grid();
    return {&single->device, &single->queue, single->step, &single->soft_start, nullptr};
}

std::string grid_mismatch(std::size_t index, const gpu::Buffer& old_buffer, const gpu::Buffer& new_buffer) {
    return fmt::format("Model update: the new grid does not match the old one (buffer {}: {} {} / {} {})", index,
                       old_buffer.size(), gpu::usage_text(old_buffer.usage()), new_buffer.size(),
                       gpu::usage_text(new_buffer.usage()));
}

}  // namespace

std::vector<ModelLevelView> model_level_views(const D3q19Model& model) {
    ModelLevelView view;
    view.fields = {model.buffers.fields, model.buffers.next_fields};
    view.field_bytes = {model.buffers.fields.size(), model.buffers.next_fields.size()};
    view.mask = model.buffers.mask;
    view.mask_bytes = model.buffers.mask.size();
    view.dims = model.dims;
    return {view};
}

std::vector<gpu::Buffer> amr_flow_state_buffers(const D3q19Model& model) {
    const PopulationStorage& populations = model.buffers.populations;
    std::vector<gpu::Buffer> list{populations.buffers[0], populations.buffers[1], populations.buffers[2],
                                  model.buffers.fields,   model.buffers.next_fields, model.ghost};
    append_sa_buffers(list, model.sa);
    return list;
}

// Two levels with one pair give 2 × 6 + 1 + 1 = 14 entries, or 17 with SA state.
std::vector<gpu::Buffer> amr_flow_state_buffers(const AmrModel& model) {
    std::vector<gpu::Buffer> list;
    for (const AmrLevel& level : model.levels) {
        list.insert(list.end(), level.populations.buffers.begin(), level.populations.buffers.end());
        list.push_back(level.fields[0]);
        list.push_back(level.fields[1]);
        list.push_back(level.ghost_populations);
    }
    for (const AmrLevelPair& pair : model.pairs) list.push_back(pair.coupling);
    append_sa_buffers(list, model.sa);
    list.push_back(model.finest_eddy);
    return list;
}

std::vector<gpu::Buffer> amr_flow_state_buffers(const FastMidModel& model) {
    if (const AmrModel* amr = model.multi_level()) return amr_flow_state_buffers(*amr);
    return amr_flow_state_buffers(*model.single_grid());
}

// A ramp with start_step 0 and length 1000, carried over at step 400, becomes one of 600 steps
// that begins at the speed reached by then. From step 1000 on, the first return applies, which
// also keeps end - step above zero in the second.
SoftStart carried_inflow_ramp(const SoftStart& ramp, std::uint64_t step) {
    const std::uint64_t end = ramp.start_step + ramp.length;
    if (end <= step) return SoftStart{0, ramp.target_speed, ramp.target_speed, 1, true, false};
    return SoftStart{0, soft_start_value(ramp, step), ramp.target_speed, end - step, false, ramp.from_rest};
}

std::expected<void, std::string> amr_flow_handover(FastMidModel& new_model, const FastMidModel& old_model) {
    const FlowOwner old_owner = flow_owner(old_model);
    const FlowOwner new_owner = flow_owner(new_model);
    // At an even step the paired buffers have the same parity roles as at step 0, so they can be
    // copied index to index.
    if (old_owner.step % 2 != 0 || new_owner.step != 0) return std::unexpected(std::string(kStepParityDiffers));

    const std::vector<gpu::Buffer> from = amr_flow_state_buffers(old_model);
    const std::vector<gpu::Buffer> to = amr_flow_state_buffers(new_model);
    // Lengths come first because the loop below indexes both lists with one counter.
    if (from.size() != to.size())
        return std::unexpected(fmt::format("Model update: the new grid does not match the old one ({} vs {} buffers)",
                                           from.size(), to.size()));
    for (std::size_t i = 0; i < from.size(); ++i) {
        const bool copyable = (from[i].usage() & gpu::BufferUsage::COPY_SRC) != 0 &&
                              (to[i].usage() & gpu::BufferUsage::COPY_DST) != 0;
        if (from[i].size() != to[i].size() || !copyable) return std::unexpected(grid_mismatch(i, from[i], to[i]));
    }

    gpu::CommandEncoder encoder = new_owner.device->create_command_encoder({.label = "model update flow handover"});
    for (std::size_t i = 0; i < from.size(); ++i) encoder.copy_buffer_to_buffer(from[i], 0, to[i], 0, from[i].size());
    // Submitting does not wait for the copy, but work submitted later to this queue sees its
    // result.
    new_owner.queue->submit(encoder.finish());

    *new_owner.ramp = carried_inflow_ramp(*old_owner.ramp, old_owner.step);
    // The ghost populations came with the flow.
    if (new_owner.skip_ghost_init) *new_owner.skip_ghost_init = true;
    return {};
}

// Leaves the inflow ramp as it is, unlike the direct hand-over. The ghost flag is set after the
// write has succeeded, so a failed write does not make the model skip its ghost initialisation.
std::expected<void, std::string> amr_write_flow_state(FastMidModel& model, const FullFlowState& state) {
    const FlowOwner owner = flow_owner(model);
    if (owner.step != 0) return std::unexpected(std::string(kStepParityDiffers));
    auto written = write_flow_state_chunks(*owner.queue, amr_flow_state_buffers(model), state.buffer_images);
    if (!written) return written;
    if (owner.skip_ghost_init) *owner.skip_ghost_init = true;
    return {};
}

std::expected<VelocityDensity, std::string> read_back_running_flow(const FastMidModel& model,
                                                                   const gpu::Device& device,
                                                                   const gpu::Queue& queue) {
    const FlowOwner owner = flow_owner(model);
    return read_back_flow(device, queue, model_level_views(model).levels, owner.step,
                          soft_start_value(*owner.ramp, owner.step));
}

std::expected<FullFlowState, std::string> read_flow_state_for_update(const FastMidModel& model,
                                                                     const gpu::Device& device,
                                                                     const gpu::Queue& queue) {
    // The images follow the list order that amr_write_flow_state uses to put them back.
    return read_flow_state_images(device, queue, amr_flow_state_buffers(model), flow_owner(model).step);
}

}  // namespace kestrum
