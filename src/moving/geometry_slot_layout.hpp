#pragma once
// The fixed record slots of one level whose boundary cells move: every boundary cell outside
// the box the moving parts sweep keeps a slot of its own, and every cell of that box (widened
// by two cells) owns one whether or not it is a wall now, so a later geometry of the level is
// patched in place at known slots.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrum {

struct SlotLayout {
    std::vector<std::optional<std::uint32_t>> slots;  // one per cell in grid order
    std::array<std::uint64_t, 3> dims{};
    std::array<std::int64_t, 3> box_lo{};   // first cell of the widened sweep box
    std::array<std::int64_t, 3> box_end{};  // one past its last cell
    std::uint32_t outside_slots = 0;        // boundary cells outside the box when the layout was made
    std::uint32_t box_slots = 0;            // cells of the box
};

}  // namespace kestrum
