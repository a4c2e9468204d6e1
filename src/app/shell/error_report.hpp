#pragma once
// Error reports: after a failed run the user's "Send report…" (or `--check-report` in an
// unattended run) writes a plain-text report of the run into the local application-data
// folder and opens a prefilled e-mail to our support address in the user's mail client.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/app_state.hpp"

namespace kestrum {

// Where the reports' e-mails go; the status line names it too.
inline constexpr std::string_view kSupportAddress = "support@kestrum.com";

// The parent of the temporary recordings folder joined with "reports"; the relative
// folder "reports" when there is no such folder or it has no parent.
std::filesystem::path report_folder_for(const std::optional<std::filesystem::path>& temp_recordings);
std::filesystem::path report_folder();

// "kestrum-report-{stamp}.txt".
std::string report_file_name(std::string_view stamp);

// The report's nine lines joined with LF, without a final line break: the time stamp, the
// program's version, system, GPU, model, steps, the error and the command line that
// repeats the run. `stamp` is the local time YYYY-MM-DD_HH-MM-SS of the file name.
std::string report_text(const AppState& state, std::string_view stamp);

// "mailto:{address}?subject={}&body={}" with the subject and the body around the report
// text percent-encoded.
std::string report_mail_link(std::string_view stamp, std::string_view report);

// Where a report written now goes: its folder and the local time stamp of its name.
struct ReportTarget {
    std::filesystem::path folder;
    std::string stamp;
};
using ReportTargetSource = std::function<ReportTarget()>;

// report_folder() and local_time_stamp() at the moment of the call.
ReportTarget report_target_now();

// The tick's report step. With `--check-report` a run error asks for a report by itself,
// once: the status "Report written…" keeps it from asking again. A taken request with a
// run error writes the report (asking `target` once for its place), sets the status line
// and opens the e-mail with the web-address opener; with `--check-report` the e-mail is
// not opened and the link's length and the status are printed instead. A request without
// a run error changes nothing (with `--check-report` it prints the status).
void run_error_report_step(AppState& state, const ReportTargetSource& target = report_target_now);

}  // namespace kestrum
