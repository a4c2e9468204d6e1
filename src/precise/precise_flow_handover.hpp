#pragma once
// Starting a freshly built Precise solver from a previous flow: from its velocity and density
// (populations rebuilt at equilibrium on the GPU), or from the exact bytes of every state
// buffer of a solver built for the same grid.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/gpu.hpp"
#include "lbm/flow_handover.hpp"
#include "precise/precise_base.hpp"

namespace kestrum {

inline constexpr std::string_view kFullStateDoesNotFitGrid = "Model update: full flow state does not fit this grid";

// Per level, coarse first: imem filter, the four population buffers of bindings 1 to 4, field,
// previous field, wlm; then the shared exchange buffer and, when the solver runs the SA
// transport, its SA state. Two solvers of the same grid, levels, variant and SA setting give
// lists that match entry by entry.
std::vector<gpu::Buffer> precise_state_buffers(const PreciseBase& base);

// Packs each level's (u, density) list into its field (a level stored in bricks takes the
// list of its dense grid or of its physical cells), rebuilds both population copies at their
// equilibrium and holds the inflow at `inflow_speed`. Fails before any kernel runs when a list
// does not fit its level or a value cannot be packed; levels before a failing one keep their
// rewritten field.
std::expected<void, std::string> precise_continue_flow(PreciseBase& base,
                                                       std::span<const std::vector<FlowRecord>> fields,
                                                       double inflow_speed);

// Adds the finest level of a run that stores it in bricks to a flow read back from the dense
// levels (those the display sees), spread over the level's dense grid. Nothing is added when
// the run has no such level or the flow does not end with its parent; fails with the read-back's
// error.
std::expected<void, std::string> precise_read_back_brick_level(const PreciseBase& base, VelocityDensity& flow);

// Writes a full flow state of an old solver into this one, with its step counts and parities;
// every level then snaps its walls once, and an SA transport continues at the old one's
// ping-pong index. Nothing is written when it does not fit (also when only one of the two ran
// the SA transport). The new solver keeps its own geometry-derived words (see below).
std::expected<void, std::string> precise_carry_state(PreciseBase& base, const FullFlowState& state);

// Puts back what follows from this solver's geometry after another solver's state buffers were
// copied over it: the dead-neighbour words and an empty non-equilibrium basis cache, the
// local-refinement image's header and tables in `mom`, and the SA state's wall distance, RANS
// layer and sparse tables. A new geometry can have the old one's buffer sizes (the same grid,
// the same wall-cell count), so matching sizes do not make these words match.
void precise_restore_geometry_buffers(PreciseBase& base);

}  // namespace kestrum
