// Opening a recording folder and playing it: what is read and refused, what the open
// replaces and keeps, the newest recording of a project, loading frames around the playback
// position one request at a time, the playback label and the recorded force history.
#include "app/record/open_recording.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "../project/temp_folder.hpp"
#include "app/panels/number_text.hpp"
#include "app/project/open_project.hpp"
#include "app/project/project_folder.hpp"
#include "app/project/unsaved_work.hpp"
#include "app/record/freeze_loop.hpp"
#include "app/record/recording_playback.hpp"
#include "app/record/recording_writer.hpp"
#include "app/shell/app_state.hpp"
#include "app/sim/application_tick.hpp"
#include "app/sim/solver_handle.hpp"
#include "recording_test_support.hpp"
#include "support/file_steps.hpp"
#include "support/stl_bytes.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Valid JSON that lists no frames, so an open has to look for them in the frames folder.
constexpr const char* kNoFramesJson = R"({"app":"rivo-vivuzo","frames":[]})";

// Frame data made of one repeated word, by default 16 bytes, so a test can tell from the content
// which frame it got. The length is passed explicitly because the bytes contain zeros.
std::string frame_bytes_of(std::uint32_t word, std::size_t words = 4) {
    const std::vector<std::uint32_t> data(words, word);
    return std::string(reinterpret_cast<const char*>(data.data()), words * 4);
}

// Gives each test a fresh application state and a temporary root with a small box model, from
// which project and recording folders are built.
class OpenRecording : public test::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        const auto stl = test::binary_stl(test::box_triangles({0, 0, 0}, {1, 1, 1}));
        write(root / "car.stl", std::string(stl.begin(), stl.end()));
    }

    // The model is copied into the folder as model.stl. With include_freeze the saved settings ask
    // for the loop to be kept, which makes opening the project also open its newest recording.
    void write_project(const fs::path& folder, bool include_freeze = false) {
        Settings settings;
        settings.freeze_save = include_freeze;
        ProjectFolderWrite input;
        input.folder = folder;
        input.project_name = "Wing";
        input.model_path = root / "car.stl";
        ASSERT_TRUE(write_project_files(settings, std::move(input)));
    }

    // A recording folder with its project copy, recording.json and frame files f_<step>.bin.
    fs::path make_recording(const fs::path& folder, const std::string& json, const std::vector<std::int64_t>& steps,
                            bool project = true) {
        // Without the project copy the folder looks like a recording that has frames but cannot
        // restore its scene.
        if (project) write_project(folder);
        write(folder / "recording.json", json);
        for (const auto step : steps)
            write(folder / "frames" / recording_frame_file_name(step), frame_bytes_of(static_cast<std::uint32_t>(step)));
        return folder;
    }

    // A state that runs: a solver, a Freeze loop and a disk recording elsewhere.
    void run_something() {
        // The handle and the loop only have to exist, so that a test can see whether an open
        // dropped or kept them. The recording's name, running, comes back in the notice shown when
        // it is ended.
        app.solver = std::make_shared<SolverHandle>();
        app.freeze = std::make_shared<FreezeLoop>(test::memory_loop({1, 2}, 16));
        auto recording = start_recording_writer(root / "running", "running", 1, 1e9, {});
        ASSERT_TRUE(recording);
        app.recording = std::make_shared<DiskRecording>(std::move(*recording));
    }

    // A refused open reports the same reason in three places: the returned error, the status line
    // with its prefix, and the notice. It also must not leave a recording waiting for its grid.
    void expect_failure(const fs::path& folder, const std::string& error) {
        auto opened = open_recording(app, folder);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), error);
        EXPECT_EQ(app.status_message, "Open recording failed: " + error);
        EXPECT_EQ(app.notice, (Notice{"Could not open the recording", error}));
        EXPECT_EQ(app.waiting_recording, nullptr);
    }

    AppState app;
};

// Each folder lacks one thing the open needs, in turn the description, the frames and the project
// file, then come two with damaged JSON. The run is started first so that the end of the test can
// show it survived them all.
TEST_F(OpenRecording, FailuresNameTheirReasonAndLeaveTheRunAlone) {
    run_something();
    fs::create_directories(root / "empty");
    expect_failure(root / "empty",
                   "This folder has no recording.json. Choose the recording.json of a recording (project › recordings "
                   "› …).");
    // This one has its project copy, so the missing frames are the only reason left to refuse it.
    make_recording(root / "video-only", kNoFramesJson, {});
    expect_failure(root / "video-only", "This recording has no flow data frames (video only?).");
    make_recording(root / "old", kNoFramesJson, {40}, false);
    expect_failure(root / "old", "This recording has no project file (made by an older version).");
    make_recording(root / "broken", kNoFramesJson, {40}, false);
    // The project file is cut off in the middle. Only the start of the message is compared, since
    // the rest is the parser's own text.
    write(root / "broken" / "project.wtproj", "{\"app\":");
    auto opened = open_recording(app, root / "broken");
    ASSERT_FALSE(opened);
    EXPECT_EQ(app.status_message.rfind("Open recording failed: JSON: ", 0), 0u) << app.status_message;
    // A damaged description is reported here because there are no frame files to fall back on;
    // with frames present the same damage is tolerated, as a later test shows.
    make_recording(root / "not-json", "{frames", {});
    EXPECT_FALSE(open_recording(app, root / "not-json"));
    EXPECT_EQ(app.status_message.rfind("Open recording failed: JSON: ", 0), 0u) << app.status_message;
    // Everything that ran still runs.
    EXPECT_NE(app.solver, nullptr);
    EXPECT_NE(app.freeze, nullptr);
    EXPECT_NE(app.recording, nullptr);
}

// Frames are made in the order 80, 40 and must come out sorted by step, which is read from the
// file name.
TEST_F(OpenRecording, AnUnfinishedRecordingOpensFromItsFramesFolder) {
    const fs::path folder = make_recording(root / "rec", kNoFramesJson, {80, 40});
    // None of these four may be listed: an empty file, a name without a number, a name with
    // another prefix, and a symbolic link.
    write(folder / "frames" / "f_000000120.bin", "");
    write(folder / "frames" / "f_x.bin", "data");
    write(folder / "frames" / "frame_1.bin", "data");
    // The name is well formed and the target has data, so it is being a link that rules this one
    // out.
    fs::create_symlink(root / "car.stl", folder / "frames" / "f_000000160.bin");
    ASSERT_TRUE(open_recording(app, folder));
    ASSERT_TRUE(app.waiting_recording);
    const auto& frames = app.waiting_recording->frames;
    ASSERT_EQ(frames.size(), 2u);
    // The path is relative to the recording folder, and the step is padded to nine digits.
    EXPECT_EQ(frames[0].file, "frames/f_000000040.bin");
    EXPECT_EQ(frames[0].step, 40);
    // Forces are known only from a description, so a frame found on disk has none.
    EXPECT_FALSE(frames[0].forces);
    EXPECT_EQ(frames[1].step, 80);
}

TEST_F(OpenRecording, AnUnreadableDescriptionOpensFromItsFrames) {
    // recording.json cut short, empty or no JSON at all; the frames are 16 bytes, 40 steps apart.
    const char* descriptions[] = {"", R"({"app":"rivo-vivuzo","frames":[{"fi)", "not json"};
    // What the description would have given is worked out from the files: the interval from the
    // distance between steps, 80 - 40 = 40, and the frame size from the file size, 16 bytes. The
    // grid sizes cannot be had this way, so the playback is marked to take them from the frames.
    for (const char* description : descriptions) {
        const fs::path folder = make_recording(root / "rec", description, {120, 40, 80});
        ASSERT_TRUE(open_recording(app, folder)) << app.status_message;
        ASSERT_TRUE(app.waiting_recording);
        const RecordingPlayback& waiting = *app.waiting_recording;
        ASSERT_EQ(waiting.frames.size(), 3u);
        EXPECT_EQ(waiting.frames[0].step, 40);
        EXPECT_EQ(waiting.frames[2].step, 120);
        EXPECT_EQ(waiting.every, 40u);
        EXPECT_EQ(waiting.frame_bytes, 16u);
        EXPECT_TRUE(waiting.grid_from_frames);
        // The next round uses the same folder name and must not find this round's playback or
        // files.
        app.waiting_recording.reset();
        fs::remove_all(folder);
    }
}

// Runs the final write once while keeping a copy of the folder before each step, opens those
// copies, then lets each step fail in turn.
TEST_F(OpenRecording, AKilledDescriptionWriteLeavesARecordingThatOpens) {
    // The final recording.json replaces the first one; a kill before each of its steps must
    // leave a recording that opens with its frames.
    const struct {
        const char* before;
        std::size_t frames;  // listed, or found in the frames folder
    } table[] = {{"write recording.json.tmp", 2}, {"place recording.json", 2}};
    write_project(root / "rec");
    auto recording = start_recording_writer(root / "rec", "rec", 1, 1e9, {{"app", "rivo-vivuzo"}});
    ASSERT_TRUE(recording);
    const FreezeLoop loop = test::memory_loop({40, 80}, 16);
    // Both frames are handed to the writer thread, then the job queue is closed so that the thread
    // can end, and the join makes sure the files are on disk before the description is written.
    hand_off_recording_frames(*recording, test::completed_frames(loop), loop, {}, test::recording_views());
    recording->jobs.reset();
    recording->writer.join();
    test::StepStop stop(root / "rec", root / "kills");
    ASSERT_TRUE(write_recording_json(*recording, {}, stop.steps()));
    // The step count is checked first, so a step added to the write has to be added to the table
    // as well.
    ASSERT_EQ(stop.names.size(), std::size(table));
    for (std::size_t k = 0; k < std::size(table); ++k) {
        EXPECT_EQ(stop.names[k], table[k].before);
        app.waiting_recording.reset();
        // In both copies recording.json is still the first one, because the new text is either not
        // written yet or only in the temporary file.
        ASSERT_TRUE(open_recording(app, stop.copy(k))) << table[k].before << ": " << app.status_message;
        EXPECT_EQ(app.waiting_recording->frames.size(), table[k].frames) << table[k].before;
        // The first description could be read, so the grid need not be taken from the frames.
        EXPECT_FALSE(app.waiting_recording->grid_from_frames) << table[k].before;
    }
    // A failed step keeps the earlier document and leaves no temporary file.
    const std::string earlier = read(root / "rec" / "recording.json");
    for (std::size_t k = 0; k < std::size(table); ++k) {
        // Step k now fails instead of being copied. The extra skipped field makes the new document
        // differ from the earlier one, so a replacement would show in the comparison.
        test::StepStop failing(root / "rec", std::nullopt, k);
        EXPECT_FALSE(write_recording_json(*recording, {{"skipped", 0.0}}, failing.steps())) << table[k].before;
        EXPECT_EQ(read(root / "rec" / "recording.json"), earlier) << table[k].before;
        EXPECT_FALSE(fs::exists(root / "rec" / "recording.json.tmp")) << table[k].before;
    }
}

TEST_F(OpenRecording, OpeningClearsTheTemporaryFilesAKilledRecordingLeft) {
    // The recording was killed while it replaced its recording.json; only an ended process's
    // temporary files go.
    const fs::path folder = make_recording(root / "rec", kNoFramesJson, {40});
    // The process id in the name tells whose temporary file it is, and the id of this test process
    // is certain to be alive.
    const std::string own = std::to_string(::getpid());
    // 999999999 is above the largest process id Linux gives out, so that writer counts as ended.
    // notes.tmp does not follow the naming pattern and is left alone.
    const struct {
        std::string name;
        bool stays;
    } cases[] = {
        {"recording.json.999999999-12-0123abcd.tmp", false},
        {"recording.json." + own + "-12-0123abcd.tmp", true},  // a live writer's
        {"notes.tmp", true},
    };
    // The contents are cut-off JSON, so the open would also suffer if it took one of them for the
    // description.
    for (const auto& c : cases) write(folder / c.name, "{\"frames\":[");
    ASSERT_TRUE(open_recording(app, folder)) << app.status_message;
    for (const auto& c : cases) EXPECT_EQ(fs::exists(folder / c.name), c.stays) << c.name;
}

// The disk recording is ended and announced, the loop and the solver are dropped, and the new
// recording waits until a grid exists for it. The scene now comes from the project copy in the
// recording folder.
TEST_F(OpenRecording, AnOpenReplacesWhatRunsAndWaitsForTheGrid) {
    run_something();
    // The description lists step 80 before step 40, to show that its order is kept, unlike that of
    // frames found in the folder.
    const fs::path folder = make_recording(
        root / "rec", R"({"everySteps":40,"frameBytes":16,"levels":[{"dims":[4,3,2]}],"frames":[)"
                      R"({"file":"frames/f_000000080.bin","step":80},{"file":"frames/f_000000040.bin","step":40}]})",
        {40, 80});
    ASSERT_TRUE(open_recording(app, folder));
    EXPECT_EQ(app.recording, nullptr);
    EXPECT_EQ(app.recording_notice, "Saved in recordings/running");
    EXPECT_EQ(app.freeze, nullptr);
    EXPECT_EQ(app.solver, nullptr);
    EXPECT_EQ(app.status_message, "Building the grid for the recording…");
    ASSERT_TRUE(app.waiting_recording);
    const RecordingPlayback& waiting = *app.waiting_recording;
    EXPECT_EQ(waiting.every, 40u);
    EXPECT_EQ(waiting.frame_bytes, 16u);
    EXPECT_EQ(waiting.levels, (std::vector<std::array<std::uint32_t, 3>>{{4, 3, 2}}));
    ASSERT_EQ(waiting.frames.size(), 2u);
    EXPECT_EQ(waiting.frames[0].step, 80);  // listed order, not sorted
    EXPECT_EQ(app.project_name, "Wing");
    EXPECT_EQ(app.project_folder, folder);  // not inside a project's recordings folder
    ASSERT_TRUE(app.scene_source);
    // The model is the copy inside the recording, so the recording still opens when the original
    // file has moved.
    EXPECT_EQ(app.scene_source->path, (folder / "model.stl").string());
}

TEST_F(OpenRecording, ARecordingInsideAProjectSavesToTheProject) {
    write_project(root / "Wing");
    const fs::path folder =
        make_recording(root / "Wing" / "recordings" / "2026-01-02_10-00-00", kNoFramesJson, {40});
    // With the trailing slash parent_path() would give the recording folder itself and not
    // recordings, so the slash has to be dropped before the project is looked for.
    ASSERT_TRUE(open_recording(app, folder.string() + "/"));
    EXPECT_EQ(app.project_folder, root / "Wing");
}

// A waiting recording must make the tick start a run by itself, and a playing one must not count
// as unsaved work.
TEST_F(OpenRecording, TheWaitingRecordingStartsARunAndAPlayingOneHasNothingUnsaved) {
    AppState idle;
    idle.status_message = "before";
    tick_application(idle);
    EXPECT_EQ(idle.status_message, "before");  // no run wanted, nothing waits
    ASSERT_TRUE(open_recording(app, make_recording(root / "rec", kNoFramesJson, {40})));
    // With no run wanted, the waiting recording is the only thing left that can make the tick try.
    app.run_wanted = false;
    tick_application(app);
    EXPECT_EQ(app.scene_status, "No GPU device.");  // the tick tried to start the run

    AppState playing;
    // A loaded model without a saved project counts as unsaved work, until an opened recording
    // takes its place.
    playing.model_summary.emplace();
    EXPECT_TRUE(has_unsaved_work(playing).any());  // never saved
    playing.opened_recording = std::make_shared<RecordingPlayback>();
    EXPECT_FALSE(has_unsaved_work(playing).any());
}

// Folder names start with the year, so sorting them by name sorts them by time.
TEST_F(OpenRecording, TheNewestRecordingOfAProject) {
    make_recording(root / "Wing" / "recordings" / "2026-01-02_10-00-00", kNoFramesJson, {40});
    make_recording(root / "Wing" / "recordings" / "2026-01-03_09-00-00", kNoFramesJson, {40});
    // Both later folders are passed over: one has frames but no recording.json, and in the other
    // recording.json is a directory.
    fs::create_directories(root / "Wing" / "recordings" / "2026-01-04_08-00-00" / "frames");
    fs::create_directories(root / "Wing" / "recordings" / "2026-01-05_08-00-00" / "recording.json");
    EXPECT_EQ(latest_recording_in_folder(root / "Wing" / "recordings"),
              root / "Wing" / "recordings" / "2026-01-03_09-00-00");
    EXPECT_EQ(latest_recording_in_folder(root / "Wing" / "none"), std::nullopt);
}

TEST_F(OpenRecording, AProjectKeepingItsLoopReopensItsNewestRecording) {
    // The saved loop setting is what makes the project open a recording, and the project itself
    // stays the folder to save to.
    write_project(root / "Wing", true);
    make_recording(root / "Wing" / "recordings" / "2024-05-01_10-00-00", kNoFramesJson, {40});
    make_recording(root / "Wing" / "recordings" / "2024-05-02_09-30-00", kNoFramesJson, {40});
    open_project_with_recording(app, root / "Wing");
    ASSERT_TRUE(app.waiting_recording);
    EXPECT_EQ(app.waiting_recording->folder, root / "Wing" / "recordings" / "2024-05-02_09-30-00");
    EXPECT_EQ(app.project_folder, root / "Wing");

    // A failed open leaves the scene before, whose recordings are not opened again.
    app.waiting_recording.reset();
    open_project_with_recording(app, root / "missing");
    EXPECT_EQ(app.waiting_recording, nullptr);
    EXPECT_EQ(app.status_message.rfind("Open failed: ", 0), 0u) << app.status_message;
}

// ---- playback ----------------------------------------------------------------------------------

// A playing recording of n frames of 16 bytes over a one-level loop, its loader played by the
// test through the request and result channels.
class RecordingLoading : public test::TempFolderTest {
protected:
    // Builds the playback with n frames and room for window of them in memory, then attaches it
    // and its loop to the application. No thread is started.
    void play(std::uint64_t n, std::uint64_t window) {
        playback = std::make_shared<RecordingPlayback>();
        // The playback gets the sending end for requests and the receiving end for results. The
        // test keeps the other two and so decides when a load is answered.
        auto [request_sender, request_receiver] = make_channel<FrameLoadRequest>();
        auto [result_sender, result_receiver] = make_channel<FrameLoadResult>();
        playback->requests.emplace(std::move(request_sender));
        playback->results = std::move(result_receiver);
        requests = std::move(request_receiver);
        results = std::move(result_sender);
        playback->folder = root;
        std::vector<std::int64_t> steps;
        for (std::uint64_t i = 0; i < n; ++i) {
            playback->frames.push_back({recording_frame_file_name(static_cast<std::int64_t>(i)), static_cast<std::int64_t>(i)});
            steps.push_back(static_cast<std::int64_t>(i));
        }
        playback->window = window;
        playback->load_limit = 16;
        FreezeLoop loop;
        loop.levels.resize(1);
        loop.levels[0].coarse_cells = 2;
        loop.frame_bytes = 16;
        // The loop gets one slot for each step, so slot i belongs to frame i, which the checks
        // below rely on.
        freeze_reset(loop, steps, 1);
        app.freeze = std::make_shared<FreezeLoop>(std::move(loop));
        app.opened_recording = playback;
    }

    // The request the window sent, if any, answered with the frame's bytes.
    std::optional<std::uint64_t> serve() {
        // Does not block: an empty channel means that the window asked for nothing.
        auto request = requests.try_recv();
        if (!request) return std::nullopt;
        EXPECT_EQ(request->path, root / recording_frame_file_name(static_cast<std::int64_t>(request->index)));
        EXPECT_EQ(request->max_bytes, 16u);
        // The words hold index + 1, so frame 0 differs from the zeros that stand for a frame that
        // could not be read.
        const std::string bytes = frame_bytes_of(static_cast<std::uint32_t>(request->index + 1));
        EXPECT_TRUE(results.send({request->index, std::vector<std::uint8_t>(bytes.begin(), bytes.end())}));
        return request->index;
    }

    // Frames until nothing more is asked for; the indices asked, in order.
    std::vector<std::uint64_t> load_all() {
        // Each call to request_recording_frames first takes the answer to the last request and
        // then asks for the next frame, so asking and serving in turn fills the window. The limit
        // of 1000 rounds ends a loop that keeps asking.
        std::vector<std::uint64_t> asked;
        for (int i = 0; i < 1000; ++i) {
            request_recording_frames(app);
            auto index = serve();
            if (!index) break;
            asked.push_back(*index);
        }
        request_recording_frames(app);
        return asked;
    }

    // The loop has a single level, so a filled slot there means that the whole frame is in memory.
    std::vector<std::uint64_t> loaded() const {
        std::vector<std::uint64_t> frames;
        for (std::uint64_t i = 0; i < playback->frames.size(); ++i)
            if (app.freeze->levels[0].slots[i]) frames.push_back(i);
        return frames;
    }

    AppState app;
    std::shared_ptr<RecordingPlayback> playback;
    Receiver<FrameLoadRequest> requests;
    Sender<FrameLoadResult> results;
};

// The window of 8 is larger than the 5 frames, so nothing has to leave and the loading ends by
// itself.
TEST_F(RecordingLoading, ASmallRecordingLoadsWholeAndEvictsNothing) {
    play(5, 8);
    EXPECT_EQ(load_all(), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(loaded(), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(*app.freeze->levels[0].slots[3], (std::vector<std::uint32_t>{4, 4, 4, 4}));
    EXPECT_EQ(app.recording_progress, (std::pair<std::uint64_t, std::uint64_t>{5, 5}));
}

// The window starts at the frame below the position and wraps at the end: from 95.4 with 8 frames
// it covers 95 to 99 and then 0 to 2.
TEST_F(RecordingLoading, TheWindowFollowsThePositionRoundTheLoop) {
    play(100, 8);
    app.freeze->position = 95.4;
    // Frame 50 lies outside that window and is put in by hand, so there is something to evict.
    ASSERT_TRUE(freeze_store_frame(*app.freeze, 50, {}));
    request_recording_frames(app);
    EXPECT_FALSE(app.freeze->levels[0].slots[50]);  // evicted before the first request
    EXPECT_EQ(serve(), 95u);
    EXPECT_EQ(load_all(), (std::vector<std::uint64_t>{96, 97, 98, 99, 0, 1, 2}));
    EXPECT_EQ(loaded(), (std::vector<std::uint64_t>{0, 1, 2, 95, 96, 97, 98, 99}));
    // The recording has 100 frames, and 8 of them are in memory.
    EXPECT_EQ(app.recording_progress, (std::pair<std::uint64_t, std::uint64_t>{100, 8}));
}

TEST_F(RecordingLoading, OneRequestAtATime) {
    play(5, 8);
    request_recording_frames(app);
    // The first request is still unanswered, so this call must not send a second one.
    request_recording_frames(app);
    EXPECT_EQ(serve(), 0u);
    EXPECT_EQ(serve(), std::nullopt);  // nothing more until the answer is taken
    // The answer lies in the result channel, but the playback counts frame 0 as under way until
    // its next call takes it.
    EXPECT_EQ(playback->in_flight, 0u);
    request_recording_frames(app);
    EXPECT_EQ(playback->in_flight, 1u);
}

// A missing file must not stop the playback or be asked for again and again: the frame counts as
// loaded, holds zeros, and the reason is kept.
TEST_F(RecordingLoading, AFrameThatCannotBeReadPlaysAsZeros) {
    play(2, 8);
    // The real loader on a folder where frame 0 exists and frame 1 was deleted.
    write(root / recording_frame_file_name(0), frame_bytes_of(7));
    // New channels replace those made by play(), because here the loader thread holds the far ends
    // instead of the test.
    auto [request_sender, request_receiver] = make_channel<FrameLoadRequest>();
    auto [result_sender, result_receiver] = make_channel<FrameLoadResult>();
    playback->requests.emplace(std::move(request_sender));
    playback->results = std::move(result_receiver);
    playback->loader = std::thread(recording_frame_loader, std::move(request_receiver), std::move(result_sender));
    // The loader answers in its own time, so the test polls, with a limit of 2000 rounds in case
    // an answer never comes.
    for (int i = 0; i < 2000 && playback->loaded < 2; ++i) {
        request_recording_frames(app);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(playback->loaded, 2u);
    EXPECT_EQ(*app.freeze->levels[0].slots[0], (std::vector<std::uint32_t>{7, 7, 7, 7}));
    EXPECT_EQ(*app.freeze->levels[0].slots[1], (std::vector<std::uint32_t>{0, 0, 0, 0}));
    ASSERT_TRUE(playback->last_error);
    // The message begins with the file's name, so the user can tell which frame is missing.
    EXPECT_EQ(playback->last_error->rfind(recording_frame_file_name(1) + ": ", 0), 0u) << *playback->last_error;
    // The application and the fixture both own the playback, so it is destroyed only after both
    // have let go.
    app.opened_recording.reset();
    playback.reset();  // joins the loader
}

TEST_F(RecordingLoading, AnEndedLoaderGivesEmptyFramesWithItsReason) {
    play(2, 8);
    { auto gone = std::move(requests); }
    // The receiving end of the requests is gone, so no request can be delivered. The window still
    // has to fill, with empty frames, instead of waiting for answers that cannot come.
    load_all();
    EXPECT_EQ(loaded(), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(playback->last_error, "the frame loader has stopped");
}

// The times are passed in, so the half-second limit is tested without sleeping.
TEST_F(RecordingLoading, TheLabelFollowsThePositionAtMostTwiceASecond) {
    play(3, 8);
    // After the file and the step come the flag for forces, then Cd, Cl, drag and lift in newtons.
    // The other frames have no forces and show dashes.
    playback->frames[1] = {"f_1.bin", 1200, true, 0.3124, -0.0451, 12.34, -4.5};
    const auto start = std::chrono::steady_clock::now();
    request_recording_frames(app, start);
    EXPECT_EQ(app.playback_label, "Recording · step 0 · Cd – · Cl –\nDrag – N · Lift – N");
    app.freeze->position = 0.5;  // rounds to frame 1
    // Only 300 ms have passed since the label was set, so it still shows step 0 although the
    // position has moved on.
    request_recording_frames(app, start + 300ms);
    EXPECT_EQ(app.playback_label, "Recording · step 0 · Cd – · Cl –\nDrag – N · Lift – N");
    // 600 ms is past the limit, so the label now follows the position.
    request_recording_frames(app, start + 600ms);
    EXPECT_EQ(app.playback_label, "Recording · step 1,200 · Cd 0.312 · Cl -0.045\nDrag 12.3 N · Downforce 4.5 N");
}

// Closing must leave nothing behind that was made for the recording, including the solver and the
// playing flag, or a later tick would go on with a loop that no longer has a source.
TEST_F(RecordingLoading, ClosingDropsThePlaybackTheLoopAndTheRun) {
    play(3, 8);
    load_all();
    app.solver = std::make_shared<SolverHandle>();
    app.freeze_playing = true;
    close_opened_recording(app);
    EXPECT_EQ(app.opened_recording, nullptr);
    EXPECT_EQ(app.playback_label, "");
    EXPECT_EQ(app.recording_progress, std::nullopt);
    EXPECT_FALSE(app.freeze_playing);
    EXPECT_EQ(app.freeze, nullptr);
    EXPECT_EQ(app.solver, nullptr);
    EXPECT_EQ(app.status_message, "Recording closed.");
}

TEST(RecordingLabel, ForcesAndTheirAbsence) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Coefficients get three decimals and forces one. A negative lift is shown as downforce
    // without its sign, so -4.5 becomes Downforce 4.5. A NaN becomes a dash for that value alone,
    // while a frame without forces shows dashes even if its numbers are finite.
    const struct {
        RecordingFrame frame;
        const char* label;
    } cases[] = {
        {{"f", 1200, true, 0.3124, -0.0451, 12.34, -4.5},
         "Recording · step 1,200 · Cd 0.312 · Cl -0.045\nDrag 12.3 N · Downforce 4.5 N"},
        {{"f", 40, true, 0.3, 0.1, 5.0, -120.0}, "Recording · step 40 · Cd 0.300 · Cl 0.100\nDrag 5.0 N · Downforce 120.0 N"},
        {{"f", 7, true, nan, nan, nan, 3.0}, "Recording · step 7 · Cd – · Cl –\nDrag – N · Lift 3.0 N"},
        {{"f", 1234567, false, 1.0, 1.0, 1.0, 1.0}, "Recording · step 1,234,567 · Cd – · Cl –\nDrag – N · Lift – N"},
        {{"f", -1500, true, 0.0, 0.0, 0.0, 0.0}, "Recording · step -1,500 · Cd 0.000 · Cl 0.000\nDrag 0.0 N · Lift 0.0 N"},
    };
    for (const auto& c : cases) EXPECT_EQ(recording_playback_label(c.frame), c.label);
}

TEST(RecordingLabel, ThousandsAreGroupedWithCommas) {
    // Groups are counted from the right, so 999 has no comma and 1000 gets its first. The last
    // value is the largest that 64 bits hold.
    const struct {
        std::uint64_t value;
        const char* text;
    } cases[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {18446744073709551615u, "18,446,744,073,709,551,615"}};
    for (const auto& c : cases) EXPECT_EQ(format_thousands(c.value), c.text);
}

TEST(RecordedForces, OneSamplePerFrameAtItsFlowTime) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The first frame has no forces, the second has infinite and NaN values, and the third has a
    // negative step, out of order.
    const std::vector<RecordingFrame> frames{
        {"a", 40, false, 1.0, 1.0, 1.0, 1.0},
        {"b", 200, true, inf, -0.5, inf, nan},
        {"c", -20, true, 0.3, nan, 12.0, -4.0},
    };
    const std::vector<ForceSample> history = frame_collect_records(frames, test::recording_views());
    ASSERT_EQ(history.size(), 3u);
    // u / cellsPerD = 0.005 D/U a step.
    EXPECT_DOUBLE_EQ(history[0].time_du, 0.2);
    EXPECT_TRUE(std::isnan(history[0].cd));
    EXPECT_TRUE(std::isnan(history[0].cl));
    EXPECT_EQ(history[0].drag_n, 0.0);
    EXPECT_EQ(history[0].lift_n, 0.0);
    EXPECT_DOUBLE_EQ(history[1].time_du, 1.0);
    // Coefficients pass through as recorded, even infinite ones, but a drag or lift that is not
    // finite is replaced by 0.
    EXPECT_EQ(history[1].cd, inf);
    EXPECT_EQ(history[1].cl, -0.5);
    EXPECT_EQ(history[1].drag_n, 0.0);
    EXPECT_EQ(history[1].lift_n, 0.0);
    // The order of the frames is kept, and -20 × 0.005 gives a time below zero.
    EXPECT_DOUBLE_EQ(history[2].time_du, -0.1);
    EXPECT_TRUE(std::isnan(history[2].cl));
    EXPECT_EQ(history[2].drag_n, 12.0);
    EXPECT_EQ(history[2].lift_n, -4.0);
    for (const auto& sample : history) EXPECT_EQ(sample.wind_kmh, 0.0);
    EXPECT_TRUE(frame_collect_records({}, test::recording_views()).empty());
}

TEST(RecordingWindow, PlaybackMemoryInFramesWithinTheRecordingAndAtLeastEight) {
    // 1 GB holds 10 frames of 100 MB. A recording of 5 frames limits that to 5, and the minimum
    // then raises it to 8, so the window can be larger than the recording. Frames of 300 MB would
    // give 3 and also end at 8. A frame size of 0 cannot be divided by and gives the whole
    // recording, 20.
    const struct {
        double gb;
        std::uint64_t frame_bytes;
        std::uint64_t frames;
        std::uint64_t window;
    } cases[] = {{1.0, 100'000'000, 100, 10}, {1.0, 100'000'000, 5, 8}, {0.1, 100'000'000, 100, 8},
                 {64.0, 16, 1000, 1000},     {1.0, 0, 20, 20},          {1.0, 300'000'000, 100, 8}};
    for (const auto& c : cases)
        EXPECT_EQ(recording_load_window(c.gb, c.frame_bytes, c.frames), c.window) << c.gb << " " << c.frame_bytes;
}

}  // namespace
}  // namespace kestrum
