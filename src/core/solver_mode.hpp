#pragma once
// The three flow solvers a run can use; the byte order is the one stored in run records.
#include <cstdint>

namespace kestrum {

enum class SolverMode : std::uint8_t { Fast, Mid, Precise };

}  // namespace kestrum
