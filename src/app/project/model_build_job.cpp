/*
 * Takes the slow parts of a model change off the window's thread and brings their results back
 * through a channel. The thread bodies work on the shared mesh without writing to it: one builds
 * the window model and may then check a copy, the other checks a copy and records whether it is
 * closed. Each result travels as a message, and the app state is touched only in the hand-over,
 * which the window calls per frame. There the checks apply at once, while a window model waits
 * until the run has adopted the same mesh.
 */
#include "app/project/model_build_job.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/project/model_import.hpp"
#include "app/shell/app_state.hpp"
#include "core/diagnostic_logs.hpp"
#include "core/model_closed_cache.hpp"
#include "geometry/mesh/edge_analysis.hpp"
#include "geometry/mesh/mesh_check.hpp"

namespace kestrum {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double millis_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Steps of the hand-over that took longer than this leave a trace line.
constexpr double kSlowStepMs = 100.0;

void trace_when_slow(std::string_view label, Clock::time_point since) {
    const double ms = millis_since(since);
    if (ms > kSlowStepMs) pose_trace(fmt::format("window {} {:.0f} ms", label, ms));
}

// The mesh check runs on a private copy: the shared mesh is read by the solver at the same time.
ModelChecks check_copy(const ModelLoadJob& job) {
    ModelChecks checks;
    checks.cleaned.triangles = job.mesh->triangles;
    checks.cleaned.min = job.mesh->min;
    checks.cleaned.max = job.mesh->max;
    const MeshCheckResult result = prepare_model(checks.cleaned, job.scale, job.up, job.front);
    // An untested model also gets asymmetry 0.0, so this flag is what tells it from a tested model
    // that measured 0.0.
    checks.symmetry_tested = result.asymmetry.has_value();
    checks.asymmetry = result.asymmetry.value_or(0.0);
    checks.warning = result.note;
    return checks;
}

std::expected<PlacedModel, std::string> build_window_model(const ModelLoadJob& job) {
    const auto axes = parse_model_axes(job.up, job.front);
    if (!axes) return std::unexpected(axes.error());
    return place_model_mesh(*job.mesh, job.scale, *axes);
}

void take_checks(AppState& app, ModelChecks checks) {
    const Clock::time_point start = Clock::now();
    if (app.model_summary) {
        app.model_summary->warning = std::move(checks.warning);
        app.model_summary->symmetry_tested = checks.symmetry_tested;
        app.model_summary->asymmetry = checks.asymmetry;
    }
    // A new mesh object replaces the old one instead of being written into it, so another holder
    // of the old pointer keeps unchanged data.
    if (app.scene_source) app.scene_source->mesh = std::make_shared<TriangleMesh>(std::move(checks.cleaned));
    trace_when_slow("checks take-over", start);
}

void install_window_model(AppState& app, std::expected<PlacedModel, std::string> model) {
    if (!model) {
        set_scene_status(app, fmt::format("Model layout: {}", model.error()));
        return;
    }
    const Clock::time_point start = Clock::now();
    // Read before the model is moved into the upload; without a device the summary still gets
    // these extents.
    std::array<double, 3> extents = model->extents;
    if (app.model_view && app.model_view->device) {
        // The false keeps the camera where the user left it.
        extents = upload_view_model(*app.model_view, app.camera, std::move(*model), false);
    }
    if (app.model_summary) app.model_summary->extents = extents;
    trace_when_slow("install_mesh", start);
}

// Meshes are compared by identity, not content. An expired job mesh locks to null, and the null
// test keeps that from matching an `adopted` that is null too.
bool adopted_by_run(const ModelBuildJob& job, bool run_exists, const TriangleMesh* adopted) {
    if (!run_exists) return true;
    const auto mesh = job.mesh.lock();
    return mesh && mesh.get() == adopted;
}

}  // namespace

void model_load_thread(ModelLoadJob job) {
    const Clock::time_point start = Clock::now();
    auto model = build_window_model(job);
    fmt::print("Model update: window model ready in {:.2f} s (background)\n", seconds_since(start));
    // The window model goes first, as the check can take longer; a failed send means nobody is
    // listening, so the check is spared.
    if (job.sender.send(WindowModelReady{std::move(model)}) && !job.skip_checks) {
        const Clock::time_point checks_start = Clock::now();
        ModelChecks checks = check_copy(job);
        fmt::print("Model update: checks ready in {:.2f} s (background)\n", seconds_since(checks_start));
        static_cast<void>(job.sender.send(ChecksReady{std::move(checks)}));
    }
}

void closed_model_check_thread(ModelLoadJob job) {
    const Clock::time_point start = Clock::now();
    ModelChecks checks = check_copy(job);
    // The edge analysis of the check is cached, so asking again costs a look-up.
    const auto edges = analyze_mesh_edges_cached(checks.cleaned);
    // A failed edge analysis is stored as unknown, not as open.
    set_cached_model_closed(edges ? std::optional<bool>(edges->closed) : std::nullopt);
    fmt::print("Model checks ready in {:.2f} s (background)\n", seconds_since(start));
    static_cast<void>(job.sender.send(ChecksReady{std::move(checks)}));
}

void ModelBuildThreads::start(const std::function<void()>& body) {
    join_ended();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    try {
        // The body is released before the end is marked, so that its channel end closes first.
        std::jthread thread([body = std::function<void()>(body), ended]() mutable {
            std::exchange(body, nullptr)();
            ended->store(true, std::memory_order_release);
        });
        threads_.push_back(Entry{std::move(thread), std::move(ended)});
    } catch (const std::system_error&) {
        // The lambda took a copy of the body, so the original is still whole here and the caller
        // blocks until it ends.
        body();
    }
}

void ModelBuildThreads::join_ended() {
    std::erase_if(threads_, [](Entry& entry) {
        // The acquire pairs with the release store at the end of the thread, after which the join
        // has next to nothing left to wait for.
        if (!entry.ended->load(std::memory_order_acquire)) return false;
        entry.thread.join();
        return true;
    });
}

bool hand_over_model_build(AppState& app, bool run_exists, const TriangleMesh* adopted) {
    app.model_build_threads.join_ended();
    if (!app.model_build_job) return false;
    ModelBuildJob& job = *app.model_build_job;
    bool changed = false;
    bool closed = false;
    for (;;) {
        auto message = job.messages.try_recv();
        if (!message) {
            // An error means either nothing waiting yet or a closed channel; only the second lets
            // the job go below.
            closed = message.error() == RecvError::Closed;
            break;
        }
        if (auto* ready = std::get_if<WindowModelReady>(&*message)) {
            job.pending = std::move(ready->model);
        } else {
            take_checks(app, std::move(std::get<ChecksReady>(*message).checks));
            changed = true;
        }
    }
    if (job.pending && !job.check_only && adopted_by_run(job, run_exists, adopted)) {
        // The exchange empties `pending`, so a model is installed once. A failed build passes here
        // too and counts as a change, since it sets the status text.
        install_window_model(app, *std::exchange(job.pending, std::nullopt));
        changed = true;
    }
    // A closed channel alone does not end the job. If the sender closes in frame 10 and the run
    // adopts the mesh in frame 14, the job holds its model through frame 13, then installs it and
    // is dropped in the same call.
    if (closed && (!job.pending || job.check_only)) app.model_build_job.reset();
    return changed;
}

}  // namespace kestrum
