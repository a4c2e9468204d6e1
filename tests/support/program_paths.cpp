/*
 * Answers each path query with a string built from a constant fixed at compile time.
 */
#include "support/program_paths.hpp"

namespace kestrum::test {

std::string program_path() { return KESTRUM_EXE; }
std::string wgsl_tool_path() { return KESTRUM_WGSL_TOOL; }
std::string scripted_solver_path() { return KESTRUM_SCRIPTED_SOLVER; }
std::string gpu_smoke_path() { return KESTRUM_GPU_SMOKE; }

}  // namespace kestrum::test
