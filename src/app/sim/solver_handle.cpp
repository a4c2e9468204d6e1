#include "app/sim/solver_handle.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "app/sim/solver_args.hpp"
#include "app/sim/solver_process.hpp"
#include "core/shared_state.hpp"
#include "core/diagnostic_logs.hpp"
#include "lbm/soft_start.hpp"
#include "platform/environment.hpp"

namespace kestrum {
namespace {

constexpr std::uint32_t kMaxBatchSteps = 32;

std::string cap_text(const std::optional<std::uint64_t>& cap) {
    return cap ? fmt::format("Some({})", *cap) : std::string("None");
}

std::uint32_t anim_min_batch() {
    static const std::uint32_t value = [] {
        const std::optional<std::string> text_env = platform::env_value("KESTRUM_ANIM_MIN_BATCH");
        const char* text = text_env ? text_env->c_str() : nullptr;
        return anim_min_batch_from_text(text ? std::optional<std::string_view>(text) : std::nullopt);
    }();
    return value;
}

bool send_batch(const ThreadTransport& transport, Batch batch) {
    return transport.commands && transport.commands->send(batch);
}

bool color_ramp_switch() {
    static const bool on = env_var_present("KESTRUM_COLOR_RAMP");
    return on;
}

// Threads left running: solver threads whose stop timed out, and worker threads whose
// result nobody waits for any more. Kept until the process ends.
struct LeftThread {
    std::thread thread;
    std::optional<Receiver<SolverThreadDone>> done;    // a solver thread
    std::shared_ptr<const std::atomic<bool>> finished;  // a worker thread

    // A solver thread that sent its done message (or dropped its sender) is past its run.
    bool ended() {
        if (finished) return finished->load(std::memory_order_acquire);
        if (!done) return true;
        const auto state = done->try_recv();
        return state || state.error() == RecvError::Closed;
    }
};

struct LeftThreads {
    std::mutex mutex;
    std::vector<LeftThread> threads;

    void release() {
        std::vector<LeftThread> taken;
        {
            std::lock_guard lock(mutex);
            taken.swap(threads);
        }
        for (LeftThread& left : taken) {
            if (left.ended()) {
                left.thread.join();
            } else {
                left.thread.detach();
            }
        }
    }

    ~LeftThreads() { release(); }
};

LeftThreads& left_threads() {
    static LeftThreads store;
    return store;
}

}  // namespace

SolverHandle::SolverHandle() = default;
SolverHandle::~SolverHandle() { stop_solver_thread(*this); }

std::uint32_t anim_min_batch_from_text(std::optional<std::string_view> text) {
    if (!text) return 8;
    const auto value = parse_u32_text(*text);
    if (!value) return 8;
    return std::clamp<std::uint32_t>(*value, 2, kMaxBatchSteps);
}

std::uint32_t animation_batch_limit(double rate, std::uint32_t min_batch) {
    const double quarter = std::clamp(rate * 0.25, 0.0, 4294967295.0);
    const auto k = static_cast<std::uint32_t>(quarter);
    const std::uint32_t limit = std::clamp<std::uint32_t>(k, min_batch, kMaxBatchSteps);
    return limit & ~std::uint32_t{1};
}

std::expected<void, std::string> request_batch(SolverHandle& handle, bool enabled, std::optional<double> wind_kmh,
                                               std::uint8_t ahead) {
    if (!enabled) return {};
    if (handle.child) ahead = 1;
    while (handle.pending_requests < ahead) {
        std::uint64_t queued = handle.last_step;
        for (const std::uint32_t steps : handle.outstanding) queued += steps;
        std::uint32_t steps = kMaxBatchSteps;
        if (handle.step_cap) {
            if (*handle.step_cap <= queued) {
                pose_trace(fmt::format("request held at cap {} (queued {}, pending {})", *handle.step_cap, queued,
                                       handle.pending_requests));
                return {};
            }
            steps = static_cast<std::uint32_t>(std::min<std::uint64_t>(*handle.step_cap - queued, kMaxBatchSteps));
        }
        if (handle.child) {
            // Every line asks the child for a whole batch.
            steps = kMaxBatchSteps;
            if (auto written = handle.child->request_step(); !written) return written;
        } else {
            if (handle.anim_limit && handle.rate && *handle.rate > 0.0) {
                const std::uint32_t limit = animation_batch_limit(*handle.rate, anim_min_batch());
                steps = std::max<std::uint32_t>(1, std::min(steps, limit));
            }
            if (!send_batch(handle.transport, Batch{.wind_kmh = wind_kmh, .steps = steps})) {
                return std::unexpected(std::string("Solver connection closed."));
            }
        }
        handle.pending_requests += 1;
        handle.outstanding.push_back(steps);
        pose_trace(fmt::format("request batch {} (queued {}, cap {}, pending {}, ahead {})", steps, queued,
                               cap_text(handle.step_cap), handle.pending_requests, ahead));
    }
    return {};
}

std::string short_duration_text(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    if (ms < 1000) return fmt::format("{}ms", ms);
    std::string text = fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0);
    while (text.back() == '0') text.pop_back();
    return text + "s";
}

void stop_solver_thread(SolverHandle& handle) {
    handle.child.reset();
    ThreadTransport& transport = handle.transport;
    if (transport.stop) transport.stop->store(true);
    transport.commands.reset();
    while (handle.events.try_recv()) {
    }
    if (!transport.thread) return;
    const auto ended = transport.done.recv_for(transport.stop_limit);
    if (ended || ended.error() == RecvError::Closed) {
        transport.thread->join();
    } else {
        fmt::print("kestrum: solver thread did not stop within {}\n", short_duration_text(transport.stop_limit));
        std::fflush(stdout);
        LeftThreads& store = left_threads();
        std::lock_guard lock(store.mutex);
        store.threads.push_back(LeftThread{std::move(*transport.thread), std::move(transport.done), nullptr});
    }
    transport.thread.reset();
}

void release_left_solver_threads() { left_threads().release(); }

void leave_worker_thread(std::thread thread, std::shared_ptr<const std::atomic<bool>> finished) {
    if (!thread.joinable()) return;
    LeftThreads& store = left_threads();
    std::lock_guard lock(store.mutex);
    // Finished ones are joined now, so that the list holds only threads still at work.
    std::erase_if(store.threads, [](LeftThread& left) {
        if (!left.finished || !left.ended()) return false;
        left.thread.join();
        return true;
    });
    store.threads.push_back(LeftThread{std::move(thread), std::nullopt, std::move(finished)});
}

std::string solver_thread_start_error(const std::system_error& error) {
    return fmt::format("Could not start the solver thread: {}", error.code().message());
}

std::uint64_t outstanding_steps(const SolverHandle* handle) {
    if (!handle) return 0;
    std::uint64_t sum = 0;
    for (const std::uint32_t steps : handle->outstanding) sum += steps;
    return sum;
}

namespace {

// The inflow speed at step `reached` along the window's copy of a wind-change ramp, else
// along the start-up ramp from a thousandth of `u`.
double ramped_inflow_speed(const SolverHandle& handle, std::uint64_t reached, double u, std::int32_t finest_level) {
    double steps = static_cast<double>(reached);
    double length = static_cast<double>(soft_start_ramp_steps(finest_level));
    double from = 0.001 * u;
    double to = u;
    if (handle.ramp_override) {
        const InflowRamp& ramp = *handle.ramp_override;
        steps = reached > ramp.start_step ? static_cast<double>(reached - ramp.start_step) : 0.0;
        length = ramp.steps;
        from = ramp.from;
        to = ramp.to;
    }
    const double s = std::clamp(steps / std::max(length, 1.0), 0.0, 1.0);
    return from + (to - from) * s * s * (3.0 - 2.0 * s);
}

std::uint64_t reached_step(const SolverHandle& handle) {
    return handle.slots ? handle.last_step : handle.last_step + outstanding_steps(&handle);
}

}  // namespace

std::optional<double> estimated_inflow_speed(const SolverHandle& handle) {
    if (!handle.views) return std::nullopt;
    const double u = handle.views->views.lattice_inflow_velocity;
    if (!handle.ramp_override && !color_ramp_switch()) return u;
    const auto levels = static_cast<std::int32_t>(handle.views->views.levels.size());
    return ramped_inflow_speed(handle, reached_step(handle), u, std::max(levels - 1, 0));
}

std::optional<double> current_wind_kmh(const SolverHandle& handle) {
    const auto wind = speed_arg_value(handle.args);
    if (!wind) return std::nullopt;
    if (handle.views) return *wind * *estimated_inflow_speed(handle) / handle.views->views.lattice_inflow_velocity;
    // The separate solver publishes no views: its scales come from the arguments it was
    // started with, and its inflow always starts from rest.
    if (!handle.child) return std::nullopt;
    const auto scales = arg_scales(handle.args);
    if (!scales) return std::nullopt;
    const double u = scales->lattice_speed;
    const auto finest_level = static_cast<std::int32_t>(scales->refinement_levels);
    return *wind * ramped_inflow_speed(handle, reached_step(handle), u, finest_level) / u;
}

void begin_animation_frame(SolverHandle& handle, std::uint64_t start_step) {
    handle.frame_count = handle.frame_count ? *handle.frame_count + 1 : 1;
    handle.frame_start_step = start_step;
    handle.frame_settle_until = static_cast<double>(start_step);
    if (handle.views) {
        const ModelViews& views = handle.views->views;
        handle.frame_settle_until +=
            std::ceil(static_cast<double>(views.coarse_dims[0]) / views.lattice_inflow_velocity);
    }
    handle.force_average.reset();
    handle.convergence.clear();
    handle.converged = false;
}

}  // namespace kestrum

namespace kestrum {

std::expected<void, std::string> send_run_description(SolverHandle& handle, std::shared_ptr<const TriangleMesh> mesh,
                                                      const Settings& settings, std::vector<std::string> args,
                                                      std::optional<std::uint64_t> apply_at_step) {
    constexpr std::string_view kSolverPrefix = "--solver=";
    const auto solver_arg = std::find_if(handle.args.begin(), handle.args.end(), [&](const std::string& arg) {
        return std::string_view(arg).starts_with(kSolverPrefix);
    });
    const std::string_view running =
        solver_arg == handle.args.end() ? std::string_view() : std::string_view(*solver_arg).substr(kSolverPrefix.size());
    const bool known = running == "fast" || running == "mid" || running == "precise";
    if (!known || running != settings.solver_mode.value()) {
        return std::unexpected(std::string("this solver does not continue the flow"));
    }
    if (!handle.transport.commands) return std::unexpected(std::string("the solver runs in its own process"));
    auto description = check_start(settings, 1.0);
    if (!description) return std::unexpected(description.error());

    std::vector<MovingPart> parts = moving_parts_snapshot();
    bool sent = false;
    if (handle.pose_window && !parts.empty()) {
        sent = handle.transport.commands->send(std::make_unique<PoseJob>(PoseJob{.description = std::move(*description),
                                                                                .apply_at_step = apply_at_step,
                                                                                .parts = std::move(parts),
                                                                                .mesh = std::move(mesh),
                                                                                .frontal_area = std::nullopt}));
    } else {
        sent = handle.transport.commands->send(std::make_unique<ModelChange>(
            ModelChange{.description = std::move(*description), .mesh = std::move(mesh), .apply_at_step = apply_at_step}));
    }
    if (!sent) return std::unexpected(std::string("Solver connection closed."));
    handle.args = std::move(args);
    return {};
}

std::expected<void, std::string> send_pose_to_solver(SolverHandle& handle, std::shared_ptr<const TriangleMesh> mesh,
                                                     const Settings& settings, std::optional<std::uint64_t> apply_at_step,
                                                     std::vector<MovingPart> parts, double frontal_area) {
    if (!handle.pose_window || parts.empty()) return std::unexpected(std::string("this run takes no poses"));
    if (!handle.transport.commands) return std::unexpected(std::string("the solver runs in its own process"));
    auto description = check_start(settings, 1.0);
    if (!description) return std::unexpected(description.error());
    const bool sent = handle.transport.commands->send(std::make_unique<PoseJob>(PoseJob{.description = std::move(*description),
                                                                                      .apply_at_step = apply_at_step,
                                                                                      .parts = std::move(parts),
                                                                                      .mesh = std::move(mesh),
                                                                                      .frontal_area = frontal_area}));
    if (!sent) return std::unexpected(std::string("Solver connection closed."));
    return {};
}

}  // namespace kestrum
