#include "amr/amr_flow_state.hpp"

#include "lbm/soft_start.hpp"

namespace kestrum {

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
    if (model.sa) {
        const std::uint64_t current = model.sa->pass_counter & 1u;
        list.push_back(model.sa->nu_tilde[current]);
        list.push_back(model.sa->nu_tilde[1 - current]);
        list.push_back(model.sa->eddy);
    }
    return list;
}

std::expected<void, std::string> amr_write_flow_state(FastMidModel& model, const FullFlowState& state) {
    const D3q19Model* single = model.single_grid();
    if (!single) return std::unexpected(std::string(kMultiLevelNotBuilt));
    if (single->step != 0) return std::unexpected(std::string(kStepParityDiffers));
    return write_flow_state_chunks(single->queue, amr_flow_state_buffers(*single), state.buffer_images);
}

std::expected<VelocityDensity, std::string> read_back_running_flow(const FastMidModel& model,
                                                                   const gpu::Device& device,
                                                                   const gpu::Queue& queue) {
    const D3q19Model* single = model.single_grid();
    if (!single) return std::unexpected(std::string(kMultiLevelNotBuilt));
    return read_back_flow(device, queue, model_level_views(*single), single->step,
                          soft_start_value(single->soft_start, single->step));
}

std::expected<FullFlowState, std::string> read_flow_state_for_update(const FastMidModel& model,
                                                                     const gpu::Device& device,
                                                                     const gpu::Queue& queue) {
    const D3q19Model* single = model.single_grid();
    if (!single) return std::unexpected(std::string(kMultiLevelNotBuilt));
    return read_flow_state_images(device, queue, amr_flow_state_buffers(*single), single->step);
}

}  // namespace kestrum
