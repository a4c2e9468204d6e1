#include "app/project/project_save.hpp"

#include <locale.h>
#include <wctype.h>

#include <utility>

#include <fmt/format.h>

#include "app/project/folder_lock.hpp"
#include "app/project/json.hpp"
#include "app/project/project_folder.hpp"
#include "app/project/recent_projects.hpp"
#include "app/project/unsaved_work.hpp"
#include "app/record/freeze_loop_saving.hpp"
#include "app/sim/solver_handle.hpp"
#include "core/utf8.hpp"

namespace kestrum {
namespace {

// Letters and digits by the Unicode classes of the C library's UTF-8 locale; without that
// locale only the ASCII ones count.
bool letter_or_digit(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return utf8 && ::iswalnum_l(static_cast<wint_t>(c), utf8);
}

// The folder's lock for a save from the window, tried without waiting: while another program
// saves into the folder, the save comes back in the next frame, the window drawing meanwhile,
// until platform::kFolderLockWait has passed since its first try; then it fails. `waiting`
// tells the caller that the error only means "not yet".
std::expected<platform::FolderLock, std::string> try_save_lock(AppState& app, ProjectSaver saver,
                                                               const std::filesystem::path& folder, bool& waiting) {
    auto taken = try_project_save_lock(app.folder_writes, saver, folder);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return std::move(**taken);
    waiting = true;
    return std::unexpected(std::string());
}

}  // namespace

std::string project_name_from_model_path(const std::filesystem::path& path) {
    const std::string stem = utf8_lossy(path.stem().string());
    std::string kept;
    for (std::string_view rest = stem; !rest.empty();) {
        const auto [c, length] = first_code_point(rest);
        if (letter_or_digit(c) || c == ' ' || c == '-' || c == '_') kept += rest.substr(0, length);
        rest.remove_prefix(length);
    }
    // Only blanks can remain as white space at the ends.
    const std::size_t first = kept.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return kept.substr(first, kept.find_last_not_of(' ') - first + 1);
}

void start_project_save(AppState& app, bool save_as, ProjectSaver saver) {
    if (!save_as && app.project_folder && app.project_name) {
        save_project(app, *app.project_folder, *app.project_name, saver);
        return;
    }
    // The name window takes the place of a save that waited.
    forget_project_save(app.folder_writes, saver);
    if (!app.scene_source) return;
    app.project_name_prompt = app.project_name ? *app.project_name : project_name_from_model_path(app.scene_source->path);
}

ProjectResults project_results(const AppState& app) {
    ProjectResults results;
    if (!app.run_info) return results;
    const RunStats& run = *app.run_info;
    results.kind = run.averaging ? ResultsKind::WithAverage : ResultsKind::WithoutAverage;
    results.cd = run.avg_cd;
    results.cl = run.avg_cl;
    results.fx = run.avg_drag_n;
    results.fy = run.avg_lift_n;
    results.over_convective = run.avg_duration_du;
    results.force_history = app.force_history;
    results.steps = run.steps;
    results.stable = run.convergence == ConvergenceState::Converged;
    if (app.solver && app.solver->views) {
        const ModelViews& views = app.solver->views->views;
        if (views.cells_per_reference_length > 0.0)
            results.convective_per_step = views.lattice_inflow_velocity / views.cells_per_reference_length;
    }
    return results;
}

bool save_project(AppState& app, const std::filesystem::path& folder, const std::string& name, ProjectSaver saver) {
    if (!app.scene_source) {
        forget_project_save(app.folder_writes, saver);
        return false;
    }
    ProjectFolderWrite input;
    input.folder = folder;
    input.project_name = name;
    // A model from a file is copied from its file again, one from a project from the bytes it
    // opened with; a model from the link has no file behind its path and is written from the
    // triangles the run shares.
    take_scene_model(input, *app.scene_source);
    input.results = project_results(app);
    input.wheels = app.wheel_list;
    input.view_state = view_state_json(app);
    bool waiting = false;
    input.lock = [&app, &waiting, saver](const std::filesystem::path& f) {
        return try_save_lock(app, saver, f, waiting);
    };
    const auto written = write_project_files(app.settings, std::move(input));
    // A writer that failed before it came to the lock ends the wait as well.
    if (!waiting) forget_project_save(app.folder_writes, saver);
    if (waiting) {
        app.status_message =
            fmt::format("Saving project \"{}\": another program is saving into {}, waiting…", name, folder.string());
        if (app.window) app.window->request_redraw();
        return false;
    }
    if (!written) {
        app.status_message = fmt::format("Save failed: {}", written.error());
        return false;
    }
    const std::string freeze_notice = save_project_freeze_copy(app, folder, name);
    record_saved_marks(app);
    app.project_preview_request = folder.string();
    app.project_folder = folder;
    app.project_name = name;
    app.recent_projects = add_recent_project(app.folder_writes, folder / "project.wtproj");
    app.status_message = fmt::format("Saved project \"{}\" in {}{}.", name, folder.string(), freeze_notice);
    return true;
}

}  // namespace kestrum
