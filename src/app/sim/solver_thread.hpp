#pragma once
// The in-process solver: one thread per run that reads or takes the model, places it,
// builds the Fast or Mid model, publishes it to the window and then serves batch requests
// until the window stops it. Every run ends with one "Solver stopped: {}" line and one
// `Stopped` event.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "amr/run_settings.hpp"
#include "app/shell/gpu_devices.hpp"
#include "app/shell/settings.hpp"
#include "app/sim/solver_handle.hpp"
#include "core/solver_mode.hpp"
#include "geometry/mesh/placement.hpp"

namespace kestrum {

// Wakes the window's event loop; callable from any thread.
using RedrawRequest = std::function<void()>;

// Everything a solver thread starts with; moved into the thread.
struct SolverThreadStart {
    RunDescription description;
    Receiver<SolverCommand> commands;
    Sender<SolverEvent> events;
    Sender<SolverThreadDone> done;
    std::filesystem::path model_path;  // read only when no mesh is given
    std::shared_ptr<const TriangleMesh> mesh;
    std::shared_ptr<std::atomic<bool>> stop;
    RedrawRequest redraw;
    std::shared_ptr<const GpuDevices> devices;
};

using SolverThreadBody = std::function<void(SolverThreadStart)>;

// The model a run starts with: a shared mesh, or the file to read it from.
struct RunModel {
    std::shared_ptr<const TriangleMesh> mesh;
    std::filesystem::path path;
};

// Starts a run on a new thread "kestrum solver": needs 16 storage buffers per stage on the
// solver's device and settings that pass `check_start`. `body` is the thread's work
// (tests give their own).
std::expected<std::unique_ptr<SolverHandle>, std::string> start_solver_thread(
    const Settings& settings, double scale, RunModel model, std::vector<std::string> args,
    std::shared_ptr<const GpuDevices> devices, RedrawRequest redraw, SolverThreadBody body = {});

// The thread and handle of a checked run.
std::expected<std::unique_ptr<SolverHandle>, std::string> launch_solver_thread(
    RunDescription description, RunModel model, std::vector<std::string> args,
    std::shared_ptr<const GpuDevices> devices, RedrawRequest redraw, SolverThreadBody body = {});

// The thread of a run: priority, the thread's stop flag, the run, its final text and event.
void solver_thread_entry(SolverThreadStart start);

// The short text the user sees for an error that ended a run.
std::string gpu_error_text(std::string_view message, bool unexpected);

// Microseconds of GPU work per solver submission on one device, from KESTRUM_CHUNK_MS.
std::uint64_t submission_budget_from_text(std::optional<std::string_view> chunk_ms);
// Writes the budget of a starting run into the process-wide value and returns it.
std::uint64_t set_solver_submission_budget(DeviceMode mode);

// True on the solver thread while its stop flag is set.
bool solver_thread_flag();

// The Fast/Mid/Precise choice of a run's mode text; exact lower-case only.
std::expected<SolverMode, std::string> run_solver_mode(std::string_view text);

// The run's model placed and configured for the builders.
std::expected<RunSettings, std::string> assemble_model_spec(const RunDescription& description,
                                                          std::shared_ptr<const TriangleMesh> mesh, SolverMode mode);

// The KESTRUM_PRINT_FORCES interval: an unsigned decimal other than 0.
std::optional<std::uint64_t> forces_interval_from_text(std::optional<std::string_view> text);

}  // namespace kestrum
