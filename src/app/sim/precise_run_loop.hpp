#pragma once
// The Precise run on the solver thread: the run is built and published, then its own command
// loop advances the flow batch by batch with ramped wind changes, re-voxelises the moving
// parts on the GPU at every pose and keeps the force coefficients on the posed model's area.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "amr/model_advance.hpp"
#include "amr/run_settings.hpp"
#include "app/sim/background_model_update.hpp"
#include "app/sim/field_publication.hpp"
#include "app/sim/frontal_area_worker.hpp"
#include "app/sim/solver_loop.hpp"
#include "app/sim/solver_thread.hpp"
#include "lbm/flow_handover.hpp"

namespace kestrum {

// Whether the current Precise run re-voxelises its moving parts on the GPU; set after every
// build, read by the animation side without further ordering.
inline std::atomic<bool> precise_pose_window_flag{false};

// What the solver thread lends a Precise run for its whole life; it keeps all of it across
// the run's end.
struct PreciseRunContext {
    const GpuDevices& devices;
    RunSettings build;  // the placed model and its configuration
    // A previous flow to continue, with its exact state when it came with one.
    std::optional<VelocityDensity> flow{};
    std::optional<FullFlowState> full_state{};
    RunDescription description;  // the running model's; a rebuild replaces it
    Receiver<SolverCommand>& commands;
    const Sender<SolverEvent>& events;
    const std::atomic<bool>* stop = nullptr;
    const RedrawRequest& redraw;
    std::optional<std::uint64_t> forces_interval;

    std::uint64_t base_step = 0;
    std::uint64_t global_step = 0;  // base step + the run's own steps, after every batch
    double speed_factor = 1.0;      // wind relative to the run's setting
    BatchRate rate{};
    std::unique_ptr<PoseJob> pending_pose{};
    FrontalAreaWorker area_worker{};
    SlotCell slot_cell{};
    std::uint64_t run_gpu_bytes = 0;
    std::optional<std::string> publication_error{};
    std::optional<std::uint64_t> continued_from_step{};
    bool kept_on_gpu = false;
    std::shared_ptr<const TriangleMesh> current_mesh{};

    // A new model waiting to be built around the read-back flow, once due.
    std::unique_ptr<ModelChange> pending_rebuild{};
    std::optional<BackgroundBuild> background{};
    // The change the solver thread rebuilds from when the run leaves for a rebuild.
    std::unique_ptr<ModelChange> rebuild_output{};
};

struct PreciseStopped {};
struct PreciseFailed {
    std::string text;
};
// The run left for a rebuild around its flow; the new model is in the rebuild output.
struct PreciseRebuild {
    PreciseReadBack flow;
};
using PreciseOutcome = std::variant<PreciseStopped, PreciseFailed, PreciseRebuild>;

// Builds the run, publishes it and serves the window's commands until the run is stopped
// (stop flag, closed channel, the window gone), fails, or leaves for a rebuild.
PreciseOutcome run_precise(PreciseRunContext& context);

// The solver thread's Precise mode: the run driven to its end, rebuilt around its flow for
// every new model that could not be handed over on the GPU; ended by its failure or by a
// publication error, else normally.
std::expected<void, std::string> run_precise_mode(SolverThreadStart& start, RunSettings spec);

// Sends the grid report, the level views, the display fields and the pose-window flag of a
// built run (with the "continued" notice when the run continues a flow); false when the
// window no longer listens or the publication failed (its error kept in the context).
bool publish_precise_run(PreciseRunContext& context, const StepStats& report, const ModelViews& views);

// "Model update: continued from step {}" and its `ModelApplied`; whether the event was sent.
bool model_update_continued_text(const Sender<SolverEvent>& events, bool kept_on_gpu,
                                 const std::shared_ptr<const TriangleMesh>& mesh, std::uint64_t step);

// A batch's forces in newtons and its coefficients from the reduced lattice force (along
// the flow, upwards): F' = F * force factor; newtons F' * newton factor; coefficients
// F' / (u² A / 2) with the lattice speed u and the reference area A in lattice cells.
struct PreciseBatchForces {
    double drag_n = 0.0;
    double lift_n = 0.0;
    double cd = 0.0;
    double cl = 0.0;
};
PreciseBatchForces precise_batch_forces(double fx, double fy, double speed, double reference_area,
                                        double force_factor, double newton_factor);

}  // namespace kestrum
