#pragma once
// The checks a single-grid Fast/Mid model makes on its new grid before any GPU work: a model
// touching an enabled floor without the floor-contact option, and the fit of a continued flow.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/floor_kind.hpp"
#include "lbm/flow_handover.hpp"

namespace kestrum {

inline constexpr std::string_view kFloorContactRefused =
    "Fast/Mid floor-contact geometry requires --experimental-floor-contact or more clearance";

// With a floor (kind not 0) and the option off, a solid cell in the two lowest layers refuses.
std::expected<void, std::string> check_floor_contact(GridDims dims, std::span<const std::uint8_t> solid,
                                                     FloorKind floor_kind, bool floor_contact);

// The coarse level of a velocity-and-density snapshot continued onto the new grid, the free
// stream (inflow speed, 0, 0, 1) filling what cannot be reached; both lists must hold n cells.
std::expected<std::vector<FlowRecord>, std::string> continue_level_flow(GridDims dims, const VelocityDensity& flow,
                                                                        std::span<const std::uint8_t> new_solid);

}  // namespace kestrum
