/*
 * Opens a saved project in two stages. The first locates the file, reads it and parses its model
 * without touching the application state, so a failure there leaves the current scene as it was.
 * The second moves the result into the state, starts the scene build and restores the saved
 * history, camera, panels and chart; it reports no error. The command-line and recording entry
 * points both go through the same pair and differ in what they do afterwards.
 */
#include "app/project/open_project.hpp"

#include <cmath>
#include <cstdio>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "app/project/model_import.hpp"
#include "app/project/recent_projects.hpp"
#include "app/project/unsaved_work.hpp"
#include "app/record/open_recording.hpp"
#include "geometry/mesh/mesh_file.hpp"
#include "platform/regular_file.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProjectFileName = "project.wtproj";

// A project file carries its model as Base64 (4/3 of the model's bytes) besides the rest.
constexpr std::uint64_t kProjectFileLimitBytes = kStlFileLimitBytes / 3 * 4 + (std::uint64_t{64} << 20);
constexpr std::size_t kProjectStartBytes = 4096;

// `folder` is empty for a project held in a single file; that later decides `single_file` and the
// hint about saving into a folder.
struct ProjectLocation {
    fs::path file;
    std::optional<fs::path> folder;
};

std::expected<ProjectLocation, std::string> locate_project(const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a directory is not taken as a project
    // folder. With `ec` a missing path does not throw here; it falls through and the later read
    // reports it.
    if (fs::symlink_status(path, ec).type() == fs::file_type::directory) {
        const fs::path file = path / kProjectFileName;
        if (!fs::is_regular_file(file, ec))
            return std::unexpected(
                "This folder has no project.wtproj. Select the project subfolder, not its parent folder.");
        return ProjectLocation{file, path};
    }
    if (path.filename() == kProjectFileName) {
        std::optional<fs::path> folder;
        if (path.has_parent_path()) folder = path.parent_path();
        return ProjectLocation{path, folder};
    }
    return ProjectLocation{path, std::nullopt};
}


// A missing key, a value of another type and a non-finite number all give an empty result, so
// callers keep their own fallback.
std::optional<double> finite_at(const JsonValue& object, std::string_view key) {
    const JsonValue* value = json_object_get(object, key);
    const double* n = value ? value->as_number() : nullptr;
    if (n == nullptr || !std::isfinite(*n)) return std::nullopt;
    return *n;
}

// Returns a pointer so that a stored false can be told from a missing key or another type, both of
// which give null.
const bool* bool_at(const JsonValue& object, std::string_view key) {
    const JsonValue* value = json_object_get(object, key);
    return value ? value->as_bool() : nullptr;
}

bool has_entries(const JsonValue* value) {
    return value != nullptr && value->as_object() != nullptr && !value->as_object()->empty();
}

// A saved camera, when every one of its seven values is there and finite.
std::optional<Camera> saved_camera(const JsonValue& camera) {
    const auto yaw = finite_at(camera, "yaw");
    const auto pitch = finite_at(camera, "pitch");
    const auto distance = finite_at(camera, "distance");
    const auto size = finite_at(camera, "size");
    const auto target = json_vec3(camera, "target");
    if (!yaw || !pitch || !distance || !size || !target) return std::nullopt;
    // The target is tested on its own because, unlike the four single numbers, it does not come
    // through finite_at.
    if (!std::isfinite((*target)[0]) || !std::isfinite((*target)[1]) || !std::isfinite((*target)[2]))
        return std::nullopt;
    const auto f = [](double v) { return static_cast<float>(v); };
    return Camera{f(*yaw), f(*pitch), f(*distance), {f((*target)[0]), f((*target)[1]), f((*target)[2])}, f(*size)};
}

void apply_panels(AppState& app, const JsonValue& ui) {
    // Each row ties a JSON key to the flag it sets; a key the project lacks leaves its flag as it
    // is.
    const std::pair<const char*, bool AppState::*> flags[] = {{"showPanels", &AppState::show_panels},
                                                             {"leftOpen", &AppState::left_open},
                                                             {"rightOpen", &AppState::right_open},
                                                             {"wheelsOpen", &AppState::wheels_open},
                                                             {"section", &AppState::section}};
    for (const auto& [key, flag] : flags) {
        if (const bool* v = bool_at(ui, key)) app.*flag = *v;
    }
}

void apply_chart(AppState& app, const JsonValue* chart) {
    // An empty chart object clears only the chart's end; span, averaging and curve choices stay as
    // they were.
    if (!has_entries(chart)) {
        app.chart_end.reset();
        return;
    }
    if (auto span = finite_at(*chart, "span")) app.chart_span = *span;
    // Assigned even when absent, unlike the span: a chart saved without an end must not keep the
    // end of the scene before.
    app.chart_end = finite_at(*chart, "end");
    if (const bool* v = bool_at(*chart, "average")) app.chart_average = *v;
    const JsonValue* show = json_object_get(*chart, "show");
    const JsonArray* curves = show ? show->as_array() : nullptr;
    // The curves go by position, drag first and lift second: [true, false] shows cd and hides cl,
    // while [false] hides cd and leaves cl alone.
    if (curves && !curves->empty()) {
        if (const bool* cd = (*curves)[0].as_bool()) app.chart_show_cd = *cd;
        if (curves->size() > 1)
            if (const bool* cl = (*curves)[1].as_bool()) app.chart_show_cl = *cl;
    }
}

void apply_native_view(AppState& app, const JsonValue& native) {
    if (const JsonValue* camera = json_object_get(native, "camera")) {
        // A pending fit is withdrawn only when the saved camera is complete; a partial one leaves
        // both the fit request and the camera to restore untouched.
        if (auto restored = saved_camera(*camera)) {
            app.restore_camera = *restored;
            app.fit_camera_requested = false;
        }
    }
    if (const JsonValue* ui = json_object_get(native, "ui"); ui && ui->as_object()) apply_panels(app, *ui);
    if (const JsonValue* chart = json_object_get(native, "chart")) apply_chart(app, chart);
}

void report_open_failure(AppState& app, const fs::path& path, const std::string& error) {
    app.status_message = fmt::format("Open failed: {}", error);
    app.notice = Notice{"Could not open the project", fmt::format("{}\n\n{}", path.string(), error)};
}

}  // namespace


// Takes no AppState, so each early return is free of side effects on the scene. The checks run
// from cheap to costly: location, first bytes and size, full read, project contents, then the
// mesh.
std::expected<ProjectToOpen, std::string> read_project_to_open(const fs::path& path, const fs::path& unpack_base) {
    auto location = locate_project(path);
    if (!location) return std::unexpected(location.error());
    // Judged on its first bytes first, so that a large file that is no project is never read whole.
    auto start = platform::read_regular_file_start(location->file, kProjectStartBytes);
    if (!start) return std::unexpected(platform::message(start.error()));
    // The size comes with the first bytes, so an oversized file gets the same message as a failed
    // full read without being loaded.
    if (start->size > kProjectFileLimitBytes)
        return std::unexpected(platform::message(platform::FileReadFailure{platform::FileReadError::TooLarge}));
    if (auto wrong = project_start_error(start->bytes)) return std::unexpected(*wrong);
    // The limit is passed again because the file can grow between the two reads.
    auto bytes = platform::read_regular_file(location->file, kProjectFileLimitBytes);
    if (!bytes) return std::unexpected(platform::message(bytes.error()));
    auto project = read_project_bytes(*bytes, location->folder, path, unpack_base);
    bytes->clear();
    if (!project) return std::unexpected(project.error());
    auto mesh = read_stl(std::span<const std::uint8_t>(*project->model_bytes));
    if (!mesh) return std::unexpected(std::string(message(mesh.error())));
    return ProjectToOpen{std::move(*project), std::move(*mesh), !location->folder.has_value()};
}

// Settings go in first because start_scene_build works on `app`; the saved results go in after it,
// so nothing that call resets can wipe them. `opened` is consumed: its mesh, model bytes, wheels
// and history are moved out.
void apply_opened_project(AppState& app, ProjectToOpen opened, const fs::path& path, bool remember) {
    LoadedProject& project = opened.project;
    app.settings = project.settings;
    // The Blender link keeps no domain of its own yet; once it does, opening forgets it here.
    app.auto_cell_choice.reset();
    app.auto_cell_pending = false;
    app.pending_import.reset();

    SceneSource source;
    source.path = project.model_path.string();
    source.mesh = std::make_shared<TriangleMesh>(std::move(opened.mesh));
    source.file_bytes = std::move(project.model_bytes);
    source.scale = project.model_scale;
    // `live` stays false, so a running simulation stops instead of taking over the opened model.
    start_scene_build(app, std::move(source));

    app.wheel_list = std::move(project.wheel_candidates);
    app.project_folder = project.project_folder;
    app.project_name = project.project_name;
    app.saved_result_text = std::move(project.saved_result);
    app.force_history = std::move(project.force_history);
    app.force_records_dropped = 0;
    // True only when the project brought force samples; a project saved without any starts with a
    // plain empty history.
    app.history_from_project = !app.force_history.empty();
    app.chart_average_start = project.averaging_from;
    if (project.native && has_entries(&*project.native)) apply_native_view(app, *project.native);

    // Runs once the settings, wheels, history and view are in place, so that it sees the state as
    // opened.
    record_saved_marks(app);
    // A run started after the open is shown live, not a Freeze loop of the scene before.
    app.freeze_action = FreezeAction::Resume;

    // A folder project is listed by its project file, so opening the folder or the file inside it
    // yields the same kind of entry.
    const fs::path recent = project.project_folder ? *project.project_folder / kProjectFileName : path;
    // Without `remember` the list is only loaded again and the opened project is not added to it.
    app.recent_projects = remember ? add_recent_project(app.folder_writes, recent) : load_recent_projects();
    app.status_message = fmt::format("Opened project \"{}\"{}.", project.project_name,
                                     opened.single_file ? " (older .wtproj file; Save creates a project folder)" : "");
}

bool open_project(AppState& app, const fs::path& path, bool remember) {
    auto opened = read_project_to_open(path, older_projects_folder());
    if (!opened) {
        report_open_failure(app, path, opened.error());
        return false;
    }
    apply_opened_project(app, std::move(*opened), path, remember);
    return true;
}

// No project path counts as success. The project is opened without entering the recent list, and a
// failure returns the status text with the path as given.
std::expected<void, std::string> open_command_line_project(AppState& app) {
    if (!app.project_path) return {};
    const bool opened = open_project(app, fs::path(*app.project_path), false);
    fmt::print("Check project: {}\n", app.status_message);
    std::fflush(stdout);
    if (!opened) return std::unexpected(fmt::format("{} ({})", app.status_message, *app.project_path));
    // A run is asked for only if the start option is set and there is a model source to run.
    if (app.start_batches && app.scene_source) app.run_wanted = true;
    return {};
}

void open_project_with_recording(AppState& app, const fs::path& path) {
    // After a failed open the scene before is still there: its recordings are not reopened.
    if (!open_project(app, path, true)) return;
    // The project folder is tested last and is needed for the path below; a single-file project
    // has none and so opens no recording.
    if (!app.model_summary || !app.settings.freeze_save || !app.project_folder) return;
    // The result is dropped: the project is already open and stays so, whether or not its latest
    // recording can be shown.
    if (auto latest = latest_recording_in_folder(*app.project_folder / "recordings")) (void)open_recording(app, *latest);
}

}  // namespace kestrum
