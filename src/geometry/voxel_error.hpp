#pragma once
// Errors of grid sizing. Solver models size their grids with these checks and the
// physical-setup and refinement-plan errors wrap them.
#include <cstdint>
#include <string_view>

namespace kestrum {

enum class GridError : std::uint8_t { ZeroDimension, CellCountOverflow, ChunkLimitTooSmall };

std::string_view message(GridError error);
// The variant name, as debug output shows it.
std::string_view debug_name(GridError error);

}  // namespace kestrum
