#pragma once
// The floor under the model of a Fast/Mid run.
#include <cstdint>

namespace kestrum {

// The values are the run's floor byte; GPU records and uniforms take that byte (or a code
// made from it) and convert only where they are written.
enum class FloorKind : std::uint8_t {
    none = 0,        // the bottom face is open
    no_slip = 1,
    stationary = 2,  // a wall-law floor at rest
    moving = 3,      // a wall-law floor moving with the wind at the inflow speed
};

constexpr bool has_floor(FloorKind kind) { return kind != FloorKind::none; }

// The floors with a wall law, where refined levels mirror instead of bouncing back.
constexpr bool is_wall_law_floor(FloorKind kind) { return kind == FloorKind::stationary || kind == FloorKind::moving; }

constexpr std::uint8_t floor_byte(FloorKind kind) { return static_cast<std::uint8_t>(kind); }

}  // namespace kestrum
