#include "app/shell/unsaved_work_checks.hpp"

#include <cstdio>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app/project/json.hpp"
#include "app/project/project_save.hpp"
#include "app/project/unsaved_work.hpp"
#include "app/shell/automation_outputs.hpp"
#include "core/console_output.hpp"

namespace kestrum {
namespace {

// The frames of the checks' later lines.
constexpr std::uint32_t kCheckNewAnswerFrame = 5;
constexpr std::uint32_t kCheckNewAfterFrame = 30;
constexpr std::uint32_t kCheckExitPromptFrame = 5;
constexpr std::uint32_t kCheckExitAnswerFrame = 6;

// The batches `--start` asked for are done (or none were asked for).
bool start_reached(const AppState& s) { return !s.start_batches || batches_taken(s) >= *s.start_batches; }

void advance(std::uint32_t& counter) {
    if (counter < std::numeric_limits<std::uint32_t>::max()) ++counter;
}

std::uint64_t latest_steps(const AppState& s) { return s.run_info ? s.run_info->steps : 0; }

// The project name --save-at saves under: the folder's last part, or "project" when the
// path ends in a separator.
std::string save_at_name(const std::filesystem::path& folder) {
    const std::string last = folder.filename().string();
    return last.empty() ? std::string("project") : last;
}

void save_at(AppState& s) {
    if (!s.save_at || batches_taken(s) < s.save_at->first) return;
    const auto request = *std::exchange(s.save_at, std::nullopt);
    const std::filesystem::path folder = request.second;
    // A save that waits for another program's save of the folder comes back each frame; its
    // lines are those of the first try and of the outcome.
    const FolderWait* waiting = project_save_wait(s.folder_writes, ProjectSaver::SaveAt);
    const bool tried_before = waiting && waiting->folder == folder;
    if (!tried_before) print_line(fmt::format("Check save: unsaved before = {}", has_unsaved_work(s).any()));
    // A save that wrote nothing is a failed output: the exit code says so, and standard
    // error, where failures are looked for, names it and its job.
    const bool saved = save_project(s, folder, save_at_name(folder), ProjectSaver::SaveAt);
    if (project_save_wait(s.folder_writes, ProjectSaver::SaveAt)) {
        s.save_at = request;
        return;
    }
    print_line(fmt::format("Check save: {} · unsaved after = {}", s.status_message, has_unsaved_work(s).any()));
    if (!saved) report_failed_output(s, fmt::format("{} ({})", s.status_message, folder.string()));
}

void check_new(AppState& s) {
    if (!s.check_new) return;
    std::uint32_t& frame = *s.check_new;
    if (frame == 0) {
        if (!s.model_summary || !start_reached(s)) return;
        print_line(fmt::format("Check new: before: model true, unsaved {}, batches {}, steps {}, project {}",
                               reasons_text(has_unsaved_work(s)), batches_taken(s), latest_steps(s),
                               optional_debug_text(s.project_name)));
        s.new_request = true;
    } else if (frame == kCheckNewAnswerFrame && s.pending_action) {
        print_line(s.check_new_save ? "Check new: asked (unsaved work) -> Save"
                                    : "Check new: asked (unsaved work) -> Don't save");
        s.unsaved_answer = s.check_new_save ? UnsavedAnswer::Save : UnsavedAnswer::DontSave;
    } else if (frame == kCheckNewAfterFrame) {
        const bool vertices = s.window && s.model_view && s.model_view->model_vertex_count > 0;
        const std::string notice = s.notice ? s.notice->message : std::string();
        print_line(fmt::format(
            "Check new: after: message \"{}\", model {}, source {}, simulation {}, plan {}, vertices {}, project {}, "
            "status \"{}\"",
            s.status_message, s.model_summary.has_value(), s.scene_source && s.scene_source->mesh, s.solver != nullptr,
            s.setup_summary.has_value(), vertices, optional_debug_text(s.project_name), notice));
    }
    advance(frame);
}

void check_exit(AppState& s) {
    if (!s.check_exit || !start_reached(s)) return;
    std::uint32_t& frame = *s.check_exit;
    if (frame == 0) {
        print_line(fmt::format("Check exit: unsaved = {}", has_unsaved_work(s).any()));
        s.close_request = true;
    } else if (frame == kCheckExitPromptFrame) {
        const std::optional<std::string> prompt =
            s.pending_action ? std::optional<std::string>("Save question") : std::nullopt;
        print_line(fmt::format("Check exit: still open, prompt {}", optional_debug_text(prompt)));
    } else if (frame == kCheckExitAnswerFrame && s.pending_action) {
        print_line("Check exit: answer Don't save");
        s.unsaved_answer = UnsavedAnswer::DontSave;
    }
    advance(frame);
}

void ask_close(AppState& s) {
    if (!s.ask_close || !start_reached(s)) return;
    std::uint32_t& frame = *s.ask_close;
    if (frame == 0) {
        const bool unsaved = has_unsaved_work(s).any();
        print_line(fmt::format("Check ask-close: unsaved = {}", unsaved));
        if (unsaved) s.pending_action = std::make_shared<PendingAction>(PendingAction{PendingActionKind::CloseWindow, {}});
    }
    advance(frame);
}

}  // namespace

std::string optional_debug_text(const std::optional<std::string>& text) {
    if (!text) return "none";
    std::string out = "present(";
    write_json_string(*text, out);
    return out + ")";
}

std::string reasons_text(const UnsavedReasons& r) {
    return fmt::format("({}, {}, {})", r.results, r.freeze, r.settings);
}

void run_unsaved_work_checks(AppState& state) {
    save_at(state);
    check_new(state);
    check_exit(state);
    ask_close(state);
}

bool check_lines_pending(const AppState& s) {
    // New asks at its frame 0 once a model is there and prints its last line at frame 30.
    if (s.check_new) {
        const std::uint32_t frame = *s.check_new;
        const bool begins_now = frame == 0 && s.model_summary && start_reached(s);
        if (begins_now || (frame > 0 && frame < kCheckNewAfterFrame)) return true;
    }
    // Close without unsaved work closes the window in frame 0, and the job ends with it; with
    // unsaved work the prompt line and the answer follow at frames 5 and 6. A run that takes a
    // screenshot closes without asking. Ask-close prints its one line in frame 0, before the
    // outputs of the same frame.
    if (s.check_exit) {
        const std::uint32_t frame = *s.check_exit;
        const bool asks_now = frame == 0 && start_reached(s) && !s.screenshot_path && has_unsaved_work(s).any();
        if (asks_now || (frame > 0 && frame < kCheckExitAnswerFrame)) return true;
    }
    return false;
}

bool open_check_runs_finished(const AppState& s) {
    if (!s.check_new && !s.ask_close) return false;
    const bool new_done = !s.check_new || *s.check_new > kCheckNewAfterFrame;
    const bool ask_done = !s.ask_close || *s.ask_close > 0;
    const bool exit_done = !s.check_exit || *s.check_exit > kCheckExitAnswerFrame;
    return new_done && ask_done && exit_done;
}

}  // namespace kestrum
