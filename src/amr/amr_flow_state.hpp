#pragma once
// The flow a running Fast/Mid model hands to the model that replaces it: the views of its
// levels and its flow-state buffers in the one fixed order that reading, copying and writing
// share, the direct hand-over on the GPU with the inflow ramp carried over, the
// velocity-and-density read-back of the running flow, and the full state read and written
// buffer by buffer. Old and new model may be of either kind when their lists match.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "amr/amr_model.hpp"
#include "amr/model_builder.hpp"
#include "gpu/gpu.hpp"
#include "lbm/d3q19_model.hpp"
#include "lbm/flow_handover.hpp"
#include "lbm/soft_start.hpp"

namespace kestrum {

// One view per level, coarse level first.
std::vector<ModelLevelView> model_level_views(const D3q19Model& model);

// The single grid's populations A, B, C, field copies 0 and 1, its ghost populations, then
// with the SA state the current and the other ν̃ buffer and the eddy buffer. In one-field
// mode both field entries name the same buffer.
std::vector<gpu::Buffer> amr_flow_state_buffers(const D3q19Model& model);
// Per level, coarse first: populations A, B, C, fields of parity 0 and 1 (one buffer twice
// in Fast lean), ghost populations; then every pair's coupling buffer, coarsest pair first;
// then the SA state as for a single grid; last the finest eddy buffer.
std::vector<gpu::Buffer> amr_flow_state_buffers(const AmrModel& model);
std::vector<gpu::Buffer> amr_flow_state_buffers(const FastMidModel& model);

// The ramp of a new model (step 0) that continues a flow whose ramp stood at `step`: a ramp
// that has run out holds the target, one still running goes on from its present value over
// the steps it had left, keeping its start-up flag.
SoftStart carried_inflow_ramp(const SoftStart& ramp, std::uint64_t step);

// Copies every flow-state buffer of `old_model` into `new_model` in one submission and
// carries the inflow ramp over. Needs the old model at an even step and the new one at
// step 0; every check is made before anything is copied.
std::expected<void, std::string> amr_flow_handover(FastMidModel& new_model, const FastMidModel& old_model);

// Writes a full flow state into a model still at step 0.
std::expected<void, std::string> amr_write_flow_state(FastMidModel& model, const FullFlowState& state);

// The velocity and density of the running flow, with the inflow ramp's speed at the
// model's step.
std::expected<VelocityDensity, std::string> read_back_running_flow(const FastMidModel& model,
                                                                   const gpu::Device& device,
                                                                   const gpu::Queue& queue);

// The full flow state; only at an even step.
std::expected<FullFlowState, std::string> read_flow_state_for_update(const FastMidModel& model,
                                                                     const gpu::Device& device,
                                                                     const gpu::Queue& queue);

}  // namespace kestrum
