#pragma once
// The background side of a scene build for a model that comes with a shared mesh (models from
// the Blender link): threads that check the mesh on a private copy and, while a run keeps
// going, build the window model; the channel of each job that the window drains every frame;
// and the window's job state, whose window model waits until the run has taken the same mesh.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/project/scene_source.hpp"
#include "core/channel.hpp"
#include "geometry/mesh/mesh.hpp"

namespace kestrum {

struct AppState;

// The mesh check of a background copy: the copy without its duplicate triangles, with its
// bounding box, and what the window shows about it.
struct ModelChecks {
    bool symmetry_tested = false;
    double asymmetry = 0.0;
    TriangleMesh cleaned;
    std::optional<std::string> warning;
};

struct WindowModelReady {
    std::expected<PlacedModel, std::string> model;
};

struct ChecksReady {
    ModelChecks checks;
};

using ModelBuildMessage = std::variant<WindowModelReady, ChecksReady>;

// What a background thread of a job is given.
struct ModelLoadJob {
    Sender<ModelBuildMessage> sender;
    std::string up;
    std::string front;
    std::shared_ptr<const TriangleMesh> mesh;
    double scale = 1.0;        // metres per model unit
    bool skip_checks = false;  // the model is an animation position: no mesh check
};

// Builds the window model of the job's mesh and sends it; then, unless checks are skipped,
// checks a copy of the mesh and sends that. Ends quietly once the window dropped the job.
void model_load_thread(ModelLoadJob job);

// Checks a copy of the job's mesh, records whether the model is closed in the model-closed
// cache and sends the checks.
void closed_model_check_thread(ModelLoadJob job);

// A window model built ahead for a mesh by the animation side.
struct PreparedModelLoad {
    std::shared_ptr<const TriangleMesh> mesh;
    std::expected<PlacedModel, std::string> model;
};

// The window's one model build job.
struct ModelBuildJob {
    Receiver<ModelBuildMessage> messages;
    // A window model received and not installed yet.
    std::optional<std::expected<PlacedModel, std::string>> pending;
    // The shared mesh the job builds for; empty for a job that only checks.
    std::weak_ptr<const TriangleMesh> mesh;
    bool check_only = false;
};

// The threads of model build jobs. A thread whose body has ended is joined by the next
// `join_ended`, which never waits; the rest are joined when the list goes.
class ModelBuildThreads {
public:
    // Runs `body` on a new thread; on the calling thread when no thread can be started.
    void start(const std::function<void()>& body);
    void join_ended();
    std::size_t size() const { return threads_.size(); }

private:
    struct Entry {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::vector<Entry> threads_;
};

// The frame's hand-over: joins ended threads, takes every waiting message of the job, and
// installs a window model once the run took the job's mesh (`adopted`, the mesh of the
// run's last model update) or no run exists (`run_exists` false). True when the window's
// model or its summary changed, so the frame is drawn again.
bool hand_over_model_build(AppState& app, bool run_exists, const TriangleMesh* adopted);

}  // namespace kestrum
