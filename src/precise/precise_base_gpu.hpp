#pragma once
// The Precise solver's GPU footprint as it can be known before a run is built.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace kestrum {

// What the footprint needs of one refinement-plan level: its cells per axis and, for every
// level below the coarse one, its box in the parent's cells (hi inclusive).
struct PreciseParentBox {
    std::array<std::int32_t, 3> lo{};
    std::array<std::int32_t, 3> hi{};
};

struct PreciseLevelShape {
    std::array<std::uint32_t, 3> dims{};
    std::optional<PreciseParentBox> parent_box;
};

// GPU bytes of a Precise run over these levels (coarse first, at least one), with
// `population_bytes` per stored population value (2 with 16-bit shader floats, else 4).
// `KESTRUM_AB` selects the A/B population layout as the run build does (default on).
std::expected<std::uint64_t, std::string> precise_memory_estimate(std::span<const PreciseLevelShape> levels,
                                                                  unsigned population_bytes);

}  // namespace kestrum
