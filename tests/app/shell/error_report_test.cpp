// Error reports: the file's name, folder and nine lines, the mailto link's encoding, the
// status texts, the e-mail opener and the unattended `--check-report` lines.
#include "app/shell/error_report.hpp"

#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../project/temp_folder.hpp"
#include "../user_folder_fixture.hpp"
#include "app/project/stamps_and_copy.hpp"
#include "app/shell/gpu_devices.hpp"
#include "app/sim/application_tick.hpp"
#include "platform/web_address.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Serves as a run error that the report must repeat unchanged, and as the text the settings line
// must give for a refused speed. Both comparisons are exact, en dashes included.
constexpr const char* kWindError = "Wind speed must be 30\u2013330 km/h (8.3\u201391.7 m/s, 18.6\u2013205.1 mph).";

// Puts an opener in place that records the addresses and answers `started`; the desktop's
// opener comes back when the test ends.
class RecordingOpener {
public:
    // The installed function keeps `this`, so the object has to stay where it is until its
    // destructor runs. Each address is copied into a string, because a view need not outlive the
    // call.
    explicit RecordingOpener(bool started) {
        platform::replace_web_address_opener([this, started](std::string_view address) {
            opened.emplace_back(address);
            return started;
        });
    }
    // Without this, later tests would call a function that points at a destroyed recorder.
    ~RecordingOpener() { platform::replace_web_address_opener({}); }
    std::vector<std::string> opened;
};

// The lines of a report, split at LF; a final LF would give an empty last line.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        // On the last piece `end` is npos, so the length is huge and substr cuts it at the end of
        // the text. "a\nb" gives "a" from 0, then "b" from 2; an empty text gives one empty line.
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

// "linux x86_64" on this machine: what the running system says, in lower case.
std::string running_system() {
    utsname names{};
    if (::uname(&names) != 0) return "(uname failed)";
    std::string system = names.sysname;
    // tolower is defined only for unsigned char values and EOF, so a negative char must be
    // converted first.
    for (char& c : system) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return system + " " + names.machine;
}

std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> files;
    // A folder that can't be opened gives an empty list, so a missing report shows up as a failed
    // size check and not as an exception.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) files.push_back(entry.path());
    return files;
}

class ErrorReport : public test::TempFolderTest {
protected:
    // 14:07:09 local time on 2024-03-05, one hour east of UTC.
    static std::string fixed_stamp() {
        // 13:07:09 UTC plus the offset of 60 minutes gives 14:07:09. Passing the offset keeps the
        // stamp independent of the time zone of the machine running the test.
        const auto utc = sys_days{2024y / March / 5} + 13h + 7min + 9s;
        return local_time_stamp_at(utc, 60);
    }

    // A target source that counts how often it is asked.
    ReportTargetSource target(const fs::path& folder) {
        // The folder is copied, but the counter is reached through `this`, so the source must not
        // outlive the fixture.
        return [this, folder] {
            ++targets_asked;
            return ReportTarget{folder, fixed_stamp()};
        };
    }
    // The same layout that the report folder has below LOCALAPPDATA, which lets the tick test
    // point that variable at `root` and find its file here.
    fs::path reports() const { return root / "kestrum" / "reports"; }
    fs::path report_path() const { return reports() / "kestrum-report-2024-03-05_14-07-09.txt"; }

    // A loaded wedge after a run of 640 steps on one device, which then failed.
    static AppState failed_run_with_model() {
        AppState state;
        SceneSource model;
        model.path = "wedge.stl";
        model.mesh = std::make_shared<TriangleMesh>();
        state.scene_source = model;
        state.model_summary = ModelSummary{};
        state.model_summary->name = "wedge.stl";
        state.run_info = RunStats{};
        state.run_info->steps = 640;
        // A fresh object for each state: a test can set its fallback reason without changing the
        // others. Left as it is, it makes the gpu line end in "one device".
        state.devices = std::make_shared<GpuDevices>();
        state.gpu_description = "llvmpipe (Vulkan, driver llvmpipe Mesa 22.3.6)";
        state.last_error = "Solver diverged";
        // The state is ready to be reported; tests about a missing request or the unattended check
        // clear this again.
        state.report_request = true;
        return state;
    }

    // Stays at 0 as long as the code under test has no need of a folder and a time, which is how
    // tests see that a report wasn't even begun.
    int targets_asked = 0;
};

TEST_F(ErrorReport, IsWrittenAtTheLocalTimeWithItsNineLinesAndOpensTheMail) {
    // The file name, the time line and the mail subject below all contain this stamp, so a wrong
    // one stops the test here.
    ASSERT_EQ(fixed_stamp(), "2024-03-05_14-07-09");
    RecordingOpener opener(true);
    AppState state = failed_run_with_model();
    ::testing::internal::CaptureStdout();
    run_error_report_step(state, target(reports()));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // only unattended runs print

    const std::string text = read(report_path());
    const std::vector<std::string> lines = split_lines(text);
    // Exactly nine also means that the file has no final line break, which would add an empty
    // tenth entry. The test stops on a mismatch because the lines are indexed next.
    ASSERT_EQ(lines.size(), 9u) << text;
    EXPECT_EQ(lines[0], "kestrum error report");
    EXPECT_EQ(lines[1], "time: 2024-03-05_14-07-09");
    EXPECT_EQ(lines[2], "version: 1.0.1");
    EXPECT_EQ(lines[3], "os: " + running_system());
    EXPECT_EQ(lines[4], "gpu: llvmpipe (Vulkan, driver llvmpipe Mesa 22.3.6) \u00b7 one device");
    EXPECT_EQ(lines[5], "model: wedge.stl");
    EXPECT_EQ(lines[6], "steps: 640");
    EXPECT_EQ(lines[7], "error: Solver diverged");
    // Only the start is compared; the arguments after the solver's name follow the default
    // settings.
    EXPECT_TRUE(lines[8].starts_with("settings (command line to repeat the run): --run-stl wedge.stl --solver="))
        << lines[8];
    // The spaces on both sides make sure that 32 is the whole value, not the start of 320, and
    // that another argument follows.
    EXPECT_NE(lines[8].find(" --batches=32 "), std::string::npos) << lines[8];

    EXPECT_EQ(state.status_message, "Report written: " + report_path().string() +
                                        " \u00b7 mail to support@kestrum.com opened in your mail client");
    // The request is used up by the step, so the next frame writes no second report, while the run
    // error stays in the state.
    EXPECT_FALSE(state.report_request);
    EXPECT_EQ(state.last_error, "Solver diverged");
    ASSERT_EQ(opener.opened.size(), 1u);
    EXPECT_TRUE(opener.opened[0].starts_with(
        "mailto:support@kestrum.com?subject=kestrum%20error%20report%202024-03-05_14-07-09"
        "&body=Please%20describe%20what%20you%20were%20doing%3A%0A%0A%0A---%0Akestrum%20error%20report%0A"
        "time%3A%202024-03-05_14-07-09%0Aversion%3A%201.0.1%0A"))
        << opener.opened[0];
    // The report's last lines close the body, without a final line break.
    EXPECT_NE(opener.opened[0].find("%0Aerror%3A%20Solver%20diverged%0Asettings%20%28command%20line%20to%20repeat%20"
                                    "the%20run%29%3A%20--run-stl%20wedge.stl%20--solver%3D"),
              std::string::npos)
        << opener.opened[0];
    EXPECT_FALSE(opener.opened[0].ends_with("%0A"));
}

TEST_F(ErrorReport, WithoutAModelOrDeviceEveryLineIsStillThere) {
    RecordingOpener opener(true);
    // No model, devices or run figures are set, so each line has to fall back to its own text
    // instead of being dropped, which would shift the lines after it.
    AppState state;
    state.last_error = kWindError;
    state.report_request = true;
    run_error_report_step(state, target(reports()));
    const std::vector<std::string> lines = split_lines(read(report_path()));
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[4], "gpu: unknown");
    EXPECT_EQ(lines[5], "model: none");
    EXPECT_EQ(lines[6], "steps: 0");
    EXPECT_EQ(lines[7], std::string("error: ") + kWindError);
    // The label stays, with its trailing space, although there are no arguments to put after it.
    EXPECT_EQ(lines[8], "settings (command line to repeat the run): ");
}

TEST_F(ErrorReport, TheSettingsLineCarriesTheReasonTheRunCannotStart) {
    RecordingOpener opener(true);
    AppState state = failed_run_with_model();
    // This speed is refused with the wind message. The report is written all the same, and the
    // reason takes the place of the arguments that would repeat the run.
    state.settings.speed = 10.0;
    state.devices->fallback_reason = "no second queue";
    run_error_report_step(state, target(reports()));
    const std::vector<std::string> lines = split_lines(read(report_path()));
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[4], "gpu: llvmpipe (Vulkan, driver llvmpipe Mesa 22.3.6) \u00b7 one device (fallback: no second queue)");
    EXPECT_EQ(lines[8], std::string("settings (command line to repeat the run): (arguments: ") + kWindError + ")");
}

TEST(ErrorReportLink, EncodesEveryByteButTheUnreservedOnes) {
    // The stamp "S" closes the subject. In the body, %3A is the colon, the three %0A leave room
    // for the user's text, and the dashes separate it from the report.
    const std::string head = "mailto:support@kestrum.com?subject=kestrum%20error%20report%20S"
                             "&body=Please%20describe%20what%20you%20were%20doing%3A%0A%0A%0A---%0A";
    // Encoding works on bytes, not characters: the middle dot is C2 B7 in UTF-8 and becomes
    // %C2%B7. In the last case the backslash is followed by a plain letter r, hence %5Cr, and the
    // tab is %09.
    const struct {
        const char* report;
        const char* encoded;
    } cases[] = {
        {"line 1\nline 2", "line%201%0Aline%202"},
        {"gpu: a \u00b7 b", "gpu%3A%20a%20%C2%B7%20b"},
        {"~-._AZaz09", "~-._AZaz09"},
        // What would end the body or start another field of the link.
        {"a&b=c?d#e%f+g", "a%26b%3Dc%3Fd%23e%25f%2Bg"},
        {"C:\\r\t\"q\"", "C%3A%5Cr%09%22q%22"},
    };
    for (const auto& c : cases) EXPECT_EQ(report_mail_link("S", c.report), head + c.encoded) << c.report;
}

TEST_F(ErrorReport, ARequestWithoutARunErrorChangesNothing) {
    // The unattended check differs only in printing the current status; without a run error it
    // writes no report either.
    for (const bool check : {false, true}) {
        RecordingOpener opener(true);
        AppState state;
        state.status_message = "Ready";
        state.check_report = check;
        state.report_request = true;
        ::testing::internal::CaptureStdout();
        run_error_report_step(state, target(reports()));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), check ? "Check report: Ready\n" : "") << check;
        EXPECT_EQ(state.status_message, "Ready");
        EXPECT_FALSE(state.report_request);
        EXPECT_TRUE(opener.opened.empty());
    }
    // Neither pass got as far as asking for a folder, and none was created.
    EXPECT_EQ(targets_asked, 0);
    EXPECT_FALSE(fs::exists(reports()));
}

TEST_F(ErrorReport, NoRequestNoReport) {
    RecordingOpener opener(true);
    AppState state = failed_run_with_model();
    // Everything else a report needs is present, so the request alone decides.
    state.report_request = false;
    run_error_report_step(state, target(reports()));
    EXPECT_EQ(targets_asked, 0);
    EXPECT_TRUE(opener.opened.empty());
}

TEST_F(ErrorReport, AReportThatCannotBeWrittenSaysWhyAndOpensNoMail) {
    // Two different failures are prepared: a plain file where a parent folder is needed, so the
    // folder can't be created, and a folder that already bears the report's name, so the file
    // can't be opened.
    write(root / "plain-file", "x");
    fs::create_directories(reports() / "kestrum-report-2024-03-05_14-07-09.txt");
    const struct {
        fs::path folder;
        const char* status;
    } cases[] = {
        {root / "plain-file" / "reports", "Could not write the report: Not a directory"},
        {reports(), "Could not write the report: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        RecordingOpener opener(true);
        AppState state = failed_run_with_model();
        run_error_report_step(state, target(c.folder));
        EXPECT_EQ(state.status_message, c.status) << c.folder;
        // A failed write leaves the run error in place and replaces only the status.
        EXPECT_EQ(state.last_error, "Solver diverged");
        EXPECT_TRUE(opener.opened.empty()) << c.folder;
    }
}

TEST_F(ErrorReport, AnOpenerThatCannotStartLeavesOnlyThePath) {
    RecordingOpener opener(false);
    AppState state = failed_run_with_model();
    run_error_report_step(state, target(reports()));
    // The opener was tried once and refused; the file is complete, so the status still names it
    // but drops the part about the mail.
    EXPECT_EQ(opener.opened.size(), 1u);
    EXPECT_EQ(state.status_message, "Report written: " + report_path().string());
    EXPECT_EQ(split_lines(read(report_path())).size(), 9u);
}

TEST_F(ErrorReport, CheckReportWritesOneReportByItselfAndOpensNoMail) {
    RecordingOpener opener(true);
    AppState state = failed_run_with_model();
    state.report_request = false;
    state.check_report = true;
    ::testing::internal::CaptureStdout();
    // No request is set: the check alone triggers the report. Further frames must not repeat it,
    // as the single target call and the single file show.
    for (int frame = 0; frame < 4; ++frame) run_error_report_step(state, target(reports()));
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(targets_asked, 1);
    EXPECT_EQ(files_in(reports()).size(), 1u);
    EXPECT_TRUE(opener.opened.empty());
    const std::string status = "Report written: " + report_path().string() +
                               " \u00b7 mail to support@kestrum.com opened in your mail client";
    EXPECT_EQ(state.status_message, status);
    // Built again from the file's own text, so the printed length must be that of the link for
    // exactly this report.
    const std::string link = report_mail_link("2024-03-05_14-07-09", read(report_path()));
    EXPECT_EQ(out, "Check report mailto: " + std::to_string(link.size()) + " characters\nCheck report: " + status + "\n");
}

TEST(ErrorReportFolder, IsBesideTheTemporaryRecordings) {
    // The reports folder replaces the last part of the recordings path. With no path, or one
    // without a parent, the result is the relative folder "reports".
    const struct {
        std::optional<fs::path> temp;
        fs::path folder;
    } cases[] = {
        {"/l/kestrum/recordings-temp", "/l/kestrum/reports"},
        {std::nullopt, "reports"},
        {"recordings-temp", "reports"},
    };
    for (const auto& c : cases) EXPECT_EQ(report_folder_for(c.temp), c.folder) << c.folder;

    test::EnvOverride env;
    env.set("LOCALAPPDATA", "/l");
    EXPECT_EQ(report_folder(), "/l/kestrum/reports");
    // LOCALAPPDATA has to be removed before TEMP can show its effect, since it is used first when
    // set.
    env.set("LOCALAPPDATA", std::nullopt);
    env.set("TEMP", "/t");
    EXPECT_EQ(report_folder(), "/t/kestrum/reports");
}

// The tick writes a requested report also without a model, into the local data folder.
TEST_F(ErrorReport, TheTickWritesTheRequestedReport) {
    test::EnvOverride env;
    env.set("LOCALAPPDATA", root.string());
    RecordingOpener opener(true);
    AppState state;
    state.last_error = kWindError;
    state.report_request = true;
    tick_application(state);
    // The tick takes the real time, so the file is found by listing the folder and only the start
    // of its name is compared.
    const std::vector<fs::path> written = files_in(reports());
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(written[0].filename().string().starts_with("kestrum-report-")) << written[0];
    EXPECT_EQ(split_lines(read(written[0]))[7], std::string("error: ") + kWindError);
    EXPECT_EQ(opener.opened.size(), 1u);
    EXPECT_FALSE(state.report_request);
}

}  // namespace
}  // namespace kestrum
