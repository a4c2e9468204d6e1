#include "app/project/model_import.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/link/link_updates.hpp"
#include "app/project/json.hpp"
#include "app/shell/app_state.hpp"
#include "app/shell/automation_outputs.hpp"
#include "app/sim/worker_reaper.hpp"
#include "geometry/mesh/mesh_check.hpp"
#include "geometry/mesh/mesh_file.hpp"

namespace kestrum {

namespace {

constexpr std::string_view kModelLoaded = "Model loaded · press Start";

// The camera's start pose; its distance is in model sizes.
constexpr float kStartYaw = -0.75f;
constexpr float kStartPitch = 0.38f;
constexpr float kStartDistance = 2.6f;

// The model's metre scale under the current unit setting.
double metre_scale(const AppState& app, const SceneSource& source) {
    return parse_model_unit(app.settings.unit.value()) * source.scale;
}

bool settings_applied(const AppState& app, const SceneSource& source) {
    return app.settings.unit.value() == source.applied_unit && app.settings.up.value() == source.applied_up &&
           app.settings.front.value() == source.applied_front;
}

void record_applied_settings(const AppState& app, SceneSource& source) {
    source.applied_unit = app.settings.unit.value();
    source.applied_up = app.settings.up.value();
    source.applied_front = app.settings.front.value();
}


void report_unreadable_model(AppState& app, const std::filesystem::path& path, const std::string& error) {
    set_scene_status(app, fmt::format("Could not read the STL file: {}", error));
    app.notice = Notice{
        "Could not open the model",
        fmt::format("{}\n\nThe file is not a valid STL (binary or ASCII). Export it again from your CAD program as "
                    "STL.\n\n({})",
                    path.string(), error)};
}

// The window ends its run: the solver stops and the run starts over from step 0.
void stop_run(AppState& app) {
    app.solver.reset();
    app.run_wanted = false;
}

// The live path: the window model is built in the background unless the animation side
// prepared it ahead for this very mesh, which an animation position hands over as it is.
void start_live_model_load(AppState& app, const SceneSource& source, const std::string& up,
                           const std::string& front, double scale) {
    auto [sender, receiver] = make_channel<ModelBuildMessage>();
    auto prepared = std::exchange(app.model_load_ahead, std::nullopt);
    const bool skip_checks = app.model_update_from_animation;
    if (prepared && skip_checks && prepared->mesh == source.shared_mesh) {
        static_cast<void>(sender.send(WindowModelReady{std::move(prepared->model)}));
    } else {
        ModelLoadJob job{std::move(sender), up, front, source.shared_mesh, scale, skip_checks};
        app.model_build_threads.start([job] { model_load_thread(job); });
    }
    app.model_build_job = ModelBuildJob{std::move(receiver), std::nullopt, source.shared_mesh, false};
}

// The background-check path: the window model is built here as for a file, the check later.
void start_model_check(AppState& app, const SceneSource& source, const std::string& up, const std::string& front,
                       double scale) {
    auto [sender, receiver] = make_channel<ModelBuildMessage>();
    ModelLoadJob job{std::move(sender), up, front, source.shared_mesh, scale, false};
    app.model_build_threads.start([job] { closed_model_check_thread(job); });
    app.model_build_job = ModelBuildJob{std::move(receiver), std::nullopt, {}, true};
}

}  // namespace

std::expected<AxisChoice, std::string> parse_model_axes(std::string_view up, std::string_view front) {
    const auto u = parse_axis(up);
    const auto f = parse_axis(front);
    if (!u) return std::unexpected(std::string(message(u.error())));
    if (!f) return std::unexpected(std::string(message(f.error())));
    return AxisChoice{*u, *f};
}

void forget_wheels(AppState& app) {
    app.wheel_list.reset();
    app.wheel_message.reset();
    app.wheels_found = false;
    // A search still running for the model that goes ends on the reaper's thread.
    if (app.wheel_search) hand_to_reaper(std::move(app.wheel_search->worker));
    app.wheel_search.reset();
    app.wheel_search_running = false;
    app.wheel_search_request = false;
}

double parse_model_unit(std::string_view text) {
    double value = 0.0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end) return 0.001;
    return value;
}

std::string model_name(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    return name.empty() ? std::string("model") : utf8_lossy(name);
}

void import_model_file(AppState& app, const std::filesystem::path& path, bool ask) {
    // A model file is not a Blender model: the next one from the add-on works its domain out anew.
    forget_blender_domain(app, false);
    forget_placement(app);
    auto mesh = read_stl_file(path);
    if (!mesh) {
        report_unreadable_model(app, path, message(mesh.error()));
        return;
    }
    // Grid settings given on the command line outlive the import of its model.
    app.auto_cell_pending = !app.cell_override;
    app.cell_override = false;
    SceneSource source;
    source.path = path.string();
    source.mesh = std::make_shared<TriangleMesh>(std::move(*mesh));
    if (!ask) {
        start_scene_build(app, std::move(source));
        return;
    }
    app.pending_import = PendingImport{std::move(source), std::string(app.settings.unit.value()),
                                       std::string(app.settings.up.value()), std::string(app.settings.front.value()),
                                       std::nullopt};
}

void start_scene_build(AppState& app, SceneSource source, bool live) {
    const double scale = metre_scale(app, source);
    const std::string up(app.settings.up.value());
    const std::string front(app.settings.front.value());
    // A job of an earlier build never installs its window model.
    app.model_build_job.reset();

    const bool keeps_run = live && app.scene_source && source.shared_mesh;
    ModelSummary summary;
    if (keeps_run) {
        start_live_model_load(app, source, up, front, scale);
        record_applied_settings(app, source);
        if (app.model_summary) {
            summary.symmetry_tested = app.model_summary->symmetry_tested;
            summary.asymmetry = app.model_summary->asymmetry;
            summary.warning = app.model_summary->warning;
            summary.extents = app.model_summary->extents;
        }
    } else if (source.shared_mesh) {
        start_model_check(app, source, up, front, scale);
    } else {
        const MeshCheckResult check = prepare_model(*source.mesh, scale, up, front);
        summary.symmetry_tested = check.asymmetry.has_value();
        summary.asymmetry = check.asymmetry.value_or(0.0);
        summary.warning = check.note;
    }

    // The model no longer is the project's: opening a project sets these again after the build.
    app.project_folder.reset();
    app.history_from_project = false;
    app.saved_result_text.reset();
    if (app.status_message == "New, empty scene.") app.status_message.clear();
    if (!keeps_run) stop_run(app);

    summary.name = model_name(source.path);
    summary.triangle_count = source.mesh->triangles.size();
    app.model_summary = std::move(summary);

    app.scene_source = std::move(source);
    app.saved_fingerprint.reset();
    if (!keeps_run) app.fit_camera_requested = true;
    // Wheels found on the old model do not belong to the new one; an animation keeps its model's.
    if (!app.model_update_from_animation && !app.animation) forget_wheels(app);
    finish_model_load(app);
}

void finish_model_load(AppState& app) {
    if (!app.model_view || !app.model_view->device || !app.scene_source) return;
    SceneSource& source = *app.scene_source;
    if (settings_applied(app, source)) return;

    const double scale = metre_scale(app, source);
    const auto axes = parse_model_axes(app.settings.up.value(), app.settings.front.value());
    auto placed = axes ? place_model_mesh(*source.mesh, scale, *axes)
                       : std::expected<PlacedModel, std::string>(std::unexpected(axes.error()));
    record_applied_settings(app, source);
    if (!placed) {
        // The same error is not rebuilt every frame: the applied texts hold until a setting changes.
        set_scene_status(app, fmt::format("Model layout: {}", placed.error()));
        return;
    }
    const auto extents = upload_view_model(*app.model_view, app.camera, std::move(*placed), true);
    if (app.model_summary) app.model_summary->extents = extents;
    set_scene_status(app, std::string(kModelLoaded));
}

namespace {

// `--rec` into a named folder checks the project copy with a project saved there first; the
// temporary folders ("temp", "Temp-armed", …) get none.
std::optional<std::filesystem::path> rec_check_folder(const AppState& app) {
    if (!app.rec_at) return std::nullopt;
    const std::string& folder = app.rec_at->first;
    std::string lower = folder;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.starts_with("temp")) return std::nullopt;
    return std::filesystem::path(folder);
}

}  // namespace

void import_startup_model(AppState& app) {
    if (!app.stl_path) return;
    const std::string path = *std::exchange(app.stl_path, std::nullopt);
    import_model_file(app, path, false);
    if (!app.scene_source && ends_by_itself(app)) {
        fail_startup_open(app, fmt::format("{} ({})", app.scene_status, path));
        return;
    }
    // A run that already ends with the error of its project starts nothing more.
    if (app.exit_error) return;
    // A named folder gets the project of the model recorded there only when there is a model:
    // a window left with the notice has nothing to save.
    if (app.scene_source) request_rec_check_save(app);
    if (app.start_batches) app.run_wanted = true;
}

void request_rec_check_save(AppState& app) { app.rec_check_save = rec_check_folder(app); }

std::expected<std::vector<float>, std::string> transform_model_triangles(const TriangleMesh& mesh, double scale,
                                                                         AxisChoice axes) {
    const auto placement = place_model(mesh.min, mesh.max, scale, axes.up, axes.front);
    if (!placement) return std::unexpected(std::string(message(placement.error())));
    std::array<double, 3> centre{};
    for (int a = 0; a < 3; ++a) centre[a] = (double{mesh.min[a]} + double{mesh.max[a]}) * 0.5;
    const float f32_scale = static_cast<float>(scale);

    std::vector<float> out;
    out.reserve(mesh.triangles.size() * 18);
    for (const Triangle& t : mesh.triangles) {
        std::array<std::array<float, 3>, 3> p{};
        for (int k = 0; k < 3; ++k) {
            for (int r = 0; r < 3; ++r) {
                double sum = 0.0;
                for (int a = 0; a < 3; ++a) sum += placement->axes[r][a] * (double{t.v[k][a]} - centre[a]);
                p[k][r] = static_cast<float>(sum) * f32_scale;
            }
        }
        const std::array<float, 3> e1{p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
        const std::array<float, 3> e2{p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
        std::array<float, 3> n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                               e1[0] * e2[1] - e1[1] * e2[0]};
        const float length = std::max(std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]), 1e-12f);
        for (float& c : n) c /= length;
        for (const auto& position : p) {
            out.insert(out.end(), position.begin(), position.end());
            out.insert(out.end(), n.begin(), n.end());
        }
    }
    return out;
}

std::expected<PlacedModel, std::string> place_model_mesh(const TriangleMesh& mesh, double scale, AxisChoice axes) {
    const auto placement = place_model(mesh.min, mesh.max, scale, axes.up, axes.front);
    if (!placement) return std::unexpected(std::string(message(placement.error())));
    auto vertices = transform_model_triangles(mesh, scale, axes);
    if (!vertices) return std::unexpected(vertices.error());
    PlacedModel placed;
    placed.vertices = std::move(*vertices);
    placed.extents = placement->extents;
    placed.vertex_count = static_cast<std::uint32_t>(3 * mesh.triangles.size());
    const double largest = std::max({placed.extents[0], placed.extents[1], placed.extents[2], 0.0});
    placed.size = std::max(static_cast<float>(largest), 1e-6f);
    return placed;
}

std::array<double, 3> upload_view_model(ModelView& view, Camera& camera, PlacedModel placed, bool reset_camera) {
    const std::uint64_t bytes = placed.vertices.size() * sizeof(float);
    gpu::Buffer buffer = view.device.create_buffer(
        {"UI model vertices", std::max<std::uint64_t>(bytes, 4),
         gpu::BufferUsage::COPY_DST | gpu::BufferUsage::VERTEX | gpu::BufferUsage::STORAGE});
    if (bytes > 0) view.queue.write_buffer(buffer, 0, std::span<const float>(placed.vertices));
    view.model_vertices = std::move(buffer);
    view.model_vertex_count = placed.vertex_count;
    if (reset_camera) {
        camera.yaw = kStartYaw;
        camera.pitch = kStartPitch;
        camera.distance = kStartDistance * placed.size;
        camera.target = {0.0f, 0.0f, 0.0f};
        camera.size = placed.size;
    }
    return placed.extents;
}

void forget_placement(AppState& app) {
    Settings& s = app.settings;
    s.shift_x = s.shift_y = s.shift_z = 0.0;
    s.anchor_x = s.anchor_y = s.anchor_z = 0.0;
    s.anchor_clearance = 0.0;
    app.placement_key.reset();
}

std::string placement_text(const Settings& s) {
    return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", s.solver_mode.value(), s.cell_levels.value(),
                       s.unit.value(), s.up.value(), s.cell_min, s.length, s.front.value(), s.floor.value(),
                       s.sym.value(), s.domain_preset.value(), s.dom_front, s.dom_back, s.dom_side, s.dom_top,
                       s.ref_margin, s.ref_len);
}

void remember_placement(AppState& app) {
    app.placement_key = placement_text(app.settings);
    app.placement_clearance = app.settings.clearance;
}

void check_placement(AppState& app) {
    if (!app.placement_key) return;
    const Settings& s = app.settings;
    const bool same = placement_text(s) == *app.placement_key;
    // On the ground the clearance is part of the placement; in free flight it is not.
    const bool clearance_moved = s.floor.value() != "0" && std::fabs(s.clearance - app.placement_clearance) > 1e-9;
    if (!same || clearance_moved) forget_placement(app);
}

}  // namespace kestrum
