#pragma once
// The flow a running Fast/Mid model hands to the model that replaces it: the views of its
// levels and its flow-state buffers in the one fixed order that reading and writing share,
// the velocity-and-density read-back of the running flow, and the full state read and
// written buffer by buffer. Only the single-grid model is built by this program so far; a
// multi-level model answers with the text that says so.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "amr/model_builder.hpp"
#include "gpu/gpu.hpp"
#include "lbm/d3q19_model.hpp"
#include "lbm/flow_handover.hpp"

namespace kestrum {

// One view per level, coarse level first.
std::vector<ModelLevelView> model_level_views(const D3q19Model& model);

// The single grid's populations A, B, C, field copies 0 and 1, its ghost populations, then
// with the SA state the current and the other ν̃ buffer and the eddy buffer. In one-field
// mode both field entries name the same buffer.
std::vector<gpu::Buffer> amr_flow_state_buffers(const D3q19Model& model);

// Writes a full flow state into a model still at step 0.
std::expected<void, std::string> amr_write_flow_state(FastMidModel& model, const FullFlowState& state);

// The velocity and density of the running flow, with the soft start's inflow speed at the
// model's step.
std::expected<VelocityDensity, std::string> read_back_running_flow(const FastMidModel& model,
                                                                   const gpu::Device& device,
                                                                   const gpu::Queue& queue);

// The full flow state; only at an even step.
std::expected<FullFlowState, std::string> read_flow_state_for_update(const FastMidModel& model,
                                                                     const gpu::Device& device,
                                                                     const gpu::Queue& queue);

}  // namespace kestrum
