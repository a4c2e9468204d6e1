#include "app/shell/batch_jobs.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/project/model_import.hpp"
#include "app/project/new_scene.hpp"
#include "app/project/open_project.hpp"
#include "app/record/open_recording.hpp"
#include "app/shell/command_line.hpp"
#include "core/shared_state.hpp"
#include "core/fallible_allocation.hpp"
#include "core/utf8.hpp"
#include "platform/environment.hpp"
#include "platform/regular_file.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kEnvPrefix = "ENV:";

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims Unicode white space at both ends of well-formed UTF-8.
std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        const auto [c, length] = first_code_point(text);
        if (!is_white_space(c)) break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (!is_white_space(first_code_point(text.substr(start)).first)) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

std::optional<std::string_view> next_line(QueueLines& lines) {
    if (lines.at >= lines.text.size()) return std::nullopt;
    const std::string_view rest = lines.text.substr(lines.at);
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    lines.at = lf == std::string_view::npos ? lines.text.size() : lines.at + lf + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

std::vector<std::string> split_at_tabs(std::string_view line) {
    std::vector<std::string> words;
    while (true) {
        const std::size_t tab = line.find('\t');
        words.emplace_back(line.substr(0, tab));
        if (tab == std::string_view::npos) return words;
        line.remove_prefix(tab + 1);
    }
}

// Far above any list of jobs a person or a script writes.
constexpr std::uint64_t kJobFileLimitBytes = 16u << 20;

// The system's text of a failed open or read, else the reader's own reason.
std::string read_failure_text(const platform::FileReadFailure& failure) {
    if (failure.os_error != 0) return std::strerror(failure.os_error);
    return std::string(platform::message(failure.error));
}

// The whole job file as UTF-8 text. Only a regular file is read, so a FIFO, a device or a
// folder fails at once; every error names the file.
std::expected<std::string, std::string> read_job_file(std::string_view file) {
    const std::filesystem::path path{std::string(file)};
    FallibleAllocationScope fallible;
    auto bytes = platform::read_regular_file(path, kJobFileLimitBytes);
    if (!bytes) return std::unexpected(fmt::format("{} (--queue file {})", read_failure_text(bytes.error()), file));
    std::string text(bytes->begin(), bytes->end());
    if (!is_valid_utf8(text))
        return std::unexpected(fmt::format("stream did not contain valid UTF-8 (--queue file {})", file));
    return text;
}

// The variables of the previous job go; one that existed before it is not restored.
void remove_job_variables(AppState& state) {
    for (const std::string& name : state.job_env_names) (void)platform::remove_env(name);
    state.job_env_names.clear();
}

std::expected<void, std::string> set_job_variable(AppState& state, std::string_view assignment) {
    const std::size_t eq = assignment.find('=');
    if (eq == std::string_view::npos) return std::unexpected("ENV: needs K=V");
    const std::string name(assignment.substr(0, eq));
    if (auto set = platform::set_env(name, assignment.substr(eq + 1)); !set)
        return std::unexpected(fmt::format("{} ({}{})", set.error(), kEnvPrefix, assignment));
    state.job_env_names.push_back(name);
    return {};
}

// Each job starts from its own command line: the scene and every request of the job before
// go back to their start values. What the process's command line set for all jobs stays:
// the hidden window, full screen, error reports, frame statistics and the windows `--open`
// opened.
void reset_for_next_job(AppState& state) {
    new_empty_scene(state);
    expire_static_geometry(0);
    state.stl_path.reset();
    state.project_path.reset();
    state.recording_path.reset();
    state.screenshot_path.reset();
    state.csv_path.reset();
    state.start_batches.reset();
    state.switch_modes.clear();
    state.switch_given = false;
    state.wind_at.reset();
    state.freeze_at.reset();
    state.freeze_phase = 0;
    state.rec_at.reset();
    state.rec_check_save.reset();
    state.rec_phase = 0;
    state.save_at.reset();
    // Their saves are not tried again: a later job's begin their waits anew.
    forget_project_save(state.folder_writes, ProjectSaver::RecCheck);
    forget_project_save(state.folder_writes, ProjectSaver::SaveAt);
    state.anim_at.reset();
    state.check_exit.reset();
    state.check_new.reset();
    state.check_new_save = false;
    state.ask_close.reset();
    state.cell_override = false;
    state.job_frames = 0;
    state.scene_status.clear();
    state.status_message.clear();
}

// The job's model, when it names one, is imported now; the import's error, naming the file,
// when the job cannot go on.
std::expected<void, std::string> import_job_model(AppState& state) {
    const std::optional<std::string> path = std::exchange(state.stl_path, std::nullopt);
    if (!path) return {};
    import_model_file(state, *path, false);
    if (!state.scene_source) return std::unexpected(fmt::format("{} ({})", state.scene_status, *path));
    request_rec_check_save(state);
    if (state.start_batches) state.run_wanted = true;
    return {};
}

// What the job names opens in the order of the start-up: its project, its recording, then
// its model. The first error, naming the file, when the job cannot go on.
std::expected<void, std::string> open_job_files(AppState& state) {
    if (auto project = open_command_line_project(state); !project) return project;
    if (state.recording_path) {
        if (auto recording = open_recording(state, std::filesystem::path(*state.recording_path)); !recording)
            return std::unexpected(fmt::format("{} ({})", state.status_message, *state.recording_path));
    }
    return import_job_model(state);
}

// In the queue after the jobs of a nested job file: no job, a level up. A file never gives a
// job without words.
const std::vector<std::string> kEndOfNestedFile{};

// Passes the marks of ended nested files at the front of the queue.
void leave_ended_files(AppState& state) {
    while (!state.job_queue.empty() && state.job_queue.front() == kEndOfNestedFile) {
        state.job_queue.pop_front();
        if (state.queue_nesting > 0) --state.queue_nesting;
    }
}

}  // namespace

void report_failed_job(AppState& state, std::string_view error) {
    fmt::print(stderr, "Queue job {} failed: {}\n", state.job_number, error);
    std::fflush(stderr);
    state.job_failed = true;
}

std::optional<std::vector<std::string>> queue_job_lines(QueueLines& lines) {
    while (const auto line = next_line(lines)) {
        const std::string_view trimmed = trim_white_space(*line);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        return split_at_tabs(trimmed);
    }
    return std::nullopt;
}

std::expected<void, std::string> run_queue_file(AppState& state, std::string_view file) {
    // The nesting of the job that names the file: 0 on the process's command line.
    const std::uint32_t outer = state.queue_nesting;
    if (outer >= kQueueNestingLimit)
        return std::unexpected(fmt::format("--queue files nest deeper than {} levels", kQueueNestingLimit));
    const auto text = read_job_file(file);
    if (!text) return std::unexpected(text.error());
    std::deque<std::vector<std::string>> jobs;
    QueueLines lines{*text};
    while (auto job = queue_job_lines(lines)) jobs.push_back(std::move(*job));
    if (jobs.empty()) return std::unexpected(fmt::format("--queue file has no jobs ({})", file));

    const bool top = state.job_number == 0;
    if (top) {
        state.job_queue = std::move(jobs);
        state.job_number = 1;
    } else {
        // A file named by a job runs in that job's place, before the rest of the queue; the
        // mark after its jobs takes the nesting back to the outer file's.
        jobs.push_back(kEndOfNestedFile);
        state.job_queue.insert(state.job_queue.begin(), std::make_move_iterator(jobs.begin()),
                               std::make_move_iterator(jobs.end()));
    }
    std::vector<std::string> first = std::move(state.job_queue.front());
    state.job_queue.pop_front();
    state.queue_nesting = outer + 1;
    auto ran = run_queue_job(state, first);
    if (!ran && top) state.queue_nesting = outer;  // the whole command line fails
    return ran;
}

std::expected<void, std::string> run_queue_job(AppState& state, const std::vector<std::string>& job) {
    remove_job_variables(state);
    std::vector<std::string> args;
    for (const std::string& word : job) {
        if (word.starts_with(kEnvPrefix)) {
            if (auto set = set_job_variable(state, std::string_view(word).substr(kEnvPrefix.size())); !set) return set;
        } else {
            args.push_back(word);
        }
    }
    fmt::print("Queue job {}: {}\n", state.job_number, fmt::join(args, " "));
    std::fflush(stdout);
    return parse_command_line(state, args);
}

void start_next_queue_job(AppState& state) {
    while (true) {
        leave_ended_files(state);
        if (state.job_queue.empty()) {
            state.exit_requested = true;
            break;
        }
        std::vector<std::string> job = std::move(state.job_queue.front());
        state.job_queue.pop_front();
        fmt::print("Queue job {} end\n", state.job_number);
        std::fflush(stdout);
        ++state.job_number;
        reset_for_next_job(state);
        auto ran = run_queue_job(state, job);
        if (!ran) {
            report_failed_job(state, ran.error());
            continue;
        }
        auto opened = open_job_files(state);
        if (opened) break;
        report_failed_job(state, opened.error());
    }
    if (state.window) state.window->request_redraw();
}

}  // namespace kestrum
