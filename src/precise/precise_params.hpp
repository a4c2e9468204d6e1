#pragma once
// The uniform block of one Precise level: the WGSL struct `Params` of the kernels
// (declared in shaders/precise_ab.wgsl), 480 bytes in which every member is a 16-byte vector, so
// that its uniform (std140) layout is the plain sequence of members.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "core/floor_kind.hpp"
#include "precise/precise_run_description.hpp"

namespace kestrum {

using PreciseVec4 = std::array<float, 4>;
using PreciseUVec4 = std::array<std::uint32_t, 4>;

// Wheels the table in `wh` holds; wheel j takes entries 1 + 2j and 2 + 2j.
inline constexpr std::size_t kPreciseWheelSlots = 8;
// The last entry of `wh`, shared by the local-refinement handles (x, y) and the per-level
// wall-model gain (z) and probe height (w). An eighth wheel's second vector lands on it.
inline constexpr std::size_t kPreciseSharedSlot = 16;

struct PreciseParams {
    PreciseUVec4 dims{};  // nx, ny, nz; w 0 on the coarse level, 3 on refined ones
    PreciseVec4 fluid{};  // inflow speed, relaxation time, 0, reference length in cells
    PreciseVec4 body{};   // model reference point in cell-index coordinates, 3 (mask geometry)
    PreciseVec4 test{};   // symmetry, floor code, tunnel-wall code, floor speed
    PreciseVec4 clo{};
    PreciseVec4 chi{};
    PreciseVec4 plo{};
    PreciseVec4 phi{};
    PreciseUVec4 off{};
    PreciseVec4 model{};  // WALE flag, 0, Smagorinsky constant, kernel flag bits
    PreciseVec4 wall{};   // wall mode, slip factor, SA coupling, 0
    PreciseUVec4 off2{};  // w: first word of the cell lists in the links buffer
    PreciseVec4 live{};   // always zero
    std::array<PreciseVec4, 17> wh{};
};

inline constexpr std::size_t kPreciseParamsBytes = 480;
static_assert(sizeof(PreciseParams) == kPreciseParamsBytes);

// The block as the uniform buffer holds it: every 32-bit word little-endian.
std::array<std::byte, kPreciseParamsBytes> precise_params_bytes(const PreciseParams& params);

// The members a level takes from the local-refinement layout; all zero on a single level.
struct PreciseLayoutFields {
    PreciseVec4 clo{};
    PreciseVec4 chi{};
    PreciseVec4 plo{};
    PreciseVec4 phi{};
    PreciseUVec4 off{};
    std::array<std::uint32_t, 3> off2{};
    // The local-refinement header's word offset, for wh[16].x on the parent of the locally
    // refined level and wh[16].y on that level; 0 elsewhere.
    std::array<std::uint32_t, 2> lr_handles{};
};

// The kernels' floor code: none 0, no-slip 1, moving 2, stationary 3.
constexpr float precise_floor_code(FloorKind kind) {
    switch (kind) {
        case FloorKind::no_slip: return 1.0f;
        case FloorKind::moving: return 2.0f;
        case FloorKind::stationary: return 3.0f;
        case FloorKind::none: break;
    }
    return 0.0f;
}

// The block of level `level_index` < `level_count` (0 the coarse level). `list_start` is
// where the cell lists begin in the level's links buffer. Reads KESTRUM_WALLS,
// KESTRUM_WALE, KESTRUM_WALLMODE, KESTRUM_IMEM_VEL_G_REFMM, KESTRUM_IMEM_VEL_G and
// KESTRUM_IMEM_YS_MM, and prints the per-level wall-model notes on the finest level.
// Fails when a per-level gain or probe height is asked for while eight wheels fill the
// shared slot.
std::expected<PreciseParams, std::string> precise_level_params(const PreciseRunDescription& run,
                                                               const PreciseLevelInput& level,
                                                               std::size_t level_index, std::size_t level_count,
                                                               std::uint32_t list_start,
                                                               const PreciseLayoutFields& layout);

}  // namespace kestrum
