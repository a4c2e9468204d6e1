#pragma once
// A Precise run of the sample cube on the solver thread whose events a test receives and
// whose batches it asks for straight through the command channel.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "app/sample_cube_run.hpp"
#include "app/sim/run_start.hpp"
#include "app/sim/solver_events.hpp"
#include "app/sim/solver_thread.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum::test {

// The sample cube of 1 m at 150 mm cells on the Precise solver: some 40,000 cells.
inline Settings precise_cube_settings() {
    Settings settings = cube_settings();
    settings.solver_mode.set("precise");
    return settings;
}

// A Precise run on the solver thread: its events as received, its batches asked for.
class PreciseSession {
public:
    explicit PreciseSession(const Settings& settings,
                            std::shared_ptr<const GpuDevices> devices = one_device()) {
        auto started = start_solver_thread(settings, 1.0, RunModel{cube_mesh(), {}}, {"--solver=precise"},
                                           std::move(devices), {});
        if (!started) throw std::runtime_error(started.error());
        handle_ = std::move(*started);
    }

    SolverHandle& handle() { return *handle_; }
    std::vector<SolverEvent>& events() { return events_; }

    bool send(SolverCommand command) { return handle_->transport.commands->send(std::move(command)); }

    // Receives events until `done` holds for the last one; false when the run stopped first.
    bool receive_until(const std::function<bool(const SolverEvent&)>& done) {
        for (;;) {
            auto event = handle_->events.recv_for(std::chrono::seconds(600));
            if (!event) return false;
            events_.push_back(std::move(*event));
            if (done(events_.back())) return true;
            if (std::holds_alternative<Stopped>(events_.back())) return false;
        }
    }

    bool published() {
        return receive_until([](const SolverEvent& e) { return std::holds_alternative<PoseWindow>(e); });
    }

    // One batch asked for and answered.
    std::optional<BatchDone> batch(std::uint32_t steps, std::optional<double> wind_kmh = std::nullopt) {
        if (!send(Batch{wind_kmh, steps})) return std::nullopt;
        if (!receive_until([](const SolverEvent& e) { return std::holds_alternative<BatchDone>(e); })) {
            return std::nullopt;
        }
        return std::get<BatchDone>(events_.back());
    }

    // The text of the run's last event when it is `Stopped`.
    std::string stop_text() {
        if (events_.empty() || !std::holds_alternative<Stopped>(events_.back())) {
            receive_until([](const SolverEvent&) { return false; });
        }
        const auto* stopped = events_.empty() ? nullptr : std::get_if<Stopped>(&events_.back());
        return stopped ? stopped->text : std::string("(running)");
    }

private:
    std::unique_ptr<SolverHandle> handle_;
    std::vector<SolverEvent> events_;
};

}  // namespace kestrum::test
