/*
 * Checks how the job files of --queue are split into jobs and how these run one after another
 * within one AppState. Plain text goes through the line splitter first; the QueueFile tests then
 * write real files and parse the option, which runs the first job at once and leaves the rest in
 * job_queue. From there start_next_queue_job takes the place of the frames that would start later
 * jobs. Environment variables and the state both outlive a job, so many tests look at what one job
 * hands on to the next.
 */
#include "app/shell/batch_jobs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/project/unsaved_work.hpp"
#include "app/shell/command_line.hpp"
#include "platform/environment.hpp"
#include "support/stl_bytes.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Collects the jobs until the splitter returns no value. The reader keeps its place in the text
// between calls, and comment and blank lines produce no entry.
std::vector<Words> all_jobs(std::string_view text) {
    std::vector<Words> jobs;
    QueueLines lines{text};
    while (auto job = queue_job_lines(lines)) jobs.push_back(*job);
    return jobs;
}

TEST(QueueJobLines, SplitsLinesIntoWords) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<Words> jobs;
    };
    // Just a TAB separates words, so a path with a blank needs no quotes. White space is trimmed
    // from both ends of a line before the split: a leading TAB makes no empty word, while two TABs
    // in the middle do. A CR belongs to the line end only before a LF or at the end of the text.
    const Case cases[] = {
        {"comments and blanks only", "# a\n   # indented\n\n \t \n", {}},
        {"one line without an end", "--hidden", {{"--hidden"}}},
        {"TABs separate, blanks do not", "--stl\tmy car.stl\t--start\t2\n", {{"--stl", "my car.stl", "--start", "2"}}},
        {"empty words stay", "--csv\t\t--hidden", {{"--csv", "", "--hidden"}}},
        {"trimmed of TABs and Unicode white space",
         "\t\xc2\xa0--hidden\t--start\t1\xe3\x80\x80 \n",
         {{"--hidden", "--start", "1"}}},
        {"CR before LF and at the very end", "--a\r\n# c\r\n--b\r", {{"--a"}, {"--b"}}},
        {"a lone CR inside a line stays", "--a\rb\n", {{"--a\rb"}}},
        {"hash after text is part of the word", "--set\tname=#1", {{"--set", "name=#1"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(all_jobs(c.text), c.jobs) << c.name;
}

TEST(QueueJobLines, CrLfFileReadsLikeLfFile) {
    const std::string lf = "# jobs\n--hidden\t--start\t2\n\n--csv\tout.csv\n";
    std::string crlf;
    // Turns each LF into CR LF and copies every other character, so the two texts differ in their
    // line ends alone.
    for (const char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(all_jobs(crlf), all_jobs(lf));
    // Equality alone would also hold if both texts gave no jobs, so the number is fixed as well.
    EXPECT_EQ(all_jobs(lf).size(), 2u);
}

// Job files in a fresh folder; the variables the jobs set are removed again.
class QueueFile : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("kestrum-queue-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder_);
    }
    void TearDown() override {
        // Variables belong to the whole process and would reach the tests that follow. A test sets
        // just some of these names, so the result of removing one is ignored.
        for (const char* name : {"KESTRUM_QUEUE_TEST_A", "KESTRUM_QUEUE_TEST_B", "KESTRUM_QUEUE_TEST_OLD"})
            (void)platform::remove_env(name);
        fs::remove_all(folder_);
    }

    // Binary mode keeps CR and invalid bytes as given. The unnamed stream is closed at the end of
    // its statement, so the file is complete before its path is handed out.
    std::string write(const std::string& name, const std::string& bytes) {
        const fs::path path = folder_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    // Parses `--queue FILE`, capturing what the jobs print.
    std::expected<void, std::string> parse_queue(AppState& state, const std::string& file) {
        ::testing::internal::CaptureStdout();
        // The first job of the file runs inside this call, so its start line is printed before the
        // parse returns and has to be captured around it.
        auto result = parse_command_line(state, Words{"--queue", file});
        printed_ = ::testing::internal::GetCapturedStdout();
        return result;
    }

    fs::path folder_;
    std::string printed_;
};

TEST_F(QueueFile, RefusedFilesGiveTheirText) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    // Without TABs the line is one word, so the message repeats all of it as a single unknown
    // argument. An empty word is an argument too, which leaves nothing after the blank of its
    // message. An error inside the job comes back as the error of the whole parse.
    const Case cases[] = {
        {"only comments and blank lines", "# one\n  # two\n\n\t\n", "--queue file has no jobs (FILE)"},
        {"blanks instead of TABs", "--hidden --start 2\n", "unknown argument --hidden --start 2"},
        {"ENV: without =", "ENV:FOO\t--hidden\n", "ENV: needs K=V"},
        {"not UTF-8", "--hidden\t--stl\tca\xffr.stl\n", "stream did not contain valid UTF-8 (--queue file FILE)"},
        {"an empty argument", "--hidden\t\t--fullscreen\n", "unknown argument "},
        {"an option error inside the job", "--start\t-5\n", "invalid digit found in string"},
    };
    for (const Case& c : cases) {
        AppState state;
        const std::string file = write("jobs.txt", c.bytes);
        const auto result = parse_queue(state, file);
        // Reading the error of a result that succeeded is undefined, so the test stops before
        // that.
        ASSERT_FALSE(result) << c.name;
        std::string error = c.error;
        if (const std::size_t at = error.find("FILE"); at != std::string::npos) error.replace(at, 4, file);
        EXPECT_EQ(result.error(), error) << c.name;
    }
}

// A job file that cannot be read fails the parse at once with the reason and the file: a
// FIFO is never waited on, a device never read, a huge file never read whole.
TEST_F(QueueFile, AFileThatIsNoSmallRegularFileIsRefusedNamingIt) {
    struct Case {
        const char* name;
        // The file is made when its case runs, not when the table is built, so the folder exists
        // and the cases do not meet each other's files early.
        std::function<fs::path()> plant;
        const char* reason;
    };
    const Case cases[] = {
        {"missing", [&] { return folder_ / "absent.txt"; }, "No such file or directory"},
        {"folder", [&] { return folder_; }, "is a folder"},
        {"FIFO",
         [&] {
             // Opening a FIFO for reading normally blocks until someone writes to it. Nobody does
             // here, so a reader that opened it that way would hang the test instead of failing
             // it.
             EXPECT_EQ(::mkfifo((folder_ / "fifo").c_str(), 0600), 0);
             return folder_ / "fifo";
         },
         "not a regular file"},
        {"/dev/zero", [] { return fs::path("/dev/zero"); }, "not a regular file"},
        {"5 GB sparse file",
         [&] {
             write("big.txt", "--hidden\n");
             // Growing the file by 5 × 2^30 bytes adds a hole, which takes no disk space where the
             // file system supports it. The valid first line shows that the size alone leads to
             // the refusal.
             fs::resize_file(folder_ / "big.txt", 5ull << 30);
             return folder_ / "big.txt";
         },
         "file too large"},
    };
    for (const Case& c : cases) {
        AppState state;
        const fs::path file = c.plant();
        const auto result = parse_queue(state, file.string());
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), std::string(c.reason) + " (--queue file " + file.string() + ")") << c.name;
        // The refusal comes before any job has started, so no start line may appear.
        EXPECT_EQ(printed_, "") << c.name;
    }
}

TEST_F(QueueFile, AFileThatQueuesItselfStopsAtTheNestingBound) {
    const std::string file = (folder_ / "self.txt").string();
    // The file's only job opens the same file again, and as a first job it does so inside the
    // parse. Without a bound the parse would call itself until the stack ran out.
    write("self.txt", "--queue\t" + file + "\n");
    AppState state;
    const auto result = parse_queue(state, file);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "--queue files nest deeper than 16 levels");
    // The level is back at 0 after the error has passed through all nested parses, so a refused
    // file does not use up levels for what comes later.
    EXPECT_EQ(state.queue_nesting, 0u);
}

TEST_F(QueueFile, FirstJobRunsInsideTheParseAndTheRestWait) {
    const std::string file =
        write("jobs.txt", "# two jobs\n--hidden\t--start\t+3\tENV:KESTRUM_QUEUE_TEST_A=x=y\n--csv\tb.csv\n");
    AppState state;
    ASSERT_TRUE(parse_queue(state, file).has_value());
    // The printed line repeats the words as written, "+3" included, but leaves the ENV: word out.
    // The option itself takes "+3" as 3.
    EXPECT_EQ(printed_, "Queue job 1: --hidden --start +3\n");
    EXPECT_TRUE(state.hidden);
    EXPECT_EQ(state.start_batches, 3u);
    EXPECT_EQ(state.job_number, 1u);
    ASSERT_EQ(state.job_queue.size(), 1u);
    EXPECT_EQ(state.job_queue.front(), (Words{"--csv", "b.csv"}));
    // The word is split at its first equals sign, so the value may contain others:
    // KESTRUM_QUEUE_TEST_A=x=y sets "x=y".
    EXPECT_EQ(platform::env_value("KESTRUM_QUEUE_TEST_A"), "x=y");
    // The name is noted so that the next job knows which variable to remove.
    EXPECT_EQ(state.job_env_names, Words{"KESTRUM_QUEUE_TEST_A"});
}

TEST_F(QueueFile, VariablesAreSetBeforeAnyOptionOfTheirLine) {
    AppState state;
    ::testing::internal::CaptureStdout();
    // The option fails, yet both variables written after it are already in place.
    const auto result = run_queue_job(state, {"--frobnicate", "ENV:KESTRUM_QUEUE_TEST_A=1", "ENV:KESTRUM_QUEUE_TEST_B="});
    // The number is 0 because the job is run directly on a fresh state, without a file that would
    // count it. The start line is out although the option fails, as the options are read after it.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Queue job 0: --frobnicate\n");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "unknown argument --frobnicate");
    EXPECT_EQ(platform::env_value("KESTRUM_QUEUE_TEST_A"), "1");
    EXPECT_EQ(platform::env_value("KESTRUM_QUEUE_TEST_B"), "");  // set, to the empty text
}

TEST_F(QueueFile, AJobsVariablesAreGoneInTheNextJobEvenOnesThatExistedBefore) {
    ASSERT_TRUE(platform::set_env("KESTRUM_QUEUE_TEST_OLD", "before"));
    AppState state;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(run_queue_job(state, {"ENV:KESTRUM_QUEUE_TEST_A=1", "ENV:KESTRUM_QUEUE_TEST_OLD=job1", "--hidden"}));
    EXPECT_EQ(platform::env_value("KESTRUM_QUEUE_TEST_OLD"), "job1");
    // Before it sets its own variables, a job removes those listed by the job before it. The old
    // value was not kept, so a variable that existed earlier is gone as well.
    ASSERT_TRUE(run_queue_job(state, {"ENV:KESTRUM_QUEUE_TEST_B=2", "--hidden"}));
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(platform::env_present("KESTRUM_QUEUE_TEST_A"));
    EXPECT_FALSE(platform::env_present("KESTRUM_QUEUE_TEST_OLD"));  // removed, not restored
    EXPECT_EQ(platform::env_value("KESTRUM_QUEUE_TEST_B"), "2");
    // A failing ENV: word keeps the variables set before it, listed for the next job.
    ::testing::internal::CaptureStdout();
    // The second word has no equals sign, so the job fails while its variables are being set. That
    // is before the start line, hence the empty output, but the first variable is already in place
    // and must be listed, or nothing would remove it later.
    EXPECT_FALSE(run_queue_job(state, {"ENV:KESTRUM_QUEUE_TEST_A=3", "ENV:FOO"}));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(state.job_env_names, Words{"KESTRUM_QUEUE_TEST_A"});
}

TEST_F(QueueFile, RefusedVariableNamesFailTheJobNamingTheWord) {
    // One name is empty, the other contains a zero byte. The length of 9 is given because a string
    // made from the bare literal would end at that byte and be a different, shorter word.
    for (const std::string& word : {std::string("ENV:=1"), std::string("ENV:A\0B=1", 9)}) {
        AppState state;
        const auto result = run_queue_job(state, {word});
        ASSERT_FALSE(result) << word;
        EXPECT_EQ(result.error(), "Invalid argument (" + word + ")");
    }
}

// Runs the queue as the frames would, each job ending at once; the jobs' output lines.
std::string run_queue_to_the_end(AppState& state, int most_jobs) {
    ::testing::internal::CaptureStdout();
    // The bound keeps a queue that refills itself from hanging the test. A caller that stops at
    // the bound finds exit_requested still false.
    for (int k = 0; k < most_jobs && !state.exit_requested; ++k) start_next_queue_job(state);
    return ::testing::internal::GetCapturedStdout();
}

TEST_F(QueueFile, ANestedFilesJobsRunInPlaceThenTheOuterFilesRest) {
    // The inner file's first job runs inside the job that names the file, so number 2 is printed
    // twice: once for the --queue line and once for b1.csv. Its remaining job goes to the front of
    // the queue, ahead of c.csv, and becomes job 3.
    const std::string inner = write("inner.txt", "--csv\tb1.csv\n--csv\tb2.csv\n");
    const std::string outer = write("outer.txt", "--csv\ta.csv\n--queue\t" + inner + "\n--csv\tc.csv\n");
    AppState state;
    ASSERT_TRUE(parse_queue(state, outer));
    const std::string out = run_queue_to_the_end(state, 10);
    EXPECT_TRUE(state.exit_requested);
    EXPECT_FALSE(state.job_failed);
    // The last job has no end line: once the queue is empty, the call asks for the exit and prints
    // nothing.
    EXPECT_EQ(printed_ + out, "Queue job 1: --csv a.csv\nQueue job 1 end\nQueue job 2: --queue " + inner +
                                  "\nQueue job 2: --csv b1.csv\nQueue job 2 end\nQueue job 3: --csv b2.csv\n"
                                  "Queue job 3 end\nQueue job 4: --csv c.csv\n");
}

TEST_F(QueueFile, ALaterJobQueueingItsOwnFileStopsAtTheNestingBound) {
    const std::string file = (folder_ / "self.txt").string();
    // The first job is harmless, so the file opens itself again in a later job, after the parse
    // before it has returned. The depth of the calls therefore never grows, and the bound has to
    // hold across queued jobs too.
    write("self.txt", "--csv\ta.csv\n--queue\t" + file + "\n");
    AppState state;
    ASSERT_TRUE(parse_queue(state, file));
    ::testing::internal::CaptureStderr();
    (void)run_queue_to_the_end(state, 1000);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(state.exit_requested) << "still running after a thousand jobs";
    EXPECT_TRUE(state.job_failed);
    // The search leaves out the job number, as the test is about the reason and not about which
    // job meets the bound.
    EXPECT_NE(err.find("failed: --queue files nest deeper than 16 levels\n"), std::string::npos) << err;
}

// The frame's next job: failures are reported and skipped, the last one ends the program.
TEST_F(QueueFile, NextJobsSkipFailuresAndExitWhenTheQueueRunsEmpty) {
    AppState state;
    state.job_number = 1;
    // These values play the part of what job 1 left behind. They must be gone in job 4, which sets
    // none of them itself.
    state.screenshot_path = "one.png";
    state.start_batches = 4;
    state.cell_override = true;
    state.job_frames = 9;
    state.job_queue = {{"--frobnicate"}, {"--stl", (folder_ / "missing.stl").string()}, {"--csv", "c.csv"}};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // One call passes over the failing jobs: 2 has an unknown option, 3 a model file that does not
    // exist, and 4 is the first that can start. Each failed job still gets its start and end line.
    start_next_queue_job(state);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "Queue job 1 end\nQueue job 2: --frobnicate\nQueue job 2 end\nQueue job 3: --stl " +
                       (folder_ / "missing.stl").string() + "\nQueue job 3 end\nQueue job 4: --csv c.csv\n");
    EXPECT_EQ(err, "Queue job 2 failed: unknown argument --frobnicate\nQueue job 3 failed: Could not read the STL "
                   "file: no such file (" + (folder_ / "missing.stl").string() + ")\n");
    EXPECT_TRUE(state.job_failed);
    // The failure is remembered in job_failed, but the program goes on as long as a job is
    // running.
    EXPECT_FALSE(state.exit_requested);
    EXPECT_EQ(state.job_number, 4u);
    // Job 4 starts clean but for its own option.
    EXPECT_EQ(state.csv_path, "c.csv");
    EXPECT_FALSE(state.screenshot_path);
    EXPECT_FALSE(state.start_batches);
    EXPECT_FALSE(state.cell_override);
    EXPECT_EQ(state.job_frames, 0u);
    EXPECT_EQ(state.scene_status, "");
    EXPECT_EQ(state.status_message, "");

    ::testing::internal::CaptureStdout();
    // The queue is empty now, so this call has nothing to start and asks for the exit instead.
    start_next_queue_job(state);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(state.exit_requested);
}

// A later job that records into a named folder saves the project "rec-check" there first, as
// the first job does: its recording then goes into that project, not into the temporary
// folder whose keep-or-discard question a hidden run has nobody to answer.
TEST_F(QueueFile, ALaterJobRecordingIntoANamedFolderSavesItsProjectThereFirst) {
    // The job has to open its model before it can record, so the file must be a valid STL; a unit
    // cube is enough.
    const std::vector<std::uint8_t> cube = test::binary_stl(test::box_triangles({0, 0, 0}, {1, 1, 1}));
    const std::string model = write("cube.stl", std::string(cube.begin(), cube.end()));
    const std::string named = (folder_ / "named").string();
    const struct {
        std::string rec;
        std::optional<fs::path> saved_into;
    } cases[] = {{"2=" + named, fs::path(named)}, {"2=temp", std::nullopt}, {"2=Temp-armed", std::nullopt}};
    // The folder is expected for the named one alone. The two temporary modes ask for no save, and
    // the capital letter in "Temp-armed" must not turn the mode into a folder name.
    for (const auto& c : cases) {
        AppState state;
        state.job_number = 1;
        state.job_queue = {{"--stl", model, "--rec", c.rec}};
        ::testing::internal::CaptureStdout();
        start_next_queue_job(state);
        (void)::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(state.job_failed) << c.rec;
        EXPECT_EQ(state.rec_check_save, c.saved_into) << c.rec;
    }
}

// The requests of a job's command line that are still in the state, by their option.
Words requests_left(const AppState& s) {
    Words left;
    // Some requests live in two fields, such as the frame of a Freeze loop and its phase. Either
    // one counts as left over, because a phase that stays behind would still affect the next job.
    const std::pair<bool, const char*> requests[] = {
        {s.project_path.has_value(), "--project"}, {s.recording_path.has_value(), "--open-recording"},
        {s.switch_given || !s.switch_modes.empty(), "--switch"}, {s.wind_at.has_value(), "--wind-at"},
        {s.freeze_at || s.freeze_phase != 0, "--freeze"}, {s.rec_at || s.rec_phase != 0, "--rec"},
        {s.save_at.has_value(), "--save-at"}, {s.anim_at.has_value(), "--anim"},
        {s.check_exit.has_value(), "--check-exit"}, {s.check_new || s.check_new_save, "--check-new-save"},
        {s.ask_close.has_value(), "--ask-close"},
    };
    for (const auto& [set, option] : requests) {
        if (set) left.push_back(option);
    }
    return left;
}

// Each job starts from its own command line: after a job that named a project a `--set` is
// taken, and no recording, Freeze loop, save or check of the job before waits on the next one.
TEST_F(QueueFile, ALaterJobStartsWithoutTheRequestsOfTheJobBefore) {
    const Words earlier[] = {
        {"--project", "Wing"}, {"--open-recording", "rec"}, {"--switch", "mid"}, {"--wind-at", "500=50"},
        {"--freeze", "3"}, {"--rec", "1=temp"}, {"--save-at", "900=Wing"}, {"--anim", "1=a.mp4"},
        {"--check-exit"}, {"--check-new-save"}, {"--ask-close"},
    };
    for (const Words& job : earlier) {
        AppState state;
        state.job_number = 1;
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(run_queue_job(state, job)) << job[0];
        // As the job leaves them once its Freeze loop and recording are done.
        if (state.freeze_at) state.freeze_phase = 3;
        if (state.rec_at) state.rec_phase = 3;
        // Checks the starting point: the job has left exactly its own request. If it had left
        // nothing, the check after the next job would pass without showing anything.
        ASSERT_EQ(requests_left(state), Words{job[0]});
        // A --set is refused once a project is named, so this job also fails if the project of the
        // job before is still in the state.
        state.job_queue = {{"--set", "unit=1", "--csv", "c.csv"}};
        ::testing::internal::CaptureStderr();
        start_next_queue_job(state);
        const std::string err = ::testing::internal::GetCapturedStderr();
        (void)::testing::internal::GetCapturedStdout();
        EXPECT_EQ(err, "") << job[0];
        EXPECT_FALSE(state.job_failed) << job[0];
        EXPECT_EQ(requests_left(state), Words{}) << job[0];
        EXPECT_EQ(state.settings.unit.value(), "1") << job[0];
        EXPECT_EQ(state.csv_path, "c.csv") << job[0];
    }
}

// A later job opens the project or recording it names, as the start-up opens the first job's;
// one that cannot be opened fails that job, naming it, and the next job follows.
TEST_F(QueueFile, ALaterJobsProjectOrRecordingThatCannotBeOpenedFailsTheJob) {
    const std::string project = (folder_ / "Missing").string();
    // The JSON breaks off after its first key, so the file exists but cannot be read as a project.
    // The other two paths do not exist at all.
    const std::string broken = write("project.wtproj", "{\"version\": ");
    const std::string recording = (folder_ / "no-recording").string();
    AppState state;
    state.job_number = 1;
    state.job_queue = {{"--project", project}, {"--project", broken}, {"--open-recording", recording}, {"--csv", "c.csv"}};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The three jobs fail while they start, so a single call goes through them and stops at the
    // CSV job, number 5.
    start_next_queue_job(state);
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::vector<std::string> err;
    std::istringstream lines(::testing::internal::GetCapturedStderr());
    for (std::string line; std::getline(lines, line);) err.push_back(line);
    // The lines are addressed by position below, so their number must be right first.
    ASSERT_EQ(err.size(), 3u);
    // The beginning and the path at the end are fixed, while the reason between them is left open
    // because it differs between a missing and a broken file.
    EXPECT_TRUE(err[0].starts_with("Queue job 2 failed: Open failed: ") && err[0].ends_with(" (" + project + ")")) << err[0];
    EXPECT_TRUE(err[1].starts_with("Queue job 3 failed: Open failed: ") && err[1].ends_with(" (" + broken + ")")) << err[1];
    EXPECT_TRUE(err[2].starts_with("Queue job 4 failed: Open recording failed: ") &&
                err[2].ends_with(" (" + recording + ")"))
        << err[2];
    EXPECT_NE(out.find("Queue job 2: --project " + project + "\nCheck project: Open failed: "), std::string::npos) << out;
    EXPECT_TRUE(state.job_failed);
    EXPECT_FALSE(state.exit_requested);
    EXPECT_EQ(state.job_number, 5u);
    // None of the failed jobs may leave a scene behind, or the CSV job would start with something
    // it never named.
    EXPECT_FALSE(state.scene_source);
}

}  // namespace
}  // namespace kestrum
