// The kestrum executable as a whole: arguments in, exit code and error line out.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/program_run.hpp"
#include "shared/fixture_paths.hpp"
#include "support/program_paths.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using kestrum::test::has_line_starting;
using kestrum::test::lines_of;
using Outcome = kestrum::test::ProgramOutcome;

// A private settings folder (APPDATA) so the user's own files are never read.
class Entry : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("kestrum-entry-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "kestrum");
    }
    void TearDown() override { fs::remove_all(folder_); }

    // `stop_at`: a run that never ends by itself is stopped once a line of its standard
    // output begins with this text (the code is then -1).
    Outcome run(const std::vector<std::string>& args, std::vector<std::string> env = {},
                std::chrono::seconds limit = std::chrono::seconds(60), std::string_view stop_at = {}) {
        env.push_back("APPDATA=" + folder_.string());
        env.push_back("LOCALAPPDATA=" + (folder_ / "local").string());
        if (shared_driver_cache_) env.push_back(kestrum::test::shared_driver_cache_variable());
        return kestrum::test::run_program({kestrum::test::program_path(), args, env, folder_, "", limit, std::string(stop_at)});
    }

    fs::path folder_;
    bool shared_driver_cache_ = true;  // off: the program places the driver's cache itself
};

constexpr const char* kNoAdapter = "kestrum: could not start the window: No GPU adapter for this window\n";
constexpr std::string_view kBackends = "KESTRUM_BACKENDS";

TEST_F(Entry, ExitCodesAndErrorLines) {
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* err;
    };
    const Case cases[] = {
        {{"--frobnicate"}, 1, "Error: unknown argument --frobnicate\n"},
        {{"--hidden", "--probe-vulkan"}, 1, "Error: unknown argument --probe-vulkan\n"},
        {{"--probe-vulkan", "--frobnicate"}, 0, ""},
        {{"--hidden", "--start", "-5"}, 1, "Error: invalid digit found in string\n"},
        {{"--set", "perfPrio=nan"}, 1, "Error: --set perfPrio needs a finite number\n"},
        {{"--hidden", "--start", "3", "--wind-at", "2=nan"}, 1, "Error: --wind-at needs a finite number\n"},
        {{"--hidden", "--wind-at", "2=inf"}, 1, "Error: --wind-at needs a finite number\n"},
        // Accepted command lines go on to the window; with no backend named it cannot start.
        {{"--hidden", "--set", "speed=80", "--view", "slice"}, 1, kNoAdapter},
        {{}, 1, kNoAdapter},
    };
    for (const Case& c : cases) {
        const Outcome o = run(c.args, {std::string(kBackends) + "="});
        const std::string shown = c.args.empty() ? "(none)" : c.args.front();
        EXPECT_EQ(o.code, c.code) << shown;
        EXPECT_EQ(o.err, c.err) << shown;
        EXPECT_EQ(o.out, "") << shown;
    }
}

TEST_F(Entry, AHiddenRunEndsWithTheErrorOfAModelItCannotRead) {
    const std::string missing = (folder_ / "missing.stl").string();
    const Outcome o = run({"--hidden", "--stl", missing});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "Error: Could not read the STL file: no such file (" + missing + ")\n");
}

TEST_F(Entry, VulkanProbeFailsWithoutADriver) {
    const Outcome o = run({"--probe-vulkan"}, {"VK_ICD_FILENAMES=" + (folder_ / "no-driver.json").string()});
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.err, "");
}

TEST_F(Entry, WithoutAVulkanDriverTheWindowCannotStart) {
    const std::string no_driver = "VK_ICD_FILENAMES=" + (folder_ / "no-driver.json").string();
    const Outcome o = run({"--hidden"}, {no_driver});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "kestrum: Vulkan is not usable on this PC (driver test failed), using DirectX 12\n");
    EXPECT_EQ(o.err, kNoAdapter);

    // A backend list, even an empty one, skips the driver test in the child.
    const Outcome named = run({"--hidden"}, {no_driver, std::string(kBackends) + "="});
    EXPECT_EQ(named.code, 1);
    EXPECT_EQ(named.out, "");
    EXPECT_EQ(named.err, kNoAdapter);
}

TEST_F(Entry, AHiddenRunOpensItsGpuAndReportsIt) {
    const Outcome o = run({"--hidden"}, {}, std::chrono::seconds(90), "kestrum present: ");
    EXPECT_EQ(o.code, -1) << o.err;  // it runs until stopped
    EXPECT_EQ(o.err, "");
    const auto lines = lines_of(o.out);
    // The pipeline-cache folder is made on first use, so a fresh home reports a new cache.
    ASSERT_EQ(lines.size(), 5u) << o.out;
    EXPECT_EQ(lines[0], "kestrum devices: one device");
    EXPECT_TRUE(lines[1].starts_with("kestrum GPU: llvmpipe (")) << lines[1];
    EXPECT_NE(lines[1].find(") (Vulkan, driver llvmpipe Mesa "), std::string::npos) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("kestrum GPU memory detected: ")) << lines[2];
    EXPECT_TRUE(lines[2].ends_with(" GB")) << lines[2];
    const std::string figure = lines[2].substr(29, lines[2].size() - 32);
    EXPECT_EQ(figure.size() - figure.find('.'), 2u) << figure;  // one decimal
    EXPECT_TRUE(lines[3].starts_with("kestrum pipeline cache: ")) << lines[3];
    EXPECT_TRUE(lines[3].ends_with(" (new)")) << lines[3];
    EXPECT_TRUE(lines[4].starts_with("kestrum present: ")) << lines[4];

    // Frames keep coming without complaints until the run is stopped.
    const Outcome drawing = run({"--hidden"}, {"KESTRUM_CHECK_FPS=30"}, std::chrono::seconds(6));
    EXPECT_EQ(drawing.code, -1);
    EXPECT_EQ(drawing.err, "");
}

TEST_F(Entry, PresentModeAndDeviceModeFromTheEnvironment) {
    struct Case {
        std::string env;
        std::string line;
    };
    const Case cases[] = {
        {"KESTRUM_PRESENT=fifo", "kestrum present: Fifo, frame limit vsync"},
        {"KESTRUM_DUAL=auto", "kestrum devices: one device (fallback: no separate compute queue family)"},
    };
    for (const Case& c : cases) {
        const std::string prefix = c.line.substr(0, c.line.find(':') + 1);
        const Outcome o = run({"--hidden"}, {c.env}, std::chrono::seconds(90), prefix);
        EXPECT_NE(o.out.find(c.line + "\n"), std::string::npos) << c.env << "\n" << o.out << o.err;
    }
    const Outcome dual = run({"--hidden"}, {"KESTRUM_DUAL=dual"}, std::chrono::seconds(90));
    EXPECT_EQ(dual.code, 1);
    EXPECT_EQ(dual.err, "kestrum: could not start the window: no separate compute queue family\n");
    EXPECT_EQ(dual.out, "");
}

TEST_F(Entry, PipelineCacheFileIsReportedNewThenWithItsSize) {
    // A link at the folder's place gives no cache and no line, and nothing is written through it.
    fs::create_directories(folder_ / "elsewhere");
    fs::create_directories(folder_ / "local" / "kestrum");
    fs::create_directory_symlink(folder_ / "elsewhere", folder_ / "local" / "kestrum" / "pipeline-cache");
    const Outcome linked = run({"--hidden"}, {}, std::chrono::seconds(90), "kestrum present: ");
    EXPECT_EQ(linked.out.find("kestrum pipeline cache"), std::string::npos) << linked.out;
    EXPECT_TRUE(fs::is_empty(folder_ / "elsewhere"));
    fs::remove(folder_ / "local" / "kestrum" / "pipeline-cache");

    // On a fresh home the first start makes the folder, closed to other users, with the
    // driver's own shader cache in it (unless the user placed that elsewhere).
    const fs::path cache_folder = folder_ / "local" / "kestrum" / "pipeline-cache";
    const bool driver_cache_placed = std::getenv("MESA_SHADER_CACHE_DIR") || std::getenv("MESA_GLSL_CACHE_DIR");
    shared_driver_cache_ = false;
    const Outcome first = run({"--hidden"}, {}, std::chrono::seconds(90), "kestrum present: ");
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(cache_folder))) << first.out;
    EXPECT_EQ(fs::status(cache_folder).permissions() & fs::perms::all, fs::perms::owner_all);
    if (!driver_cache_placed) {
        EXPECT_TRUE(fs::is_directory(cache_folder / "driver" / "mesa_shader_cache"));
    }
    const std::string prefix = "kestrum pipeline cache: " + cache_folder.string() + "/";
    const std::size_t at = first.out.find(prefix);
    ASSERT_NE(at, std::string::npos) << first.out;
    const std::size_t end = first.out.find(" (new)\n", at);
    ASSERT_NE(end, std::string::npos) << first.out;
    const fs::path file = first.out.substr(at + 24, end - at - 24);
    EXPECT_EQ(file.parent_path(), cache_folder);

    shared_driver_cache_ = true;
    // Data that is no cache of this device still counts with its size.
    std::ofstream(file, std::ios::binary) << std::string(2'260'000, 'x');
    const Outcome second = run({"--hidden"}, {}, std::chrono::seconds(90), "kestrum present: ");
    EXPECT_NE(second.out.find("kestrum pipeline cache: " + file.string() + " (2.3 MB)\n"), std::string::npos)
        << second.out;

    const Outcome off = run({"--hidden"}, {"KESTRUM_NO_PIPELINE_CACHE="}, std::chrono::seconds(90), "kestrum present: ");
    EXPECT_EQ(off.out.find("kestrum pipeline cache"), std::string::npos) << off.out;
}

TEST_F(Entry, NoDisplayEndsTheRunBeforeTheArgumentsAreRead) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view v(*e);
        if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY="))
            env.emplace_back(v.substr(0, v.find('=') + 1));
    }
    // Empty display names: the window system finds no display.
    const Outcome o = run({"--frobnicate"}, env);
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(o.err.starts_with("Error: ")) << o.err;
    EXPECT_EQ(o.err.find("unknown argument"), std::string::npos) << o.err;
}

// settings.json as a named pipe: a run that reads it says so on standard error and goes
// on with the default settings at once; a hidden run does not read it at all.
TEST_F(Entry, HiddenRunsNeverReadSettings) {
    const fs::path pipe = folder_ / "kestrum" / "settings.json";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const Outcome hidden = run({"--frobnicate", "--hidden"}, {}, std::chrono::seconds(30));
    EXPECT_EQ(hidden.code, 1);
    EXPECT_EQ(hidden.err, "Error: unknown argument --frobnicate\n");

    const Outcome shown = run({"--frobnicate"}, {}, std::chrono::seconds(30));
    EXPECT_EQ(shown.code, 1);
    EXPECT_EQ(shown.err, "kestrum: " + pipe.string() +
                             " not read (not a regular file); the default settings stay\n"
                             "Error: unknown argument --frobnicate\n");
}

// What the program reads at start-up, each replaced by something no reader may wait on or
// read whole: the window opens all the same, with the defaults, and says what it skipped.
// The model it cannot open is told on standard error too, as the window has no notice yet.
TEST_F(Entry, AWindowedRunStartsPastUnreadableFilesAndTellsTheirErrors) {
    const fs::path settings = folder_ / "kestrum" / "settings.json";
    const fs::path recent = folder_ / "kestrum" / "recent-wtproj.txt";
    ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
    fs::create_directories(recent);
    const std::string missing = (folder_ / "missing.stl").string();
    const Outcome o = run({"--stl", missing, "--check-exit"}, {}, std::chrono::seconds(120));
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_TRUE(has_line_starting(o.out, "Check exit: unsaved = false")) << o.out;
    EXPECT_EQ(o.err, "kestrum: " + recent.string() + " not read (is a folder); the recent-project list starts empty\n"
                     "kestrum: " + settings.string() + " not read (not a regular file); the default settings stay\n"
                     "kestrum: Could not open the model: " + missing +
                     " - The file is not a valid STL (binary or ASCII). Export it again from your CAD program as "
                     "STL. - (no such file)\n");
}

// A job file that is no regular file ends the run at once with the reason and the file.
TEST_F(Entry, AQueueFileThatCannotBeReadEndsTheRunNamingIt) {
    const fs::path pipe = folder_ / "jobs.fifo";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string jobs_folder = (folder_ / "kestrum").string();
    struct Case {
        std::string file;
        std::string reason;
    };
    const Case cases[] = {{pipe.string(), "not a regular file"},
                          {"/dev/zero", "not a regular file"},
                          {jobs_folder, "is a folder"}};
    for (const Case& c : cases) {
        const Outcome o = run({"--hidden", "--queue", c.file}, {}, std::chrono::seconds(30));
        EXPECT_EQ(o.code, 1) << c.file;
        EXPECT_EQ(o.err, "Error: " + c.reason + " (--queue file " + c.file + ")\n");
        EXPECT_EQ(o.out, "") << c.file;
    }
}

// The index of the first line at or after `from` that begins with `prefix`; the count of
// lines when none does.
std::size_t find_line(const std::vector<std::string>& lines, std::string_view prefix, std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i].starts_with(prefix)) return i;
    }
    return lines.size();
}

// The batch count N of a "… after N batches…" line.
unsigned long batches_in(const std::string& line) {
    const std::size_t at = line.find(" after ");
    return at == std::string::npos ? 0 : std::stoul(line.substr(at + 7));
}

// The sample cube at 180 mm cells, some 39,000 cells: fast for three batches, then mid for
// three, with the wind changed once on the way; the pipeline cache is saved from the run. The
// hidden window draws 5 frames a second, as unattended jobs do, to leave the cores to the solver.
TEST_F(Entry, ASwitchedRunChangesSolverAndWindAndEndsByItself) {
    fs::create_directories(folder_ / "local" / "kestrum" / "pipeline-cache");
    const Outcome o = run({"--hidden", "--stl", kestrum::test::assets_dir() + "/cube.stl", "--set", "unit=1", "--set",
                           "levels=0", "--set", "cellMin=180", "--start", "3", "--switch", "mid", "--wind-at", "2=150"},
                          {"KESTRUM_CHECK_FPS=5"}, std::chrono::seconds(600));
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    const std::vector<std::string> lines = lines_of(o.out);

    // The unattended start shows its start-up timeline, from before the window to the first
    // flow steps, with the solver's first batch on the way.
    std::size_t step = find_line(lines, "Startup   0.00 s \u00b7 Start (fast)");
    ASSERT_LT(step, lines.size()) << o.out;
    for (const char* event : {"window and GPU ready", "solver: shaders compiled", "solver: first batch done (",
                              "first flow steps on screen"}) {
        std::size_t next = step + 1;
        while (next < lines.size() && !(lines[next].starts_with("Startup ") &&
                                        lines[next].find(std::string("\u00b7 ") + event) != std::string::npos))
            ++next;
        ASSERT_LT(next, lines.size()) << event << "\n" << o.out;
        step = next;
    }

    const std::size_t wind = find_line(lines, "Check wind 216 -> 150 km/h after ");
    ASSERT_LT(wind, lines.size()) << o.out;
    EXPECT_GE(batches_in(lines[wind]), 2u);
    EXPECT_EQ(find_line(lines, "Check wind ", wind + 1), lines.size()) << "the wind changes once";

    const std::size_t to_mid = find_line(lines, "Check switch fast -> mid after ");
    ASSERT_LT(to_mid, lines.size()) << o.out;
    EXPECT_GE(batches_in(lines[to_mid]), 3u);
    EXPECT_NE(lines[to_mid].find(" batches; geometry cache (hits, misses) ("), std::string::npos) << lines[to_mid];

    // The Apply of the switch on the start-up timeline, up to the first flow steps of mid.
    std::size_t at = find_line(lines, "Startup   0.00 s \u00b7 Apply (mid)", to_mid);
    ASSERT_LT(at, lines.size()) << o.out;
    for (const char* step : {"old run stopped", "before the memory check", "solver run starting",
                             "first flow steps on screen"}) {
        std::size_t next = at + 1;
        while (next < lines.size() && !(lines[next].starts_with("Startup ") && lines[next].ends_with(step))) ++next;
        ASSERT_LT(next, lines.size()) << step << "\n" << o.out;
        at = next;
    }

    const std::size_t end = find_line(lines, "Check switch end mid after ", to_mid);
    ASSERT_LT(end, lines.size()) << o.out;
    EXPECT_GE(batches_in(lines[end]), 3u);
    EXPECT_GT(end, at);

    // The next start reads the cache the run saved.
    const Outcome next = run({"--hidden"}, {}, std::chrono::seconds(60), "kestrum pipeline cache: ");
    const std::vector<std::string> next_lines = lines_of(next.out);
    const std::size_t cache = find_line(next_lines, "kestrum pipeline cache: ");
    ASSERT_LT(cache, next_lines.size()) << next.out << next.err;
    EXPECT_TRUE(next_lines[cache].ends_with(" MB)")) << next_lines[cache];
}

}  // namespace
