#pragma once

#include <string>

namespace kestrum::test {

// The executables the tests start. Their paths are compiled into one source file only, so that
// every other test object stays the same whichever folder the tree is built in.
std::string program_path();          // kestrum
std::string wgsl_tool_path();        // kestrum-wgsl
std::string scripted_solver_path();  // the scripted stand-in of the separate solver
std::string gpu_smoke_path();        // the separate solver, kestrum-gpu-smoke

}  // namespace kestrum::test
