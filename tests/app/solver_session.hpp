#pragma once
// A run on the solver thread driven as the window drives it, for the tests of model changes
// and poses of a running run.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "amr/model_builder.hpp"
#include "app/sample_cube_run.hpp"
#include "core/refinement_factors.hpp"
#include "app/sim/run_setup.hpp"
#include "app/sim/solver_loop.hpp"
#include "app/sim/solver_thread.hpp"
#include "core/channel.hpp"

namespace kestrum::test {

// The Fast model of `description` around `mesh`, built on the shared test device as the solver
// thread builds it; `floor_on` as the run's floor.
inline FastMidModel built_fast_model(const RunDescription& description, std::shared_ptr<const TriangleMesh> mesh,
                                     bool floor_on) {
    auto spec = assemble_model_spec(description, std::move(mesh), SolverMode::Fast);
    if (!spec) throw std::runtime_error(spec.error());
    const RefinementOptions factors{.margin_factor = refinement_margin_factor(),
                                    .downstream_factor = refinement_downstream_factor()};
    auto model = build_model(std::nullopt, nullptr, factors, shared_gpu().device, shared_gpu().queue, *spec, nullptr,
                             floor_on, SolverMode::Fast);
    if (!model) throw std::runtime_error(model.error());
    return std::move(*model);
}

// A running model served by the solver loop on a thread of its own, with the model changes of
// a Fast run of `description`, driven command by command as the window drives it. `adjust`
// may change the loop's services before it starts. Dropping it raises the stop flag, closes
// the commands and joins the loop, so a failed assertion still ends the loop before the run goes.
class ServedRun {
public:
    ServedRun(RunningModel& run, const GpuDevices* devices, const RunDescription& description,
              const std::function<void(SolverLoopIo&)>& adjust = {})
        : context_{.devices = devices,
                   .description = description,
                   .mode = SolverMode::Fast,
                   .prepare = {},
                   .build_ahead = {}},
          io_{commands_.second, events_.first, &stop_, redraw_, devices, &context_} {
        if (adjust) adjust(io_);
        loop_ = std::jthread([this, &run] { outcome_ = serve_running_model(run, io_, 100.0, "fast"); });
    }
    ServedRun(const ServedRun&) = delete;
    ServedRun& operator=(const ServedRun&) = delete;
    ~ServedRun() {
        stop_ = true;
        close_commands();
        if (loop_.joinable()) loop_.join();
    }

    bool send(SolverCommand command) { return commands_.first.send(std::move(command)); }

    // The first event `done` accepts; none once the run stopped or nothing came for 600 s.
    template <class Done>
    std::optional<SolverEvent> wait_for(Done done) {
        for (;;) {
            auto event = events_.second.recv_for(std::chrono::seconds(600));
            if (!event || std::holds_alternative<Stopped>(*event)) return std::nullopt;
            if (done(*event)) return std::move(*event);
        }
    }

    // Closes the commands as a window that goes does, and gives the loop's outcome.
    std::expected<void, std::string> finish() {
        close_commands();
        loop_.join();
        return outcome_;
    }

private:
    void close_commands() { auto closed = std::move(commands_.first); }

    std::pair<Sender<SolverCommand>, Receiver<SolverCommand>> commands_ = make_channel<SolverCommand>();
    std::pair<Sender<SolverEvent>, Receiver<SolverEvent>> events_ = make_channel<SolverEvent>();
    std::atomic<bool> stop_{false};
    const RedrawRequest redraw_ = [] {};
    const ModelChangeContext context_;
    SolverLoopIo io_;
    std::expected<void, std::string> outcome_;
    std::jthread loop_;
};

inline bool is_batch_done(const SolverEvent& event) { return std::holds_alternative<BatchDone>(event); }

// A run on the solver thread, driven as the window drives it: one batch request on its way
// at a time, every event kept in arrival order.
class SolverSession {
public:
    SolverSession(const Settings& settings, std::shared_ptr<const TriangleMesh> mesh)
        : settings_(settings), mesh_(std::move(mesh)) {
        auto started = start_solver_thread(settings, 1.0, RunModel{mesh_, {}}, {"--solver=fast"}, one_device(), {});
        if (!started) throw std::runtime_error(started.error());
        handle_ = std::move(*started);
    }

    SolverHandle& handle() { return *handle_; }
    const std::vector<SolverEvent>& events() const { return events_; }

    // Receives events, asking for batches of `steps` while the run is ready, until `done`
    // holds for the last event; false when the run stopped first.
    bool run_until(const std::function<bool(const SolverEvent&)>& done, std::uint32_t steps = 32) {
        for (;;) {
            if (ready_ && asking_ && handle_->pending_requests == 0) {
                handle_->step_cap = handle_->last_step + steps;
                // A run that has ended says why in its last event.
                (void)request_batch(*handle_, true, std::nullopt, 1);
            }
            auto event = handle_->events.recv_for(std::chrono::seconds(600));
            if (!event) return false;
            if (std::holds_alternative<PoseWindow>(*event)) ready_ = true;
            if (const auto* batch = std::get_if<BatchDone>(&*event)) {
                handle_->outstanding.pop_front();
                handle_->pending_requests -= 1;
                handle_->last_step = batch->step;
            }
            events_.push_back(std::move(*event));
            if (std::holds_alternative<Stopped>(events_.back())) return false;
            if (done(events_.back())) return true;
        }
    }

    bool run_to_step(std::uint64_t step, std::uint32_t steps = 32) {
        return run_until(
            [step](const SolverEvent& e) {
                const auto* batch = std::get_if<BatchDone>(&e);
                return batch && batch->step >= step;
            },
            steps);
    }

    // Sends the cube (or `settings`) as a model change straight into the command channel.
    bool send_change(std::optional<std::uint64_t> apply_at_step, std::optional<double> unit = std::nullopt) {
        auto description = check_start(settings_, 1.0);
        if (!description) return false;
        if (unit) description->unit_scale = *unit;
        return handle_->transport.commands->send(std::make_unique<ModelChange>(
            ModelChange{.description = *description, .mesh = mesh_, .apply_at_step = apply_at_step}));
    }

    // Announces `mesh` as the position due at `step`, straight into the command channel.
    bool send_position(std::shared_ptr<const TriangleMesh> mesh, std::uint64_t step) {
        auto description = check_start(settings_, 1.0);
        if (!description) return false;
        return handle_->transport.commands->send(std::make_unique<ModelUpdateRequest>(
            ModelUpdateRequest{.description = *description, .mesh = std::move(mesh), .step = step}));
    }

    // A pose of the moving parts, straight into the command channel.
    bool send_pose(std::vector<MovingPart> parts, std::shared_ptr<const TriangleMesh> mesh,
                   std::optional<std::uint64_t> apply_at_step, std::optional<double> frontal_area) {
        auto description = check_start(settings_, 1.0);
        if (!description) return false;
        return handle_->transport.commands->send(std::make_unique<PoseJob>(PoseJob{.description = *description,
                                                                                 .apply_at_step = apply_at_step,
                                                                                 .parts = std::move(parts),
                                                                                 .mesh = std::move(mesh),
                                                                                 .frontal_area = frontal_area}));
    }

    std::string stop_text() const {
        if (events_.empty()) return {};
        const auto* stopped = std::get_if<Stopped>(&events_.back());
        return stopped ? stopped->text : std::string();
    }

private:
    Settings settings_;
    std::shared_ptr<const TriangleMesh> mesh_;
    std::unique_ptr<SolverHandle> handle_;
    std::vector<SolverEvent> events_;
    bool ready_ = false;

public:
    // While held no batch is asked for, as a paused window.
    bool asking_ = true;
};

}  // namespace kestrum::test
