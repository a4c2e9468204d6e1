// Unattended runs of the kestrum executable on the sample cube: the end-of-run outputs, their
// failures and exit codes, and the frame statistics.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/project/project_folder.hpp"
#include "app/shell/error_report.hpp"
#include "app/shell/settings.hpp"
#include "decoded_png.hpp"
#include "support/program_run.hpp"
#include "shared/fixture_paths.hpp"
#include "support/program_paths.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using test::decode_png;
using test::DecodedPng;
using namespace std::chrono_literals;

// The short job: the sample cube in metres on a single grid of about 39,000 cells.
const std::vector<std::string> kCube = {"--hidden", "--stl", kestrum::test::assets_dir() + "/cube.stl", "--set", "unit=1",
                                        "--set",    "levels=0", "--set", "cellMin=180"};

class UnattendedRun : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("kestrum-unattended-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "kestrum");
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string file(const std::string& name) const { return (folder_ / name).string(); }

    // A job on the cube with extra arguments; its output files carry `tag` in front. Two frames
    // a second leave the software driver to the solver.
    test::StartedProgram start(const std::string& tag, const std::vector<std::string>& extra,
                               const std::vector<std::string>& more_env = {}) {
        std::vector<std::string> args = kCube;
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<std::string> env = {"APPDATA=" + folder_.string(), "LOCALAPPDATA=" + (folder_ / "local").string(),
                                        "KESTRUM_CHECK_FPS=2", test::shared_driver_cache_variable()};
        env.insert(env.end(), more_env.begin(), more_env.end());
        return test::start_program({kestrum::test::program_path(), args, env, folder_, tag, 900s, ""});
    }

    // "PATH=…" with a desktop opener in front that only notes each address in `opened.txt`.
    std::string path_with_noting_opener() {
        const fs::path bin = folder_ / "bin";
        fs::create_directories(bin);
        std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"$1\" >> '" << file("opened.txt") << "'\n";
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        return "PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin");
    }

    // A run with exactly these arguments, `fps` frames a second.
    test::StartedProgram start_plain(const std::string& tag, const std::vector<std::string>& args, int fps,
                                     const std::string& stop_at = "") {
        const std::vector<std::string> env = {"APPDATA=" + folder_.string(),
                                              "LOCALAPPDATA=" + (folder_ / "local").string(),
                                              "KESTRUM_CHECK_FPS=" + std::to_string(fps),
                                              test::shared_driver_cache_variable()};
        return test::start_program({kestrum::test::program_path(), args, env, folder_, tag, 900s, stop_at});
    }

    // A job file of the given lines.
    std::string write_jobs(const std::string& name, const std::vector<std::string>& lines) {
        std::ofstream out(folder_ / name, std::ios::binary);
        for (const std::string& line : lines) out << line << "\n";
        return file(name);
    }

    // The cube's job line with its own output files.
    std::string cube_job(const std::string& tag) {
        return "--stl\t" + kestrum::test::assets_dir() + "/cube.stl\t--set\tunit=1\t--set\tlevels=0\t--set\tcellMin=180\t--start\t2\t"
               "--csv\t" + file(tag + ".csv") + "\t--screenshot\t" + file(tag + ".png");
    }

    fs::path folder_;
};

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string line_starting(const std::string& text, std::string_view prefix) {
    for (const std::string& line : test::lines_of(text)) {
        if (line.starts_with(prefix)) return line;
    }
    return {};
}

// The lines of standard output that begin with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, std::string_view prefix) {
    std::vector<std::string> kept;
    for (const std::string& line : test::lines_of(text)) {
        if (line.starts_with(prefix)) kept.push_back(line);
    }
    return kept;
}

// Whether `later` follows `earlier` in `text`, both present.
bool comes_after(const std::string& text, const std::string& earlier, const std::string& later) {
    const std::size_t first = text.find(earlier);
    return first != std::string::npos && text.find(later, first + earlier.size()) != std::string::npos;
}

// The jobs run side by side: each one waits mostly on its solver.
TEST_F(UnattendedRun, ShortJobsEndWithTheirOutputsAndExitCodes) {
    const auto whole = start("whole-", {"--start", "2", "--csv", file("forces.csv"), "--screenshot", file("shot.png")});
    const auto no_folder = start("no-folder-", {"--start", "2", "--csv", file("missing/forces.csv"), "--screenshot",
                                               file("shot-b.png")});
    const auto no_run = start("no-run-", {"--csv", file("c.csv"), "--screenshot", file("shot-c.png")});
    const auto refused =
        start("refused-", {"--set", "speed=10", "--start", "5", "--screenshot", file("shot-d.png")});
    const auto reported = start("report-",
                                {"--set", "speed=10", "--start", "5", "--check-report", "--screenshot", file("shot-e.png")},
                                {path_with_noting_opener()});
    const auto saved = start("saved-", {"--start", "2", "--save-at", "1=" + file("Wing"), "--csv", file("wing.csv")});

    const test::ProgramOutcome o = test::wait_for_program(whole);
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_EQ(o.err, "");
    const std::string csv_line = line_starting(o.out, "CSV written: ");
    EXPECT_TRUE(csv_line.starts_with("CSV written: " + file("forces.csv") + " (windtunnel_cube_")) << o.out;
    EXPECT_TRUE(csv_line.ends_with(".csv)")) << csv_line;
    EXPECT_TRUE(line_starting(o.out, "Check end fast (").ends_with(")")) << o.out;
    EXPECT_NE(o.out.find("; geometry cache (hits, misses) ("), std::string::npos) << o.out;
    EXPECT_FALSE(line_starting(o.out, "Check domain details: ").empty()) << o.out;
    const std::string vram = line_starting(o.out, "Check vram: estimate ");
    EXPECT_NE(vram.find(" B, solver "), std::string::npos) << o.out;
    EXPECT_NE(vram.find(" B, cells "), std::string::npos) << o.out;
    // The screenshot comes last of the outputs.
    const std::size_t shot = o.out.find("Screenshot written: " + file("shot.png") + "\n");
    ASSERT_NE(shot, std::string::npos) << o.out;
    EXPECT_GT(shot, o.out.find("Check vram: ")) << o.out;

    const DecodedPng png = decode_png(file("shot.png"));
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 1600u);
    EXPECT_EQ(png.height, 950u);
    const auto lines = test::lines_of(read_text(file("forces.csv")), "\r\n");
    ASSERT_GE(lines.size(), 23u);
    for (int i = 0; i < 19; ++i) EXPECT_TRUE(lines[i].starts_with('"')) << lines[i];
    EXPECT_EQ(lines[0], "\"Model\",\"cube\"");
    EXPECT_EQ(lines[19], "");
    EXPECT_EQ(lines[20], "t (D/U),t (s),Cd,Cl,Drag (N),Lift (N),Wind (km/h)");
    // One row a batch: at least the two the screenshot waited for (the solver may finish
    // another before the frame writes the file), in time order.
    for (std::size_t r = 22; r < lines.size(); ++r)
        EXPECT_LT(std::stod(lines[r - 1].substr(0, lines[r - 1].find(','))), std::stod(lines[r].substr(0, lines[r].find(','))))
            << lines[r];

    const test::ProgramOutcome b = test::wait_for_program(no_folder);
    EXPECT_EQ(b.code, 1);
    EXPECT_TRUE(b.err.starts_with("CSV failed: ")) << b.err;
    EXPECT_NE(b.out.find("Screenshot written: " + file("shot-b.png") + "\n"), std::string::npos) << b.out;
    EXPECT_TRUE(decode_png(file("shot-b.png")).ok);

    const test::ProgramOutcome c = test::wait_for_program(no_run);
    EXPECT_EQ(c.code, 1);
    EXPECT_EQ(c.err, "CSV failed: no run\n");
    EXPECT_NE(c.out.find("Screenshot written: " + file("shot-c.png") + "\n"), std::string::npos) << c.out;

    const test::ProgramOutcome d = test::wait_for_program(refused);
    EXPECT_EQ(d.code, 1) << d.out << d.err;
    const std::string end = line_starting(d.out, "Check end fast (");
    EXPECT_NE(end.find("Wind speed must be 30–330 km/h"), std::string::npos) << d.out;
    EXPECT_TRUE(fs::exists(file("shot-d.png")));

    // The refused run's report is written once, by itself, and no mail client is opened.
    const test::ProgramOutcome e = test::wait_for_program(reported);
    EXPECT_EQ(e.code, 1) << e.out << e.err;
    std::vector<fs::path> reports;
    for (const auto& entry : fs::directory_iterator(folder_ / "local" / "kestrum" / "reports")) reports.push_back(entry);
    ASSERT_EQ(reports.size(), 1u);
    const std::string name = reports[0].filename().string();
    ASSERT_TRUE(name.starts_with("kestrum-report-") && name.ends_with(".txt")) << name;
    const std::string stamp = name.substr(15, name.size() - 19);
    const std::string text = read_text(reports[0].string());
    const auto report_lines = test::lines_of(text + "\n");
    ASSERT_EQ(report_lines.size(), 9u) << text;
    EXPECT_EQ(report_lines[1], "time: " + stamp);
    EXPECT_EQ(report_lines[7], "error: Wind speed must be 30–330 km/h (8.3–91.7 m/s, 18.6–205.1 mph).");
    const std::string mailto =
        "Check report mailto: " + std::to_string(report_mail_link(stamp, text).size()) + " characters\n";
    const std::string written = "Check report: Report written: " + reports[0].string() +
                                " · mail to support@kestrum.com opened in your mail client\n";
    const std::size_t at = e.out.find(mailto + written);
    EXPECT_NE(at, std::string::npos) << e.out;
    EXPECT_EQ(e.out.find("Check report", at + mailto.size() + written.size()), std::string::npos) << e.out;
    EXPECT_FALSE(fs::exists(file("opened.txt")));
    EXPECT_TRUE(fs::exists(file("shot-e.png")));

    // Saved as the project Wing after its first batch, the run's CSV carries that name.
    const test::ProgramOutcome w = test::wait_for_program(saved);
    EXPECT_EQ(w.code, 0) << w.out << w.err;
    EXPECT_TRUE(line_starting(w.out, "CSV written: ").starts_with("CSV written: " + file("wing.csv") +
                                                                  " (windtunnel_Wing_"))
        << w.out;
    const auto wing = test::lines_of(read_text(file("wing.csv")), "\r\n");
    ASSERT_FALSE(wing.empty());
    EXPECT_EQ(wing[0], "\"Model\",\"Wing\"");
}

// A recording folder whose recording.json describes a grid of 2 × 2 × 2 cells, with the cube's
// project copy, whose grid is 60 × 21 × 18.
fs::path recording_of_another_grid(const fs::path& folder) {
    Settings settings;
    EXPECT_TRUE(settings.unit.set("1"));
    EXPECT_TRUE(settings.cell_levels.set("0"));
    settings.cell_min = 180.0;
    ProjectFolderWrite project;
    project.folder = folder;
    project.project_name = "cube";
    project.model_path = kestrum::test::assets_dir() + "/cube.stl";
    EXPECT_TRUE(write_project_files(settings, std::move(project)));
    fs::create_directories(folder / "frames");
    std::ofstream(folder / "frames" / "f_1.bin", std::ios::binary) << std::string(16, '\0');
    std::ofstream(folder / "recording.json")
        << R"({"everySteps":1,"frames":[{"file":"frames/f_1.bin","step":1}],"levels":[{"dims":[2,2,2]}]})";
    return folder;
}

// Hidden runs that cannot reach what they were asked for end with the reason as their error
// instead of waiting for ever.
TEST_F(UnattendedRun, ShortJobsThatCannotGoOnEndWithTheirReason) {
    // Rec with neither video nor flow data chosen (the defaults of a hidden run).
    const auto rec = start("rec-", {"--start", "3", "--rec", "1=temp", "--screenshot", file("rec.png")});
    const fs::path recording = recording_of_another_grid(folder_ / "recording");
    const auto opened = start_plain("open-", {"--hidden", "--open-recording", recording.string(), "--screenshot",
                                              file("open.png")}, 2);
    fs::create_directories(folder_ / "broken");
    std::ofstream(folder_ / "broken" / "project.wtproj") << "{\"version\": ";
    const std::string broken = (folder_ / "broken" / "project.wtproj").string();
    const auto project = start_plain("project-", {"--hidden", "--project", broken, "--screenshot", file("project.png")}, 2);
    // A model that cannot be read leaves nothing to save into the folder --rec names.
    const std::string missing = file("missing.stl");
    const auto model =
        start_plain("model-", {"--hidden", "--stl", missing, "--start", "2", "--rec", "1=" + file("Out")}, 1);

    const test::ProgramOutcome r = test::wait_for_program(rec);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Error: Choose video and/or flow data in Settings › Recording\n"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(file("rec.png")));

    const test::ProgramOutcome o = test::wait_for_program(opened);
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    EXPECT_NE(o.err.find("Error: Open recording failed: The grid of this recording does not match the project "
                         "settings.\n"),
              std::string::npos)
        << o.err;
    EXPECT_FALSE(fs::exists(file("open.png")));

    const test::ProgramOutcome p = test::wait_for_program(project);
    EXPECT_EQ(p.code, 1) << p.out << p.err;
    EXPECT_NE(p.out.find("Check project: Open failed: "), std::string::npos) << p.out;
    EXPECT_TRUE(p.err.find("Error: Open failed: ") != std::string::npos && p.err.ends_with(" (" + broken + ")\n"))
        << p.err;
    EXPECT_FALSE(fs::exists(file("project.png")));

    const test::ProgramOutcome m = test::wait_for_program(model);
    EXPECT_EQ(m.code, 1) << m.out << m.err;
    EXPECT_TRUE(m.err.ends_with("Error: Could not read the STL file: no such file (" + missing + ")\n")) << m.err;
    EXPECT_FALSE(fs::exists(file("Out")));
}

// In a shown window too, a run that asks for a screenshot or a CSV of a project or model that
// cannot be opened ends with the reason as its error instead of writing an empty scene's
// outputs and reporting success.
TEST_F(UnattendedRun, ShownRunsOfWhatCannotBeOpenedEndWithTheReason) {
    fs::create_directories(folder_ / "broken");
    std::ofstream(folder_ / "broken" / "project.wtproj") << "{\"version\": ";
    struct Case {
        std::string tag;
        std::string option;
        std::string path;
        std::string error;  // the start of the error's text
        std::string shot;   // where the screenshot goes
        bool shot_written;
        std::vector<std::string> more{};  // further arguments
    };
    const Case cases[] = {
        {"missing-project", "--project", file("Missing"), "Error: Open failed: ", file("missing-project.png"), true},
        {"broken-project", "--project", (folder_ / "broken" / "project.wtproj").string(), "Error: Open failed: ",
         file("broken-project.png"), true},
        {"missing-model", "--stl", file("missing.stl"), "Error: Could not read the STL file: ", file("missing-model.png"),
         true},
        // A screenshot that cannot be written fails too; the error still says why the run ended.
        {"unwritable-shot", "--project", file("Missing"), "Error: Open failed: ", file("no-folder/shot.png"), false},
        // Batches and a recording asked for as well: none can come, and the folder --rec names
        // gets no project of a model that never opened.
        {"missing-model-rec", "--stl", file("missing.stl"), "Error: Could not read the STL file: ",
         file("missing-model-rec.png"), true, {"--start", "2", "--rec", "1=" + file("Out")}},
    };
    std::vector<test::StartedProgram> runs;
    for (const Case& c : cases) {
        std::vector<std::string> args = {c.option, c.path, "--csv", file(c.tag + ".csv"), "--screenshot", c.shot};
        args.insert(args.end(), c.more.begin(), c.more.end());
        runs.push_back(start_plain(c.tag + "-", args, 5));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const Case& c = cases[i];
        const test::ProgramOutcome o = test::wait_for_program(runs[i]);
        EXPECT_EQ(o.code, 1) << c.tag << "\n" << o.out << o.err;
        EXPECT_TRUE(o.err.find(c.error) != std::string::npos && o.err.ends_with(" (" + c.path + ")\n")) << c.tag << "\n" << o.err;
        // The screenshot asked for shows the notice that tells why; there is no run to write.
        EXPECT_EQ(fs::exists(c.shot), c.shot_written) << c.tag;
        EXPECT_FALSE(fs::exists(file(c.tag + ".csv"))) << c.tag;
    }
    EXPECT_FALSE(fs::exists(file("Out")));
}

TEST_F(UnattendedRun, FrameStatisticsOverThreeSecondsOfTheRun) {
    const test::ProgramOutcome o = test::wait_for_program(start("", {"--frame-stats", "3", "--start", "1"}));
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    const std::string frames = line_starting(o.out, "Check frames: ");
    ASSERT_FALSE(frames.empty()) << o.out;
    const std::size_t in = frames.find(" frames in ");
    ASSERT_NE(in, std::string::npos) << frames;
    EXPECT_GE(std::stod(frames.substr(in + 11)), 3.0) << frames;
    for (const char* part : {" · interval p50 ", " · submit->GPU done p50 ", " · new solver copies 0 · coarse steps "})
        EXPECT_NE(frames.find(part), std::string::npos) << frames;
    const std::string devices = line_starting(o.out, "Check devices: ");
    EXPECT_TRUE(devices.starts_with("Check devices: one device · run ")) << o.out;
    // The devices line follows the frames line at once.
    EXPECT_NE(o.out.find(frames + "\n" + devices + "\n"), std::string::npos);
}

// The position of `needle` in `text` after `from`; npos when it does not follow.
std::size_t after(const std::string& text, const std::string& needle, std::size_t from) {
    return from == std::string::npos ? std::string::npos : text.find(needle, from);
}

// Two processes side by side: two jobs that both end well, and three whose second fails.
TEST_F(UnattendedRun, QueuedJobsRunOneAfterTheOther) {
    const std::string good = write_jobs("good.txt", {"# two jobs on the cube", cube_job("a1"), "", cube_job("a2")});
    // The third job asks for a recording that a hidden run has nobody to choose the contents
    // of: it fails alone, as a job that cannot be read does.
    const std::string bad = write_jobs("bad.txt", {cube_job("b1"), "--set\tspeed=fast",
                                                   cube_job("b3") + "\t--rec\t1=temp", cube_job("b4")});
    const auto two = start_plain("good-", {"--hidden", "--queue", good}, 2);
    const auto three = start_plain("bad-", {"--hidden", "--queue", bad}, 2);

    const test::ProgramOutcome o = test::wait_for_program(two);
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_EQ(o.err, "");
    std::size_t at = o.out.find("Queue job 1: --stl ");
    for (const std::string& next : {"CSV written: " + file("a1.csv"), "Screenshot written: " + file("a1.png") + "\n",
                                    std::string("Queue job 1 end\n"), std::string("Queue job 2: --stl "),
                                    "CSV written: " + file("a2.csv"), "Screenshot written: " + file("a2.png") + "\n"})
        at = after(o.out, next, at);
    EXPECT_NE(at, std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("Queue job 2 end"), std::string::npos) << o.out;
    EXPECT_TRUE(decode_png(file("a2.png")).ok);
    // Each job's CSV holds its own run: at least the two batches it waited for (the solver may
    // finish another before the frame writes it), starting again from the first batch.
    const auto a1_rows = test::lines_of(read_text(file("a1.csv")), "\r\n");
    const auto a2_rows = test::lines_of(read_text(file("a2.csv")), "\r\n");
    ASSERT_GE(a1_rows.size(), 23u);
    ASSERT_GE(a2_rows.size(), 23u);
    const auto time_of = [](const std::string& row) { return row.substr(0, row.find(',')); };
    EXPECT_EQ(time_of(a2_rows[21]), time_of(a1_rows[21]));
    for (std::size_t r = 22; r < a2_rows.size(); ++r)
        EXPECT_LT(std::stod(time_of(a2_rows[r - 1])), std::stod(time_of(a2_rows[r]))) << a2_rows[r];

    const test::ProgramOutcome b = test::wait_for_program(three);
    EXPECT_EQ(b.code, 1) << b.out << b.err;
    EXPECT_EQ(b.err, "Queue job 2 failed: invalid float literal\n"
                     "Queue job 3 failed: Choose video and/or flow data in Settings › Recording\n");
    at = b.out.find("Screenshot written: " + file("b1.png"));
    at = after(b.out, "Queue job 2: --set speed=fast\nQueue job 2 end\nQueue job 3: --stl ", at);
    at = after(b.out, "Queue job 3 end\n", at);
    at = after(b.out, "Queue job 4: --stl ", at);
    at = after(b.out, "Screenshot written: " + file("b4.png"), at);
    EXPECT_NE(at, std::string::npos) << b.out;
    EXPECT_FALSE(fs::exists(file("b3.png")));
}

// A job saves the cube as the project Wing, the next opens that project, and the one after
// sets its own settings: each starts from its own command line, not from the project of the
// job before.
TEST_F(UnattendedRun, QueuedJobsAfterAProjectStartFromTheirOwnCommandLine) {
    const std::string wing = file("Wing");
    const std::string jobs = write_jobs(
        "jobs.txt", {cube_job("p1") + "\t--save-at\t1=" + wing,
                     "--project\t" + wing + "\t--start\t2\t--csv\t" + file("p2.csv") + "\t--screenshot\t" + file("p2.png"),
                     cube_job("p3")});
    const test::ProgramOutcome o = test::wait_for_program(start_plain("project-", {"--hidden", "--queue", jobs}, 5));
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_EQ(o.err, "");
    std::size_t at = o.out.find("Queue job 1: --stl ");
    for (const std::string& next : {"Screenshot written: " + file("p1.png") + "\n", "Queue job 2: --project " + wing,
                                    std::string("Check project: "), "CSV written: " + file("p2.csv") + " (windtunnel_Wing_",
                                    "Screenshot written: " + file("p2.png") + "\n", std::string("Queue job 3: --stl "),
                                    "CSV written: " + file("p3.csv") + " (windtunnel_cube_",
                                    "Screenshot written: " + file("p3.png") + "\n"})
        at = after(o.out, next, at);
    EXPECT_NE(at, std::string::npos) << o.out;
    EXPECT_EQ(line_starting(o.out, "Check project: Open failed"), "") << o.out;
    // Job 2 ran the project's model under its name; job 3 ran the cube of its own line.
    const auto p2 = test::lines_of(read_text(file("p2.csv")), "\r\n");
    const auto p3 = test::lines_of(read_text(file("p3.csv")), "\r\n");
    ASSERT_GE(p2.size(), 23u);
    ASSERT_GE(p3.size(), 23u);
    EXPECT_EQ(p2[0], "\"Model\",\"Wing\"");
    EXPECT_EQ(p3[0], "\"Model\",\"cube\"");
}

// A job file's second job names another job file: its jobs run in that place, then the
// outer file's third job.
TEST_F(UnattendedRun, QueuedJobsOfANestedFileRunInPlace) {
    const std::string inner = write_jobs("inner.txt", {"--screenshot\t" + file("i1.png"), "--screenshot\t" + file("i2.png")});
    const std::string outer = write_jobs("outer.txt", {"--screenshot\t" + file("o1.png"), "--queue\t" + inner,
                                                       "--screenshot\t" + file("o3.png")});
    const test::ProgramOutcome o = test::wait_for_program(start_plain("nested-", {"--hidden", "--queue", outer}, 5));
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_EQ(o.err, "");
    std::size_t at = o.out.find("Screenshot written: " + file("o1.png"));
    for (const char* shot : {"i1.png", "i2.png", "o3.png"}) at = after(o.out, "Screenshot written: " + file(shot), at);
    EXPECT_NE(at, std::string::npos) << o.out;
    for (const char* shot : {"o1.png", "i1.png", "i2.png", "o3.png"}) EXPECT_TRUE(decode_png(file(shot)).ok) << shot;
}

// A job file whose first job cannot open its project, in a shown window: the screenshot it
// asked for shows the notice, then the process ends with the reason. The second job, whose
// CSV would otherwise be left out without a word under the first job's error, never starts.
TEST_F(UnattendedRun, QueuedJobsNeverStartAfterAShownFirstJobThatCannotOpenItsProject) {
    const std::string project = (folder_ / "missing" / "project.wtproj").string();
    const std::string jobs = write_jobs(
        "first-fails.txt",
        {"--project\t" + project + "\t--screenshot\t" + file("one.png"),
         "--stl\t" + kestrum::test::assets_dir() + "/cube.stl\t--set\tunit=1\t--set\tlevels=0\t--set\tcellMin=180\t"
         "--start\t1\t--csv\t" + file("two.csv")});
    const test::ProgramOutcome o = test::wait_for_program(start_plain("first-fails-", {"--queue", jobs}, 5));
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    EXPECT_NE(o.err.find("Error: Open failed: "), std::string::npos) << o.err;
    EXPECT_TRUE(o.err.ends_with(" (" + project + ")\n")) << o.err;
    EXPECT_TRUE(decode_png(file("one.png")).ok);
    EXPECT_EQ(o.out.find("Queue job 2"), std::string::npos) << o.out;
    EXPECT_FALSE(fs::exists(file("two.csv")));
}

// Pixels within `tolerance` of `rgb` in every channel, in the rows [top, bottom) of the
// columns [left, right); the whole image by default.
struct PixelBox {
    std::uint32_t left = 0, top = 0, right = UINT32_MAX, bottom = UINT32_MAX;
};
int pixels_near(const DecodedPng& png, std::array<int, 3> rgb, int tolerance, PixelBox box = {}) {
    int count = 0;
    for (std::uint32_t y = box.top; y < std::min(box.bottom, png.height); ++y) {
        for (std::uint32_t x = box.left; x < std::min(box.right, png.width); ++x) {
            const std::size_t i = (std::size_t{y} * png.width + x) * 4;
            bool near = true;
            for (int c = 0; c < 3; ++c) near = near && std::abs(png.pixels[i + c] - rgb[c]) <= tolerance;
            count += near ? 1 : 0;
        }
    }
    return count;
}

// Pixels of the notice window's OK button fill, rgb(31, 111, 178), in the middle of the
// screenshot where the notice stands.
int notice_button_pixels(const DecodedPng& png) {
    const std::uint32_t cx = png.width / 2, cy = png.height / 2;
    return pixels_near(png, {31, 111, 178}, 2, {cx - 200, cy - 150, cx + 200, cy + 150});
}

// The second job cannot read its model and shows why in the notice; the third job starts from
// a new scene, whose view no notice covers.
TEST_F(UnattendedRun, QueuedJobsStartWithoutTheNoticeOfAFailedJob) {
    std::ofstream(folder_ / "broken.stl") << "not an STL file\n";
    const std::string jobs = write_jobs("notice.txt", {"--screenshot\t" + file("n1.png"), "--stl\t" + file("broken.stl"),
                                                       "--screenshot\t" + file("n3.png")});
    const test::ProgramOutcome o = test::wait_for_program(start_plain("", {"--hidden", "--queue", jobs}, 5));
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    EXPECT_TRUE(o.err.starts_with("Queue job 2 failed: Could not read the STL file: ")) << o.err;
    EXPECT_TRUE(comes_after(o.out, "Queue job 3: --screenshot ", "Screenshot written: " + file("n3.png"))) << o.out;
    for (const char* shot : {"n1.png", "n3.png"}) {
        const DecodedPng png = decode_png(file(shot));
        ASSERT_TRUE(png.ok) << shot;
        EXPECT_EQ(notice_button_pixels(png), 0) << shot;
    }
}

// The value of a summary line "label","value" of a forces CSV, without its quotes.
std::string summary_value(const std::string& line) {
    const std::size_t comma = line.find("\",\"");
    return comma == std::string::npos ? std::string() : line.substr(comma + 3, line.size() - comma - 4);
}

// A --start run with a CSV and no screenshot ends by itself once its batches are done.
TEST_F(UnattendedRun, ACsvWithoutAScreenshotEndsTheRun) {
    const test::ProgramOutcome o = test::wait_for_program(start("", {"--start", "2", "--csv", file("x.csv")}));
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(line_starting(o.out, "CSV written: " + file("x.csv") + " (windtunnel_cube_").ends_with(".csv)")) << o.out;
    EXPECT_FALSE(line_starting(o.out, "Check end fast (").empty()) << o.out;
    EXPECT_EQ(o.out.find("\nScreenshot "), std::string::npos) << o.out;
    EXPECT_GE(test::lines_of(read_text(file("x.csv")), "\r\n").size(), 23u);
}

// The time and wind columns of both solvers. The cube's metre in cells of at most 180 mm is six
// coarse cells, and u = 0.06: a batch of 32 steps is 32 × 0.06 ÷ 6 = 0.32 D/U. The solver
// thread keeps the set wind (216 km/h by default); the separate solver reports its inflow along
// the start-up ramp of 1600 steps, from a thousandth of the wind on a smoothstep.
TEST_F(UnattendedRun, ShortJobsWriteTheTimeAndTheWindOfEachBatchInTheirCsv) {
    struct Case {
        std::string name;
        std::vector<std::string> env;
        bool ramped;
    };
    const Case cases[] = {{"thread", {}, false}, {"separate", {"KESTRUM_UI_CHILD_SOLVER=1"}, true}};
    std::vector<test::StartedProgram> runs;
    for (const Case& c : cases) runs.push_back(start(c.name + "-", {"--start", "3", "--csv", file(c.name + ".csv")}, c.env));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const test::ProgramOutcome o = test::wait_for_program(runs[i]);
        ASSERT_EQ(o.code, 0) << o.out << o.err;
        const auto lines = test::lines_of(read_text(file(c.name + ".csv")), "\r\n");
        ASSERT_GE(lines.size(), 24u);
        for (std::size_t r = 21; r < lines.size(); ++r) {
            const std::string& row = lines[r];
            const double step = 32.0 * static_cast<double>(r - 20);
            EXPECT_EQ(row.substr(0, row.find(',')), fmt::format("{:.3f}", step * 0.06 / 6.0)) << row;
            double wind = 216.0;
            if (c.ramped) {
                const double s = std::min(step / 1600.0, 1.0);
                wind *= 0.001 + 0.999 * s * s * (3.0 - 2.0 * s);
            }
            EXPECT_EQ(row.substr(row.rfind(',') + 1), fmt::format("{:.1f}", wind)) << row;
        }
    }
}

// A short start-up ramp takes the cube's run past its first flow-through within the run:
// the averaged rows of the CSV are filled and equal the mean of the rows after the averaging
// start.
TEST_F(UnattendedRun, ARunPastItsFirstFlowThroughReportsAveragesOfItsRows) {
    std::vector<std::string> args = kCube;
    for (const char* word : {"--start", "40", "--csv"}) args.emplace_back(word);
    args.push_back(file("avg.csv"));
    const std::vector<std::string> env = {"APPDATA=" + folder_.string(), "LOCALAPPDATA=" + (folder_ / "local").string(),
                                          "KESTRUM_CHECK_FPS=2", "KESTRUM_RAMP_X=0.01"};
    const test::ProgramOutcome o = test::wait_for_program(test::start_program({kestrum::test::program_path(), args, env, folder_, "", 900s, ""}));
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    const auto lines = test::lines_of(read_text(file("avg.csv")), "\r\n");
    ASSERT_GE(lines.size(), 23u);
    const std::string start_text = summary_value(lines[17]);
    ASSERT_FALSE(start_text.empty()) << "the run did not reach averaging: " << lines[18];
    const double start_du = std::stod(start_text);

    struct Row {
        double t, cd, drag;
    };
    std::vector<Row> rows;
    for (std::size_t r = 21; r < lines.size(); ++r) {
        std::vector<double> v;
        std::size_t at = 0;
        for (int k = 0; k < 5; ++k, ++at) {
            const std::size_t comma = lines[r].find(',', at);
            v.push_back(std::stod(lines[r].substr(at, comma - at)));
            at = comma;
        }
        rows.push_back({v[0], v[2], v[4]});
    }
    // Every batch of the run is 32 steps, so every row weighs the same.
    double weight = 0.0, cd = 0.0, drag = 0.0;
    const double half_batch = 0.5 * (rows.back().t - rows[rows.size() - 2].t);
    for (const Row& row : rows) {
        if (row.t < start_du + half_batch) continue;
        weight += 1.0;
        cd += row.cd;
        drag += row.drag;
    }
    ASSERT_GT(weight, 0.0) << "no row after the averaging start " << start_du;
    EXPECT_NEAR(std::stod(summary_value(lines[11])), cd / weight, 2e-4) << "Cd";
    EXPECT_NEAR(std::stod(summary_value(lines[13])), drag / weight, 2e-2 + 1e-3 * std::abs(drag / weight)) << "Drag";
    EXPECT_FALSE(summary_value(lines[15]).empty());  // CdA
}

// The Check runs on the cube without a run, several at once.
TEST_F(UnattendedRun, UnsavedWorkChecksOfNewAndClose) {
    const std::vector<std::string> cube = {"--hidden", "--stl", kestrum::test::assets_dir() + "/cube.stl", "--set", "unit=1"};
    const auto with = [&](std::vector<std::string> extra) {
        extra.insert(extra.begin(), cube.begin(), cube.end());
        return extra;
    };
    const auto exit_model = start_plain("exit-", with({"--check-exit"}), 10);
    const auto exit_empty = start_plain("exit-empty-", {"--hidden", "--check-exit"}, 10);
    // New and ask-close leave the window open: their runs end once their lines are printed.
    const auto fresh = start_plain("new-", with({"--check-new"}), 10);
    const auto save = start_plain("new-save-", with({"--check-new-save"}), 10);
    const auto ask = start_plain("ask-", with({"--ask-close"}), 10);

    const test::ProgramOutcome e = test::wait_for_program(exit_model);
    EXPECT_EQ(e.code, 0) << e.out << e.err;
    EXPECT_EQ(lines_starting(e.out, "Check "), (std::vector<std::string>{"Check exit: unsaved = true",
                                                              "Check exit: still open, prompt present(\"Save question\")",
                                                              "Check exit: answer Don't save"}))
        << e.out;

    const test::ProgramOutcome n = test::wait_for_program(exit_empty);
    EXPECT_EQ(n.code, 0) << n.out << n.err;
    EXPECT_EQ(lines_starting(n.out, "Check "), std::vector<std::string>{"Check exit: unsaved = false"});

    const std::string before =
        "Check new: before: model true, unsaved (false, false, true), batches 0, steps 0, project none";
    const test::ProgramOutcome f = test::wait_for_program(fresh);
    EXPECT_EQ(f.code, 0) << f.out << f.err;
    EXPECT_EQ(lines_starting(f.out, "Check "),
              (std::vector<std::string>{before, "Check new: asked (unsaved work) -> Don't save",
                                        "Check new: after: message \"New, empty scene.\", model false, source false, "
                                        "simulation false, plan false, vertices false, project none, status \"\""}))
        << f.out << f.err;

    const test::ProgramOutcome s = test::wait_for_program(save);
    EXPECT_EQ(s.code, 0) << s.out << s.err;
    EXPECT_EQ(lines_starting(s.out, "Check "),
              (std::vector<std::string>{before, "Check new: asked (unsaved work) -> Save",
                                        "Check new: after: message \"Save the project first (give it a name), then "
                                        "try again.\", model true, source true, simulation false, plan true, "
                                        "vertices true, project none, status \"\""}))
        << s.out << s.err;

    const test::ProgramOutcome a = test::wait_for_program(ask);
    EXPECT_EQ(a.code, 0) << a.out << a.err;
    EXPECT_EQ(lines_starting(a.out, "Check "), std::vector<std::string>{"Check ask-close: unsaved = true"}) << a.err;
}

// The checks and the frame statistics of runs that end with their outputs once their batches
// are done: every line asked for is printed before the outputs end the run.
TEST_F(UnattendedRun, UnsavedWorkChecksPrintTheirLinesBeforeTheRunEnds) {
    // A run with a screenshot to take closes without asking; one that writes its CSV asks.
    const auto exit = start("exit-", {"--start", "2", "--check-exit", "--csv", file("exit.csv")});
    const auto ask = start("ask-", {"--start", "2", "--ask-close", "--screenshot", file("ask.png")});
    const auto fresh = start("new-", {"--start", "2", "--check-new", "--screenshot", file("new.png")});
    const auto stats = start("stats-", {"--start", "1", "--frame-stats", "4", "--csv", file("stats.csv")});

    const test::ProgramOutcome e = test::wait_for_program(exit);
    EXPECT_EQ(e.code, 0) << e.out << e.err;
    EXPECT_EQ(lines_starting(e.out, "Check exit: "),
              (std::vector<std::string>{"Check exit: unsaved = true",
                                        "Check exit: still open, prompt present(\"Save question\")",
                                        "Check exit: answer Don't save"}))
        << e.out;
    // The answer closes the window in the frame whose outputs end the job.
    EXPECT_TRUE(comes_after(e.out, "Check exit: answer Don't save\n", "CSV written: " + file("exit.csv"))) << e.out;

    const test::ProgramOutcome a = test::wait_for_program(ask);
    EXPECT_EQ(a.code, 0) << a.out << a.err;
    EXPECT_TRUE(comes_after(a.out, "Check ask-close: unsaved = true\n", "Screenshot written: " + file("ask.png")))
        << a.out;

    const test::ProgramOutcome n = test::wait_for_program(fresh);
    EXPECT_EQ(n.code, 0) << n.out << n.err;
    const auto new_lines = lines_starting(n.out, "Check new: ");
    ASSERT_EQ(new_lines.size(), 3u) << n.out;
    EXPECT_TRUE(new_lines[0].starts_with("Check new: before: model true, unsaved (true, false, true), batches ")) << n.out;
    EXPECT_EQ(new_lines[1], "Check new: asked (unsaved work) -> Don't save");
    EXPECT_TRUE(new_lines[2].starts_with("Check new: after: message \"New, empty scene.\", model false")) << n.out;
    EXPECT_TRUE(comes_after(n.out, new_lines[2], "Screenshot written: " + file("new.png"))) << n.out;

    const test::ProgramOutcome f = test::wait_for_program(stats);
    EXPECT_EQ(f.code, 0) << f.out << f.err;
    const std::string frames = line_starting(f.out, "Check frames: ");
    ASSERT_FALSE(frames.empty()) << f.out;
    EXPECT_TRUE(comes_after(f.out, frames, "\nCheck devices: one device · run ")) << f.out;
    EXPECT_TRUE(comes_after(f.out, "\nCheck devices: ", "CSV written: " + file("stats.csv"))) << f.out;
}

// The streamline and smoke views of hidden runs, each with an empty driver cache: the
// particle kernel is compiled on its first dispatch inside the run, and the run still ends
// with its screenshot. The free-stream colours on the sRGB surface: lines (232, 211, 167),
// smoke sprites (244, 222, 173).
TEST_F(UnattendedRun, TheStreamlineAndSmokeViewsShowTheFreeStreamColours) {
    struct Case {
        std::string view;
        std::vector<std::string> extra;
        std::array<int, 3> rgb;
        int tolerance;
    };
    const std::vector<Case> cases = {{"lines", {"--set", "linesRefresh=interval"}, {232, 211, 167}, 12},
                                     {"smoke", {}, {244, 222, 173}, 16}};
    std::vector<test::StartedProgram> runs;
    for (const Case& c : cases) {
        std::vector<std::string> args = kCube;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.insert(args.end(), {"--view", c.view, "--start", "60", "--screenshot", file(c.view + ".png")});
        const fs::path cache = folder_ / ("driver-" + c.view);
        fs::create_directories(cache);
        const std::vector<std::string> env = {"APPDATA=" + folder_.string(),
                                              "LOCALAPPDATA=" + (folder_ / "local").string(), "KESTRUM_CHECK_FPS=2",
                                              "MESA_SHADER_CACHE_DIR=" + cache.string()};
        runs.push_back(test::start_program({kestrum::test::program_path(), args, env, folder_, c.view + "-", 900s, ""}));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.view);
        const test::ProgramOutcome o = test::wait_for_program(runs[i]);
        ASSERT_EQ(o.code, 0) << o.out << o.err;
        EXPECT_NE(o.out.find("Screenshot written: " + file(c.view + ".png") + "\n"), std::string::npos) << o.out;
        const DecodedPng png = decode_png(file(c.view + ".png"));
        ASSERT_TRUE(png.ok);
        EXPECT_GE(pixels_near(png, c.rgb, c.tolerance), 1000);
    }
}

TEST_F(UnattendedRun, ThePressureViewColoursTheCubeBySuction) {
    const auto run = start("pressure-", {"--view", "pressure", "--start", "60", "--screenshot", file("p.png")});
    const test::ProgramOutcome o = test::wait_for_program(run);
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("Screenshot written: " + file("p.png") + "\n"), std::string::npos) << o.out;
    const DecodedPng png = decode_png(file("p.png"));
    ASSERT_TRUE(png.ok);
    // The cube is the only bright object (the background and the floor stay below red 150);
    // suction on its side and top faces is drawn blue, the model's own grey is not.
    int model = 0, suction = 0;
    for (std::size_t i = 0; i + 3 < png.pixels.size(); i += 4) {
        const int r = png.pixels[i], b = png.pixels[i + 2];
        if (r <= 150) continue;
        ++model;
        if (b - r >= 40) ++suction;
    }
    EXPECT_GT(model, 1000);
    EXPECT_GE(suction, 100) << "of " << model << " model pixels";
}

// --freeze: a Freeze loop recorded from the start, stopped after 6 batches and played back
// before the screenshot of the 8th batch.
TEST_F(UnattendedRun, TheFreezeRunRecordsPlaysAndThenTakesItsScreenshot) {
    const auto run = start("freeze-", {"--start", "8", "--freeze", "6", "--screenshot", file("s.png")});
    const test::ProgramOutcome o = test::wait_for_program(run);
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    const std::string stop = line_starting(o.out, "Check freeze: stop after ");
    const std::string play = line_starting(o.out, "Check freeze: play ");
    const std::string shot = "Screenshot written: " + file("s.png");
    ASSERT_FALSE(stop.empty()) << o.out;
    ASSERT_FALSE(play.empty()) << o.out;
    EXPECT_LT(o.out.find(stop), o.out.find(play));
    EXPECT_LT(o.out.find(play), o.out.find(shot + "\n")) << o.out;

    // "stop after 6 batches, F frames" and "play F / C frames, f = …, every E steps": the
    // loop plays the frames it held at the stop, at most its capacity.
    unsigned batches = 0, frames = 0, played = 0, capacity = 0, every = 0;
    ASSERT_EQ(std::sscanf(stop.c_str(), "Check freeze: stop after %u batches, %u frames", &batches, &frames), 2) << stop;
    ASSERT_EQ(std::sscanf(play.c_str(), "Check freeze: play %u / %u frames, f = %*s every %u steps", &played,
                          &capacity, &every), 3) << play;
    EXPECT_GE(batches, 6u);
    EXPECT_GE(frames, 2u);
    EXPECT_EQ(played, frames);  // nothing is captured after the stop
    EXPECT_LE(played, capacity);
    EXPECT_GE(every, 1u);
    EXPECT_TRUE(decode_png(file("s.png")).ok);
}

}  // namespace
}  // namespace kestrum
