// The end-of-run outputs of an unattended run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/record/finished_recordings.hpp"
#include "app/record/freeze_loop_saving.hpp"
#include "app/record/png_writer.hpp"
#include "app/shell/app_state.hpp"
#include "app/shell/automation_outputs.hpp"
#include "app/shell/frame_stats.hpp"
#include "refine/levels/refinement_geometry.hpp"

namespace kestrum {
namespace {

TEST(ProjectPreview, SizeOfThePreview) {
    struct Case {
        std::uint32_t w, h, rows;
    };
    // The preview is 640 pixels wide, so its height is 640 × h / w in whole rows. 100 × 1 gives
    // 6.4 and so 6 rows, 3000 × 1 would give less than one row and is held at 1, and a width of 0
    // counts as 1, which makes 640 × 5 = 3200 instead of a division by zero.
    const Case cases[] = {{1920, 1080, 360}, {1, 1, 640}, {100, 1, 6}, {1600, 950, 380}, {3000, 1, 1}, {0, 5, 3200}};
    for (const Case& c : cases) EXPECT_EQ(preview_height(c.w, c.h), c.rows) << c.w << " x " << c.h;
}

TEST(ProjectPreview, PixelsAverageTheirSourceBox) {
    // 1280 × 2 gives one row of 640, each pixel the mean of a 2 × 2 source box.
    const std::uint32_t w = 1280, h = 2;
    // The boxes checked below exist only with a single output row, so another height stops the
    // test here.
    ASSERT_EQ(preview_height(w, h), 1u);
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4, 0);
    auto set = [&](std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        // Four bytes a pixel, rows without padding: pixel (1279, 1) starts at byte (1 × 1280 +
        // 1279) × 4 = 10236. The alpha of 7 differs from 255, so an alpha copied or averaged from
        // the source would show in the result.
        std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
        p[0] = r, p[1] = g, p[2] = b, p[3] = 7;
    };
    set(0, 0, 10, 0, 255), set(1, 0, 11, 0, 255), set(0, 1, 12, 0, 255), set(1, 1, 14, 3, 255);
    set(1279, 1, 200, 100, 50);
    const auto out = reduce_to_preview(w, h, px);
    // A result of the wrong size ends the test before the four-byte ranges at its begin and end
    // are formed from it.
    ASSERT_EQ(out.size(), 640u * 4);
    // (10 + 11 + 12 + 14) / 4 = 11.75 → 11; 3 / 4 → 0; alpha always 255.
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 4), (std::vector<std::uint8_t>{11, 0, 255, 255}));
    // The last output pixel covers columns 1278 and 1279 of both rows. Three of these four pixels
    // are still zero, so the mean is a quarter of the one that was set: 200 / 4 = 50, 100 / 4 =
    // 25, and 50 / 4 = 12.5, which drops to 12.
    EXPECT_EQ(std::vector<std::uint8_t>(out.end() - 4, out.end()), (std::vector<std::uint8_t>{50, 25, 12, 255}));

    // Upscaling (1 × 1 → 640 × 640) repeats the one pixel.
    const std::vector<std::uint8_t> one = {9, 8, 7, 0};
    const auto big = reduce_to_preview(1, 1, one);
    ASSERT_EQ(big.size(), 640u * 640 * 4);
    // Column 639 of row 639 is the output pixel farthest from the start, where a source index that
    // grows past the 1 × 1 image would show. The source alpha of 0 becomes 255 here too.
    EXPECT_EQ(std::vector<std::uint8_t>(big.end() - 4, big.end()), (std::vector<std::uint8_t>{9, 8, 7, 255}));
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// A private folder for the files the outputs write.
class EndOfRun : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep test processes that run side by side, and
        // the tests of one process, out of each other's files.
        folder_ = fs::temp_directory_path() / ("kestrum-outputs-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A process that was killed leaves its folder behind, and process ids come round again.
        // Old files would upset the tests that check which files exist or count them.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    // The two streams are kept apart because failure lines go to stderr and the written and Check
    // lines to stdout. A test can then demand that one stream stays empty while it compares the
    // other.
    struct Printed {
        std::string out;
        std::string err;
    };
    // Runs the outputs once with both streams captured. The image has three forms: no value means
    // that no screenshot is made, an error stands for a failed read-back, and pixels are written
    // to the screenshot path.
    Printed outputs(AppState& state, const std::optional<std::expected<RgbaImage, std::string>>& image) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        write_end_of_run_outputs(state, image);
        Printed p;
        // Both captures are ended before anything is checked, since GoogleTest allows one capture
        // per stream at a time and a later call would otherwise abort.
        p.out = testing::internal::GetCapturedStdout();
        p.err = testing::internal::GetCapturedStderr();
        return p;
    }

    fs::path folder_;
};

// The smallest image with two different pixels: 2 × 1 × 4 = 8 bytes. Tests call it again to get
// the same pixels for comparison.
RgbaImage two_by_one() { return RgbaImage{2, 1, {1, 2, 3, 255, 4, 5, 6, 255}}; }

// The counters of the geometry cache as the Check end line writes them.
std::string cache_pair() {
    // The numbers are read when the expected text is built, after the outputs have run, because
    // other tests in the same process may have moved the counters. Geometry work between the
    // outputs and this call would make the two texts differ.
    const GeometryCacheCounters& c = geometry_cache_counters();
    return "(" + std::to_string(c.hits.load()) + ", " + std::to_string(c.misses.load()) + ")";
}

// With everything present the order is CSV, end line, domain warnings, domain details, memory
// line, screenshot. The comparison covers the whole text after the CSV line, so an added, missing
// or moved line fails it.
TEST_F(EndOfRun, RunWithForcesWritesEveryOutputInOrder) {
    AppState state;
    state.csv_path = (folder_ / "forces.csv").string();
    state.screenshot_path = (folder_ / "shot.png").string();
    state.start_batches = 2;
    state.scene_status = "";
    state.run_info = RunStats{};
    state.run_info->steps = 64;
    // Two records match the two batches asked for, so the run counts as complete and the CSV has
    // rows to write.
    state.force_history = {{0.5, 0.3, 0.0, 1.0, 0.0, 0.0}, {1.0, 0.31, 0.0, 1.1, 0.0, 0.0}};
    SetupSummary summary;
    summary.warnings = {"first warning", "second warning"};
    summary.summary = "the details";
    // The memory line takes its two byte counts from different places: 123456 from the set-up
    // summary as the estimate, 65432 from the grid report as the solver's share. Different values
    // make a mix-up visible.
    summary.gpu_bytes = 123456;
    summary.total_cells = 39000;
    state.setup_summary = summary;
    state.grid_report = GridReport{180.0, 39000, 65432};
    state.model_summary = ModelSummary{};
    // The CSV line names the model by its file name without the extension, so cube.stl shows up as
    // windtunnel_cube_.
    state.model_summary->name = "cube.stl";

    const Printed p = outputs(state, two_by_one());
    EXPECT_EQ(p.err, "");
    // The text stops after the model's name because the rest of that line is not fixed by this
    // test. Everything behind its line break is compared exactly.
    const std::string csv_line = "CSV written: " + *state.csv_path + " (windtunnel_cube_";
    ASSERT_TRUE(p.out.starts_with(csv_line)) << p.out;
    const std::size_t end_at = p.out.find("\n") + 1;
    EXPECT_EQ(p.out.substr(end_at),
              "Check end fast (); geometry cache (hits, misses) " + cache_pair() +
                  "\n"
                  "Check domain warning: first warning\n"
                  "Check domain warning: second warning\n"
                  "Check domain details: the details\n"
                  "Check vram: estimate 123456 B, solver 65432 B, cells 39000\n"
                  "Screenshot written: " +
                  *state.screenshot_path + "\n");
    EXPECT_FALSE(state.outputs_failed);
    EXPECT_TRUE(state.exit_requested);
    // Encoding the same two pixels again gives the size to expect, so the check holds without a
    // number that would change with the PNG writer.
    EXPECT_EQ(fs::file_size(*state.screenshot_path), encode_png(2, 1, two_by_one().pixels).size());
    EXPECT_TRUE(fs::file_size(*state.csv_path) > 0);
}

// Each row breaks one thing, or adds a run error to a missing run. The end line must still appear,
// the screenshot must be written unless its own read-back failed, and the job must both count as
// failed and ask to exit.
TEST_F(EndOfRun, FailuresArePrintedAndTheOtherOutputsFollow) {
    struct Case {
        const char* name;
        bool with_run;
        bool csv_in_missing_folder;
        bool screenshot_fails;
        std::optional<std::string> last_error;
        const char* err;
    };
    // FOLDER is a placeholder, since the real folder is known only once the fixture has made it. A
    // CSV that was asked for without a run counts as a failure, and a run error is printed ahead
    // of it.
    const Case cases[] = {
        {"no run", false, false, false, std::nullopt, "CSV failed: no run\n"},
        {"missing folder", true, true, false, std::nullopt,
         "CSV failed: No such file or directory (os error 2) (FOLDER/missing/forces.csv)\n"},
        {"read-back", true, false, true, std::nullopt, "Screenshot failed: device lost (FOLDER/shot.png)\n"},
        {"run error", false, false, false, "Wind speed refused", "Run failed: Wind speed refused\nCSV failed: no run\n"},
    };
    for (const Case& c : cases) {
        AppState state;
        state.start_batches = 2;
        state.last_error = c.last_error;
        fs::path csv = folder_ / "forces.csv";
        if (c.csv_in_missing_folder) csv = folder_ / "missing" / "forces.csv";
        state.csv_path = csv.string();
        state.screenshot_path = (folder_ / "shot.png").string();
        if (c.with_run) {
            state.run_info = RunStats{};
            state.force_history = {{0.5, 0.3, 0.0, 1.0, 0.0, 0.0}};
        }
        // The cases share one folder, and the first two write shot.png. Left in place, that file
        // would make the failed read-back look as if it had written a screenshot.
        fs::remove(*state.screenshot_path);
        // Naming the type on the first branch gives the conditional a common type, to which the
        // image of the other branch converts.
        const std::expected<RgbaImage, std::string> image =
            c.screenshot_fails ? std::expected<RgbaImage, std::string>(std::unexpected("device lost")) : two_by_one();
        const Printed p = outputs(state, image);
        std::string err = c.err;
        // A row holds the placeholder at most once, so one replacement of its 6 characters is
        // enough, and rows without it pass through unchanged.
        if (const std::size_t at = err.find("FOLDER"); at != std::string::npos) err.replace(at, 6, folder_.string());
        EXPECT_EQ(p.err, err) << c.name;
        EXPECT_TRUE(state.outputs_failed) << c.name;
        EXPECT_TRUE(state.exit_requested) << c.name;
        EXPECT_NE(p.out.find("Check end fast ("), std::string::npos) << c.name;
        EXPECT_EQ(fs::exists(*state.screenshot_path), !c.screenshot_fails) << c.name;
    }
}

// A job without a screenshot writes its CSV and its Check lines and ends all the same.
TEST_F(EndOfRun, WithoutAScreenshotTheOtherOutputsComeAndTheJobEnds) {
    AppState state;
    state.csv_path = (folder_ / "forces.csv").string();
    state.start_batches = 2;
    state.run_info = RunStats{};
    state.force_history = {{0.5, 0.3, 0.0, 1.0, 0.0, 0.0}, {1.0, 0.31, 0.0, 1.1, 0.0, 0.0}};
    const Printed p = outputs(state, std::nullopt);
    EXPECT_EQ(p.err, "");
    // No model summary is set here, so the name part of the CSV line falls back to "model".
    EXPECT_TRUE(p.out.starts_with("CSV written: " + *state.csv_path + " (windtunnel_model_")) << p.out;
    EXPECT_NE(p.out.find("\nCheck end fast ("), std::string::npos) << p.out;
    // The leading line break ties the search to the start of a line, so a path that contains the
    // word cannot match by chance.
    EXPECT_EQ(p.out.find("\nScreenshot "), std::string::npos) << p.out;
    EXPECT_FALSE(state.outputs_failed);
    EXPECT_TRUE(state.exit_requested);
    EXPECT_TRUE(fs::exists(*state.csv_path));
}

// A first job whose project could not be opened, in a shown window, writes the screenshot of
// the notice and then ends the process with that error: the next job of the file never starts.
TEST_F(EndOfRun, AFirstJobThatCouldNotOpenItsProjectStartsNoOtherJob) {
    AppState state;
    // Number 1 marks the first job of a job file. The same error in a later job would end that job
    // alone and let the queue go on.
    state.job_number = 1;
    state.exit_error = "Open failed: no such file (" + (folder_ / "missing" / "project.wtproj").string() + ")";
    const fs::path shot = folder_ / "one.png";
    state.screenshot_path = shot.string();
    state.job_queue = {{"--csv", (folder_ / "two.csv").string(), "--screenshot", (folder_ / "two.png").string()}};
    const Printed p = outputs(state, two_by_one());
    // The open error stays in the state at this point: the outputs neither print it nor count it
    // as a failed output, because the screenshot itself succeeded.
    EXPECT_EQ(p.err, "");
    EXPECT_TRUE(p.out.ends_with("Screenshot written: " + shot.string() + "\n")) << p.out;
    EXPECT_TRUE(fs::exists(shot));
    EXPECT_FALSE(state.outputs_failed);
    EXPECT_TRUE(state.exit_requested);
    // Starting a job raises the number and takes the job from the queue, so both values together
    // show that nothing was started.
    EXPECT_EQ(state.job_number, 1u);
    EXPECT_EQ(state.job_queue.size(), 1u) << "the second job stays unstarted";
}

// A run that cannot go on ends the process when it is the process's first job; a later job of
// a job file fails alone at the frame's end, and the next job starts.
TEST_F(EndOfRun, ARunThatCannotGoOnEndsTheProcessOrOnlyItsLaterJob) {
    const std::string next_csv = (folder_ / "next.csv").string();
    for (const std::uint64_t job : {1u, 2u}) {
        AppState state;
        state.job_number = job;
        state.job_queue = {{"--csv", next_csv}};
        // For job 1 this stores the message as the exit error and asks for the exit at once. For
        // job 2 it keeps the message aside as the job's own error, which end_failed_queue_job then
        // reports.
        end_unattended_run(state, "cannot go on");
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Returns whether it ended a job. For the first job there is no job error to report, so it
        // does nothing and the process goes on to its exit.
        const bool ended_job = end_failed_queue_job(state);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        if (job == 1) {
            EXPECT_EQ(state.exit_error, "cannot go on");
            EXPECT_TRUE(state.exit_requested);
            EXPECT_FALSE(ended_job);
            EXPECT_EQ(state.job_queue.size(), 1u) << "the next job stays unstarted";
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(state.exit_error, std::nullopt);
            EXPECT_TRUE(ended_job);
            EXPECT_TRUE(state.job_failed);
            EXPECT_EQ(err, "Queue job 2 failed: cannot go on\n");
            // Ending job 2 and starting job 3 happen in this one call: the end line comes first,
            // then the line of the next job, whose options are already in the state when the call
            // returns.
            EXPECT_EQ(out, "Queue job 2 end\nQueue job 3: --csv " + next_csv + "\n");
            EXPECT_EQ(state.job_number, 3u);
            EXPECT_EQ(state.csv_path, next_csv);
            EXPECT_FALSE(end_failed_queue_job(state)) << "the failure is told once";
        }
    }
}

// What fails on the way out of a run that already ends (a save of a scene that never opened)
// never replaces the reason it ends with, nor that of a failing later job.
TEST_F(EndOfRun, TheFirstErrorThatEndsARunIsTheOneItEndsWith) {
    struct Case {
        const char* name;
        std::uint64_t job;
        bool shown_with_screenshot;  // the first error waits for the screenshot
    };
    const Case cases[] = {{"hidden run", 1, false}, {"shown run", 1, true}, {"later job", 2, false}};
    for (const Case& c : cases) {
        AppState state;
        state.job_number = c.job;
        // A hidden run has no notice to show and ends at once. The shown one gets a screenshot
        // path, so its first error is held in the state while the picture of the notice is still
        // to come, and must survive the later ones.
        state.hidden = !c.shown_with_screenshot;
        if (c.shown_with_screenshot) state.screenshot_path = (folder_ / "shot.png").string();
        fail_startup_open(state, "Could not read the STL file: no such file (missing.stl)");
        // Two further errors arrive by the ordinary way. Neither may overwrite the first, whether
        // that was stored for the process or for the job.
        end_unattended_run(state, " (Out)");
        end_unattended_run(state, "a third");
        // The place of the kept message depends on the job number: job 1 ends the process through
        // exit_error, job 2 ends itself through job_error.
        const std::optional<std::string>& kept = c.job > 1 ? state.job_error : state.exit_error;
        EXPECT_EQ(kept, "Could not read the STL file: no such file (missing.stl)") << c.name;
    }
}

// In a job file the failure lines name the job, and the next job follows.
TEST_F(EndOfRun, FailuresOfAQueuedJobNameTheJob) {
    AppState state;
    state.job_number = 3;
    state.start_batches = 2;
    state.last_error = "Wind speed must be 30–330 km/h";
    state.csv_path = (folder_ / "missing" / "forces.csv").string();
    state.screenshot_path = (folder_ / "missing" / "shot.png").string();
    const Printed none = outputs(state, two_by_one());
    // The job number takes two forms. A line without a path gets its own brackets, as in "no run
    // (queue job 3)", while a line that already ends with a path in brackets takes the number
    // inside them after a comma.
    EXPECT_EQ(none.err, "Run failed: Wind speed must be 30–330 km/h (queue job 3)\n"
                        "CSV failed: no run (queue job 3)\n"
                        "Screenshot failed: No such file or directory (os error 2) (" + *state.screenshot_path +
                            ", queue job 3)\n");

    // The missing run above hides the file error of the CSV, so a second state with a run is
    // needed to reach the line that carries both the path and the job number.
    AppState with_run;
    with_run.job_number = 2;
    with_run.csv_path = (folder_ / "missing" / "forces.csv").string();
    with_run.run_info = RunStats{};
    with_run.force_history = {{0.5, 0.3, 0.0, 1.0, 0.0, 0.0}};
    const Printed p = outputs(with_run, std::nullopt);
    EXPECT_EQ(p.err, "CSV failed: No such file or directory (os error 2) (" + *with_run.csv_path + ", queue job 2)\n");
}

TEST_F(EndOfRun, PreviewOnlyInAFrameRenderedForIt) {
    const fs::path preview = folder_ / "preview.png";
    // Counts the read-backs, so the test can tell a request that was dropped from one that fetched
    // the pixels and then wrote nothing.
    int read_backs = 0;
    const FrameReadBack read_back = [&]() -> std::expected<RgbaImage, std::string> {
        ++read_backs;
        return RgbaImage{1920, 1080, std::vector<std::uint8_t>(1920 * 1080 * 4, 200)};
    };
    AppState state;
    // The screenshot is due in this frame: the request goes without a file or a read-back.
    state.project_preview_request = folder_.string();
    // The second argument says that the screenshot is due in this frame. The request is cleared
    // rather than put off, so no later frame picks it up.
    finish_project_preview(state, true, read_back);
    EXPECT_FALSE(state.project_preview_request);
    EXPECT_FALSE(fs::exists(preview));
    EXPECT_EQ(read_backs, 0);

    // An earlier preview, also reachable through a second name: it is replaced whole, never
    // rewritten in place, so that a save that fails half way keeps it.
    std::ofstream(preview, std::ios::binary) << "earlier preview";
    fs::create_hard_link(preview, folder_ / "earlier.png");
    state.project_preview_request = folder_.string();
    finish_project_preview(state, false, read_back);
    EXPECT_FALSE(state.project_preview_request);
    ASSERT_TRUE(fs::exists(preview));
    // The size follows from pixels stored without compression: 640 × 360 × 4 = 921600 bytes, 360
    // filter bytes, 15 stored blocks with 5 bytes of header, 6 bytes of zlib frame and 57 bytes of
    // PNG signature and chunk frames. A preview written at full size, or a compressing writer,
    // would change it.
    EXPECT_EQ(fs::file_size(preview), 922098u);  // 640 × 360
    // The 15 bytes of "earlier preview" must still be there under the second name. Writing into
    // the old file would change both names, while putting a new file in its place leaves the old
    // contents to the hard link.
    EXPECT_EQ(fs::file_size(folder_ / "earlier.png"), 15u);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 2) << "no temporary file left";

    // A failed preview is told on stderr and nothing more is asked of it here; the message names
    // the reason and not the folder.
    state.project_preview_request = (folder_ / "missing").string();
    testing::internal::CaptureStderr();
    finish_project_preview(state, false, read_back);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "preview.png failed: No such file or directory (os error 2)\n");
}

TEST(MemoryReport, GroupsByNameWithoutDigitsLargestFirst) {
    gpu::AllocatorReport report;
    report.allocations = {{"slice", 4'000'000}, {"level 12 pop", 3'000'000}, {"b", 4'000'000}, {"level 7 pop", 2'000'000}};
    report.total_allocated_bytes = 13'000'000;
    report.total_reserved_bytes = 14'250'000;
    // With their digits taken out, "level 12 pop" and "level 7 pop" become the same name with two
    // blanks in the middle, so they add up to 3 + 2 = 5.0 MB in 2 allocations and move ahead of
    // the single 4.0 MB ones. A megabyte is 1,000,000 bytes, and 14.25 prints as 14.2.
    EXPECT_EQ(memory_report_lines(report), (std::vector<std::string>{
                                               "Check memreport total allocated 13.0 MB, reserved 14.2 MB",
                                               "Check memreport       5.0 MB  x   2 level  pop",
                                               "Check memreport       4.0 MB  x   1 b",  // equal sizes: name order
                                               "Check memreport       4.0 MB  x   1 slice",
                                           }));

    gpu::AllocatorReport many;
    // In ASCII the characters from A to z are 58, six of them signs between the two alphabets.
    // None is a digit, so they make 58 groups, more than the 40 that are listed.
    for (char c = 'A'; c <= 'z'; ++c) many.allocations.push_back({std::string(1, c), 1000});
    EXPECT_EQ(memory_report_lines(many).size(), 41u);  // the totals and 40 groups
}

TEST(EndOfRunDue, WaitsForTheFrameCountAndTheRun) {
    struct Case {
        const char* name;
        std::function<void(AppState&)> setup;
        std::uint32_t due_from_frame;  // 0: never within 50 frames
    };
    // The values are all zero because the due check asks how many records there are, not what they
    // hold.
    const ForceSample sample{};
    // Each row starts from a state with a screenshot path and nothing else, then adds what may
    // hold the end back. Unhindered, the end is due at the 4th frame; the value 0 says that it
    // does not come while the state stays as it is.
    const Case cases[] = {
        {"plain", [](AppState&) {}, 4},
        {"no path", [](AppState& s) { s.screenshot_path.reset(); }, 0},
        // Without a screenshot, a --start run that asked for its CSV ends with its batches.
        {"CSV of a --start run", [&](AppState& s) {
             s.screenshot_path.reset(), s.csv_path = "f.csv", s.start_batches = 2, s.run_wanted = true,
             s.force_history = {sample, sample};
         }, 4},
        {"CSV of a --start run, batches missing", [&](AppState& s) {
             s.screenshot_path.reset(), s.csv_path = "f.csv", s.start_batches = 2, s.run_wanted = true,
             s.force_history = {sample};
         }, 0},
        // The history keeps every second record past its limit; the batches still count.
        {"CSV of a --start run, history thinned", [&](AppState& s) {
             // 10001 records kept plus 10000 dropped make the 20001 batches asked for. Counting
             // the kept ones alone would leave this run waiting for good.
             s.screenshot_path.reset(), s.csv_path = "f.csv", s.start_batches = 20001, s.run_wanted = true,
             s.force_history.assign(10001, sample), s.force_records_dropped = 10000;
         }, 4},
        {"CSV without --start", [](AppState& s) { s.screenshot_path.reset(), s.csv_path = "f.csv"; }, 0},
        {"--start without CSV", [](AppState& s) { s.screenshot_path.reset(), s.start_batches = 2; }, 0},
        {"--open", [](AppState& s) { s.open_target_given = true; }, 40},
        {"batches missing", [&](AppState& s) { s.start_batches = 2, s.run_wanted = true, s.force_history = {sample}; }, 0},
        {"batches done", [&](AppState& s) { s.start_batches = 2, s.run_wanted = true, s.force_history = {sample, sample}; }, 4},
        {"run not wanted", [](AppState& s) { s.start_batches = 2; }, 4},
        {"switch pending", [](AppState& s) { s.switch_modes = {"mid"}, s.run_wanted = true; }, 0},
        {"wheel search", [](AppState& s) { s.wheel_search_running = true; }, 0},
        {"save-at", [](AppState& s) { s.save_at = std::make_pair(std::uint64_t{3}, std::string("out")); }, 0},
        {"animation export", [](AppState& s) { s.animation_export = std::make_shared<AnimationExport>(); }, 0},
        {"freeze unfinished", [](AppState& s) { s.freeze_at = 3, s.freeze_phase = 2; }, 0},
        // --rec: finished, with the question of a temporary recording as its mode leaves it.
        {"rec unfinished", [](AppState& s) { s.rec_at = std::make_pair(std::string("temp"), std::uint64_t{20}), s.rec_phase = 2; }, 0},
        {"rec temp, question shown 4 frames", [](AppState& s) {
             // The question of a temporary recording must have been on screen for 5 frames, so
             // that the screenshot shows it: 4 still hold the end and 5 release it.
             s.rec_at = std::make_pair(std::string("temp"), std::uint64_t{20}), s.rec_phase = 3,
             s.recording_prompt = std::make_shared<RecordingPrompt>(), s.recording_prompt_frames = 4;
         }, 0},
        {"rec temp, question shown 5 frames", [](AppState& s) {
             s.rec_at = std::make_pair(std::string("temp"), std::uint64_t{20}), s.rec_phase = 3,
             s.recording_prompt = std::make_shared<RecordingPrompt>(), s.recording_prompt_frames = 5;
         }, 4},
        {"rec temp-armed, question open", [](AppState& s) {
             // In this mode the question is meant to be answered, so the number of frames it has
             // been shown does not matter: even 9 do not release the end while it is open.
             s.rec_at = std::make_pair(std::string("temp-armed"), std::uint64_t{20}), s.rec_phase = 3,
             s.recording_prompt = std::make_shared<RecordingPrompt>(), s.recording_prompt_frames = 9;
         }, 0},
        {"rec temp-armed, answered and closed", [](AppState& s) {
             s.rec_at = std::make_pair(std::string("temp-armed"), std::uint64_t{20}), s.rec_phase = 3;
         }, 4},
        {"rec, answer pending", [](AppState& s) {
             // The prompt is gone but its answer has not been carried out yet, so the end waits
             // although the frame count is past 5.
             s.rec_at = std::make_pair(std::string("temp"), std::uint64_t{20}), s.rec_phase = 3,
             s.recording_prompt_answer = std::uint8_t{2}, s.recording_prompt_frames = 9;
         }, 0},
        // The Freeze loop's playback runs 2.0 s before the screenshot.
        {"freeze playing 1.5 s", [](AppState& s) {
             // 1.5 s leaves half a second for the 50 calls below before the playback would reach
             // its 2.0 s. A start time nearer to the limit would make the result depend on the
             // speed of the machine.
             s.freeze_at = 3, s.freeze_phase = 3, s.playback_started = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
         }, 0},
        {"freeze playing 2.1 s", [](AppState& s) {
             s.freeze_at = 3, s.freeze_phase = 3, s.playback_started = std::chrono::steady_clock::now() - std::chrono::milliseconds(2100);
         }, 4},
        // Check runs with lines still to come hold the end; a check prints its frame's line
        // before the outputs of the same frame. Their counters stand still here.
        {"check-exit asks now, work unsaved", [&](AppState& s) {
             // A model that was never saved counts as unsaved work, so check-exit opens its
             // question in this frame and its answer is still to come. Without a screenshot path
             // the job relies on its CSV to be due.
             s.screenshot_path.reset(), s.csv_path = "f.csv", s.start_batches = 2, s.force_history = {sample, sample},
             s.model_summary.emplace(), s.check_exit = 0;
         }, 0},
        {"check-exit with a screenshot closes without asking", [](AppState& s) { s.model_summary.emplace(), s.check_exit = 0; }, 4},
        {"check-exit closes now, nothing unsaved", [](AppState& s) { s.check_exit = 0; }, 4},
        {"check-exit waits for its prompt line", [](AppState& s) { s.model_summary.emplace(), s.check_exit = 5; }, 0},
        {"check-exit answers now", [](AppState& s) { s.model_summary.emplace(), s.check_exit = 6; }, 4},
        {"check-exit waits for --start", [&](AppState& s) {
             // The run is not marked as wanted, so the missing second batch does not hold the end
             // by itself, and check-exit has not begun while it waits for that batch.
             s.model_summary.emplace(), s.check_exit = 0, s.start_batches = 2, s.force_history = {sample};
         }, 4},
        {"check-new asks now", [](AppState& s) { s.model_summary.emplace(), s.check_new = 0; }, 0},
        {"check-new without a model", [](AppState& s) { s.check_new = 0; }, 4},
        {"check-new before its last line", [](AppState& s) { s.check_new = 29; }, 0},
        {"check-new prints its last line now", [](AppState& s) { s.check_new = 30; }, 4},
        {"ask-close asks now", [](AppState& s) { s.model_summary.emplace(), s.ask_close = 0; }, 4},
        // --frame-stats: a measurement that runs, or starts with this frame's steps, holds it.
        {"frame statistics running", [](AppState& s) {
             s.frame_stats_enabled = true, s.frame_stats = std::make_shared<FrameStats>(),
             s.frame_stats->start = std::chrono::steady_clock::now();
         }, 0},
        {"frame statistics start with the run's steps", [](AppState& s) {
             // No measurement exists yet, but the run already has steps, so one would begin in
             // this frame. Ending now would cut it off before its first value.
             s.frame_stats_enabled = true, s.run_info.emplace(), s.run_info->steps = 32;
         }, 0},
        {"frame statistics done", [](AppState& s) {
             s.frame_stats_enabled = true, s.frame_stats = std::make_shared<FrameStats>(), s.frame_stats->done = true,
             s.run_info.emplace(), s.run_info->steps = 32;
         }, 4},
        {"frame statistics without a run", [](AppState& s) { s.frame_stats_enabled = true; }, 4},
        // A shown run that could not open its model shows the notice: no run or recording comes.
        {"nothing opened, with --start and --rec", [](AppState& s) {
             // The exit error is set and the exit not yet requested: the notice is on screen. The
             // batches and the recording that were asked for can no longer come, so waiting for
             // them would never end.
             s.exit_error = "Could not read the STL file: no such file (missing.stl)", s.start_batches = 2,
             s.run_wanted = true, s.rec_at = std::pair<std::string, std::uint64_t>{"Out", 1};
         }, 4},
        {"a run that already ends", [](AppState& s) { s.exit_error = "cannot go on", s.exit_requested = true; }, 0},
    };
    for (const Case& c : cases) {
        AppState state;
        // Set before the row's own changes, so that a row can take the path away again.
        state.screenshot_path = "shot.png";
        c.setup(state);
        std::uint32_t first_due = 0;
        // Frames count from 1, which leaves 0 free for "not due within 50 frames". The loop stops
        // at the first due frame, as the outputs would be written there.
        for (std::uint32_t frame = 1; frame <= 50 && first_due == 0; ++frame) {
            // One call stands for one frame. The call itself does the counting, so a second call
            // in the same frame would bring the end forward.
            if (end_of_run_due(state)) first_due = frame;
        }
        EXPECT_EQ(first_due, c.due_from_frame) << c.name;
    }
}

// New and ask-close leave the window open; a job with nothing else to write ends once they
// have printed their last line. The counters stand one past the frame of their last line.
TEST(EndJobAfterCheckRuns, EndsAJobWithoutOutputsOnceItsChecksHavePrinted) {
    struct Case {
        const char* name;
        std::function<void(AppState&)> setup;
        bool ends;
    };
    // Ask-close prints in its frame 0 and New prints its last line in frame 30, so the finished
    // counters read 1 and 31. With both given, the slower one decides: at 12 and 13 New still has
    // lines to print, and the job stays.
    const Case cases[] = {
        {"no check run", [](AppState&) {}, false},
        {"ask-close before its line", [](AppState& s) { s.ask_close = 0; }, false},
        {"ask-close printed", [](AppState& s) { s.ask_close = 1; }, true},
        {"check-new printed its question only", [](AppState& s) { s.check_new = 30; }, false},
        {"check-new printed its last line", [](AppState& s) { s.check_new = 31; }, true},
        {"both, New not done", [](AppState& s) { s.check_new = 12, s.ask_close = 13; }, false},
        {"outputs end the job instead", [](AppState& s) { s.check_new = 31, s.screenshot_path = "s.png"; }, false},
        {"check-exit alone ends by closing", [](AppState& s) { s.check_exit = 9; }, false},
    };
    for (const Case& c : cases) {
        AppState state;
        c.setup(state);
        end_job_after_check_runs(state);
        // A job with a screenshot path is left to its outputs, and check-exit ends by closing the
        // window, so neither is ended here even with its counters far enough.
        EXPECT_EQ(state.exit_requested, c.ends) << c.name;
        // Done check runs do not end the next job of a job file at its first frame.
        if (c.ends) {
            EXPECT_FALSE(state.check_new || state.ask_close) << c.name;
        }
    }
}

}  // namespace
}  // namespace kestrum
