#pragma once
// The separate solver executable kestrum-gpu-smoke: it reads the argument list of a run back
// into a run description, opens a device of its own without a window and runs the run on the
// in-process solver thread, one batch of 32 steps per "step" line on its standard input,
// with one "UI_GRID " or "UI_BATCH " line on standard output per event.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "app/sim/run_setup.hpp"
#include "app/sim/solver_handle.hpp"

namespace kestrum {

struct SeparateRun {
    std::string model_path;
    RunDescription description;
};

// The inverse of `settings_to_args`; anything else is refused with a one-line reason.
std::expected<SeparateRun, std::string> run_from_args(std::span<const std::string> args);

// The line the executable prints for an event; empty for the events it does not report.
std::string progress_line(const SolverEvent& event);

// The whole executable: the exit code (0 after the end of standard input or a normal stop,
// 1 when the run stopped with an error, 2 for a refused start).
int run_separate_solver(std::span<const std::string> args);

}  // namespace kestrum
