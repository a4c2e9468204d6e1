/*
 * Turns the error of a failed run into a text report on disk and a mail link that carries the same
 * text. run_error_report_step is the entry point: it takes the request flag from the state and,
 * when an error is recorded, asks the target source for a folder and a stamp. write_report then
 * builds the text, writes the file and opens the link, or only prints its length in a check run.
 * The outcome goes back through state.status_message, which the check run also reads to see
 * whether its report is already written.
 */
#include "app/shell/error_report.hpp"

#include <cstdio>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/panels/about_box.hpp"
#include "app/project/stamps_and_copy.hpp"
#include "app/record/temp_recordings.hpp"
#include "app/shell/frame_utilities.hpp"
#include "app/sim/dual_device.hpp"
#include "app/sim/solver_args.hpp"
#include "core/console_output.hpp"
#include "platform/file_write.hpp"
#include "platform/system_name.hpp"
#include "platform/web_address.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

std::string gpu_line_value(const AppState& state) {
    // The queue description needs the devices, so without them the line says "unknown" and the
    // report can still be made.
    if (!state.devices) return "unknown";
    return fmt::format("{} \u00b7 {}", state.gpu_description, describe_device_queues(*state.devices));
}

std::string model_line_value(const AppState& state) {
    return state.scene_source && state.model_summary ? state.model_summary->name : std::string("none");
}

// The arguments that repeat the run, joined by spaces; empty without a model.
std::string settings_line_value(const AppState& state) {
    if (!state.scene_source) return {};
    const SceneSource& model = *state.scene_source;
    const auto args = settings_to_args(model.path, state.settings, model.scale);
    // A failed conversion puts its error text into the line, so the other eight lines of the
    // report are not lost.
    if (!args) return fmt::format("(arguments: {})", args.error());
    return fmt::format("{}", fmt::join(*args, " "));
}

// The folder with its missing parents, then the file; the system's text when either fails.
std::expected<void, std::string> write_report_file(const fs::path& folder, const fs::path& path,
                                                   const std::string& text) {
    std::error_code error;
    fs::create_directories(folder, error);
    // A folder that already exists is no error here, so later reports can share it.
    if (error) return std::unexpected(format_display_text(error));
    return platform::write_whole_file(path, platform::text_bytes(text));
}

// The report's path as the user finds it: absolute when the folder was relative.
fs::path full_path(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    return error ? path : absolute;
}

void write_report(AppState& state, const ReportTarget& target) {
    const fs::path path = full_path(target.folder / report_file_name(target.stamp));
    const std::string text = report_text(state, target.stamp);
    // A failed write ends here, before the link is built, so no e-mail is opened for a report that
    // is not on disk.
    if (auto written = write_report_file(target.folder, path, text); !written) {
        state.status_message = fmt::format("Could not write the report: {}", written.error());
        return;
    }
    const std::string link = report_mail_link(target.stamp, text);
    // Both success texts must begin with "Report written", because run_error_report_step compares
    // that prefix.
    state.status_message =
        fmt::format("Report written: {} \u00b7 mail to {} opened in your mail client", path.string(), kSupportAddress);
    if (state.check_report) {
        print_text(fmt::format("Check report mailto: {} characters\n", link.size()));
        return;
    }
    // The report is on disk either way; the status only claims the e-mail when its opener
    // could be started.
    if (!platform::open_web_address(link)) state.status_message = fmt::format("Report written: {}", path.string());
}

}  // namespace

fs::path report_folder_for(const std::optional<fs::path>& temp_recordings) {
    // For example "data/temp" gives "data/reports", while a bare "temp" has no parent and gives
    // the relative "reports".
    if (!temp_recordings || !temp_recordings->has_parent_path()) return "reports";
    return temp_recordings->parent_path() / "reports";
}

fs::path report_folder() { return report_folder_for(temp_recordings_folder()); }

std::string report_file_name(std::string_view stamp) { return fmt::format("kestrum-report-{}.txt", stamp); }

std::string report_text(const AppState& state, std::string_view stamp) {
    const std::string lines[] = {
        "kestrum error report",
        fmt::format("time: {}", stamp),
        fmt::format("version: {}", kVersionText),
        fmt::format("os: {} {}", platform::operating_system_name(), platform::processor_architecture_name()),
        fmt::format("gpu: {}", gpu_line_value(state)),
        fmt::format("model: {}", model_line_value(state)),
        fmt::format("steps: {}", state.run_info ? state.run_info->steps : 0),
        fmt::format("error: {}", state.last_error.value_or("")),
        fmt::format("settings (command line to repeat the run): {}", settings_line_value(state)),
    };
    return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string report_mail_link(std::string_view stamp, std::string_view report) {
    const std::string subject = fmt::format("kestrum error report {}", stamp);
    const std::string body = fmt::format("Please describe what you were doing:\n\n\n---\n{}", report);
    // Without the encoding an "&" or "#" in the report would end the body early; line breaks
    // travel as %0A.
    return fmt::format("mailto:{}?subject={}&body={}", kSupportAddress, percent_encode(subject), percent_encode(body));
}

ReportTarget report_target_now() { return {report_folder(), local_time_stamp()}; }

void run_error_report_step(AppState& state, const ReportTargetSource& target) {
    if (state.check_report && state.last_error && !state.status_message.starts_with("Report written")) {
        state.report_request = true;
    }
    // The flag is cleared before the work, so one request leads to at most one attempt, and a
    // request without an error is used up too.
    if (!std::exchange(state.report_request, false)) return;
    if (state.last_error) write_report(state, target());
    if (state.check_report) print_text(fmt::format("Check report: {}\n", status_line(state)));
}

}  // namespace kestrum
