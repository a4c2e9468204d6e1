#pragma once
// Starting the wanted run: the checks before the start with their refusal texts, the
// transport of the run (the in-process solver thread, or for a Fast or Mid run with
// KESTRUM_UI_CHILD_SOLVER set the separate solver executable) and the state after a start
// or a refusal.
#include <expected>
#include <string>
#include <vector>

#include "app/shell/app_state.hpp"
#include "app/sim/solver_thread.hpp"

namespace kestrum {

using RunArguments = std::expected<std::vector<std::string>, std::string>;

// The separate solver executable beside `executable`.
std::filesystem::path separate_solver_path(const std::filesystem::path& executable);

// Tries to start a run of the current model and settings; `current_args` is the frame's
// argument list. On a refusal the text becomes the last error and the status line and the
// run is no longer wanted. `body` replaces the solver thread's work (tests).
void start_wanted_run(AppState& state, const RunArguments& current_args, SolverThreadBody body = {});

}  // namespace kestrum
