// Recordings made without a project: their folders in a temporary LOCALAPPDATA, written by the
// real Rec start and stop, queued and asked about one at a time, the answers with scripted
// dialogs, closing the window with recordings waiting, and New with a recording running.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../project/temp_folder.hpp"
#include "../user_folder_fixture.hpp"
#include "app/project/new_scene.hpp"
#include "app/project/unsaved_work.hpp"
#include "app/record/finished_recordings.hpp"
#include "app/view/animation_frame.hpp"
#include "app/record/freeze_loop.hpp"
#include "app/record/recording_folder.hpp"
#include "app/record/recording_playback.hpp"
#include "app/record/recording_writer.hpp"
#include "app/record/video_capture.hpp"
#include "app/shell/gpu_devices.hpp"
#include "recording_test_support.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// Each false case rules out one shortcut: a plain prefix match would accept recordings-temp2, and
// a match without resolving ".." would accept a path that really leads to /t/project/a. A trailing
// slash on the folder makes no difference.
TEST(FinishedRecordings, PathsLieInsideAFolderByWholeComponents) {
    const struct {
        const char* path;
        const char* folder;
        bool inside;
    } cases[] = {
        {"/t/recordings-temp/2026-12-14_09-00-00", "/t/recordings-temp", true},
        {"/t/recordings-temp/a/b", "/t/recordings-temp/", true},
        {"/t/recordings-temp2/a", "/t/recordings-temp", false},  // a longer name, not a subfolder
        {"/t/recordings-temp", "/t/recordings-temp", false},     // the folder itself
        {"/t/recordings-temp/../project/a", "/t/recordings-temp", false},
        {"/t/x/recordings-temp/a", "/t/recordings-temp", false},
        {"t/recordings-temp/a", "/t/recordings-temp", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(path_lies_inside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

// A fresh LOCALAPPDATA holding the temporary recordings folder, an application state without
// a project, and the real Rec start and stop.
class FinishedRecordingsTest : public test::TempFolderTest {
protected:
    // The base SetUp runs first because the paths below are built on root.
    void SetUp() override {
        TempFolderTest::SetUp();
        env.set("LOCALAPPDATA", (root / "local").string());
        env.set("TEMP", std::nullopt);
        // Where recordings without a project are expected to land. It is only computed here;
        // starting a recording creates the folders.
        temp = root / "local" / "kestrum" / "recordings-temp";
        app.settings.rec_data = true;
    }

    // app is a member and outlives TearDown, so a recording or video that a test left running is
    // dropped here, before the base class cleans up.
    void TearDown() override {
        app.recording.reset();
        app.video.reset();
        TempFolderTest::TearDown();
    }

    // Starts a recording as the Rec button does; flow data unless only the video is asked.
    fs::path start(bool video_only = false) {
        // Both settings are written on every start, so a test may replace app with a fresh
        // AppState without repeating what SetUp did.
        app.settings.rec_data = !video_only;
        app.settings.rec_video = video_only;
        if (!video_only) app.freeze = std::make_shared<FreezeLoop>(test::memory_loop({}, 16));
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. After a failed start the caller may therefore get an empty path.
        EXPECT_TRUE(start_recording(app, test::recording_views(), gpu::Device{})) << app.recording_notice;
        if (video_only) {
            // One frame is enough for the video to finish; a video without frames fails to, as the
            // New test below relies on.
            EXPECT_TRUE(test::send_video_frame(*app.video));
        }
        return app.recording_folder.value_or(fs::path());
    }

    // Stops it as the Rec button does: the notice, then the frame's finished-recording step.
    void stop() {
        app.recording_notice = stop_recording(app.recording, app.video, gpu::Device{});
        // The notice step lowers this flag again and, for a temporary recording, also empties
        // recording_folder.
        app.recording_just_finished = true;
        recording_finished_notice(app);
    }

    fs::path record(bool video_only = false) {
        // The path is kept before stopping, since stop can clear app.recording_folder.
        const fs::path folder = start(video_only);
        stop();
        return folder;
    }

    // A copy of the queue for comparing, oldest recording first.
    std::vector<fs::path> queue() const { return {app.finished_temp_recordings.begin(), app.finished_temp_recordings.end()}; }

    // Answers each file or folder dialog with the given path, where nullopt stands for a cancelled
    // dialog, and notes every question in asked.
    RecordingDialogs dialogs(std::optional<fs::path> file, std::optional<fs::path> folder) {
        return test::scripted_dialogs(asked, std::move(file), std::move(folder));
    }

    test::EnvOverride env;
    fs::path temp;
    AppState app;
    // The questions put to the scripted dialogs, in order. It stays empty when an answer opened no
    // dialog, which several tests check.
    std::vector<std::string> asked;
};

// Follows one recording from stop to question. The folder stays in the queue while its question is
// open; only an answer decides whether it leaves.
TEST_F(FinishedRecordingsTest, AFinishedTemporaryRecordingIsQueuedAndAskedAbout) {
    const fs::path folder = record();
    EXPECT_EQ(folder.parent_path(), temp);
    EXPECT_EQ(app.recording_notice, "Recording finished · in a temporary folder");
    EXPECT_EQ(queue(), std::vector<fs::path>{folder});
    ASSERT_TRUE(app.recording_prompt);
    // The values after the path are the number of other recordings waiting, whether it is video
    // only, and whether a close raised the question.
    EXPECT_EQ(*app.recording_prompt, (RecordingPrompt{folder.filename().string(), folder.string(), 0, false, false}));
    EXPECT_FALSE(app.recording_folder);  // taken
    EXPECT_FALSE(app.recording_just_finished);
    EXPECT_FALSE(is_video_only_recording(folder));
}

TEST_F(FinishedRecordingsTest, AProjectRecordingNeverEntersTheQueue) {
    // The project is set before recording, because the destination is settled when the recording
    // starts.
    app.project_folder = root / "Wing";
    app.project_name = "Wing";
    const fs::path folder = record();
    EXPECT_EQ(folder.parent_path(), root / "Wing" / "recordings");
    EXPECT_EQ(app.recording_notice, "Saved in recordings/" + folder.filename().string());
    EXPECT_TRUE(queue().empty());
    EXPECT_FALSE(app.recording_prompt);
}

// Every answer closes the question, but the folder leaves the queue only when it was really moved
// or deleted. An answer that cannot be carried out puts it back, so nothing is lost.
TEST_F(FinishedRecordingsTest, AnswersMoveRemoveOrPutBackTheFolder) {
    enum Where { Queued, Gone, InProject, Elsewhere };
    const struct {
        const char* name;
        // Passed on as it is: 0 saves in the project, 1 saves elsewhere, 2 discards and 3 keeps.
        std::uint8_t answer;
        bool project;
        bool chosen;  // the folder dialog chooses a place
        bool target_taken;
        Where where;
        const char* notice;  // {p}: the folder's path, {n}: its name, {t}: the chosen place
    } cases[] = {
        {"save in project without one", 0, false, true, false, Queued, "Recording finished · in a temporary folder"},
        {"save in project", 0, true, true, false, InProject, "Saved in the project: recordings/{n}"},
        {"save in project, name taken", 0, true, true, true, Queued, "Moving the recording failed: {t} already exists"},
        {"save elsewhere", 1, false, true, false, Elsewhere, "Recording saved: {t}"},
        {"save elsewhere cancelled", 1, false, false, false, Queued, "Recording finished · in a temporary folder"},
        {"discard", 2, false, true, false, Gone, "Recording discarded"},
        {"keep", 3, true, true, false, Queued, "Recording kept in {p}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app = AppState{};
        asked.clear();
        // Folders from the previous case would otherwise count as taken targets or blur the checks
        // for existence.
        fs::remove_all(root / "local");
        fs::remove_all(root / "Wing");
        fs::remove_all(root / "elsewhere");
        const fs::path folder = record();
        const std::string name = folder.filename().string();
        // Set only after recording: with a project open at the start, the folder would have gone
        // straight into it and never been queued.
        if (c.project) app.project_folder = root / "Wing";
        const fs::path target = c.answer == 1 ? root / "elsewhere" / name : root / "Wing" / "recordings" / name;
        // An existing target folder makes the move fail, and the recording must then stay where it
        // was.
        if (c.target_taken) fs::create_directories(target);
        fs::create_directories(root / "elsewhere");

        // A folder is scripted even for answers that need none; the check of asked at the end
        // proves that only "save elsewhere" opens the dialog.
        answer_recording_prompt(app, c.answer, dialogs(std::nullopt, c.chosen ? std::optional(root / "elsewhere") : std::nullopt));

        std::string notice = c.notice;
        // Fills in the placeholders of the expected notice, each at most once.
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{p}", folder.string()}, {"{n}", name},
                                          {"{t}", target.string()}})
            if (auto at = notice.find(key); at != std::string::npos) notice.replace(at, key.size(), value);
        EXPECT_EQ(app.recording_notice, notice);
        EXPECT_FALSE(app.recording_prompt);
        EXPECT_EQ(queue(), c.where == Queued ? std::vector<fs::path>{folder} : std::vector<fs::path>{});
        // In all of these cases the queue and the disk agree: the temporary folder exists exactly
        // when it is still queued.
        EXPECT_EQ(fs::exists(folder), c.where == Queued);
        if (c.where == InProject || c.where == Elsewhere) {
            // Looks for both the description file and the frames, so a move that took only part of
            // the folder fails.
            EXPECT_TRUE(fs::is_regular_file(target / "recording.json"));
            EXPECT_TRUE(fs::is_directory(target / "frames"));
        }
        EXPECT_EQ(asked, c.answer == 1 ? std::vector<std::string>{"Choose where to save the recording folder"}
                                       : std::vector<std::string>{});
    }
}

// Asked in the program's own path dialog, "save elsewhere" waits for the typed folder: the
// answer and the folder stay until the dialog answers, then the folder is saved there.
TEST_F(FinishedRecordingsTest, SaveElsewhereWaitsForTheInProgramDialog) {
    const fs::path folder = record();
    fs::create_directories(root / "elsewhere");
    auto dialog = std::make_shared<platform::PathDialog>();
    const RecordingDialogs typed = platform::in_program_file_dialogs(dialog);
    // This dialog cannot answer at once, so the first call only raises the question and stores the
    // answer again for a later call.
    answer_recording_prompt(app, kSaveElsewhere, typed);
    ASSERT_TRUE(dialog->question);
    EXPECT_EQ(dialog->question->title, "Choose where to save the recording folder");
    EXPECT_EQ(app.recording_prompt_answer, kSaveElsewhere);
    EXPECT_EQ(queue(), std::vector<fs::path>{folder});
    EXPECT_TRUE(app.recording_prompt);

    dialog->typed = (root / "elsewhere").string();
    platform::answer_path_dialog(*dialog, true);
    // The stored answer is taken out before the call. Finding it still empty afterwards shows that
    // this call finished the save and did not go back to waiting.
    answer_recording_prompt(app, *std::exchange(app.recording_prompt_answer, std::nullopt), typed);
    EXPECT_EQ(app.recording_notice, "Recording saved: " + (root / "elsewhere" / folder.filename()).string());
    EXPECT_TRUE(queue().empty());
    EXPECT_FALSE(app.recording_prompt_answer);
}

TEST_F(FinishedRecordingsTest, AVideoOnlyRecordingIsSavedAsItsVideoFile) {
    const fs::path folder = record(true);
    ASSERT_TRUE(fs::is_regular_file(folder / "video.mp4")) << app.recording_notice;
    EXPECT_TRUE(is_video_only_recording(folder));
    ASSERT_TRUE(app.recording_prompt);
    EXPECT_TRUE(app.recording_prompt->video_only);
    const std::string name = folder.filename().string();
    // Read in advance, because a successful save deletes the folder with the original video.
    const auto video_bytes = read(folder / "video.mp4");

    // Cancelled first: the folder stays queued.
    answer_recording_prompt(app, 1, dialogs(std::nullopt, std::nullopt));
    EXPECT_EQ(queue(), std::vector<fs::path>{folder});
    EXPECT_TRUE(fs::exists(folder));

    // A cancelled dialog puts the folder back but closes the question, so it has to be raised
    // again before the second answer.
    show_next_recording_prompt(app);
    const fs::path file = root / "wing run.mp4";
    answer_recording_prompt(app, 1, dialogs(file, std::nullopt));
    EXPECT_EQ(app.recording_notice, "Video saved: " + file.string());
    EXPECT_EQ(read(file), video_bytes);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(queue().empty());
    const std::string question = fmt::format("Save the video | {}.mp4 | MP4 video | mp4", name);
    // The same question twice, for the cancelled and the accepted dialog; the suggested file name
    // comes from the recording folder.
    EXPECT_EQ(asked, (std::vector<std::string>{question, question}));
}

// Runs the close once with nothing unsaved and once with unsaved work, since the end of the
// recording questions leads to a different place in each.
TEST_F(FinishedRecordingsTest, CloseAsksTheNewerFirstAndKeepEndsTheQuestions) {
    for (const bool unsaved : {false, true}) {
        SCOPED_TRACE(unsaved ? "unsaved work" : "nothing unsaved");
        app = AppState{};
        fs::remove_all(root / "local");
        const fs::path older = record();
        const fs::path newer = record();
        // Two recordings made one right after the other must get different folders, or the order
        // checked below would mean nothing.
        ASSERT_NE(older, newer);
        if (unsaved) app.model_summary = ModelSummary{};  // never saved: its settings are unsaved

        // False means that the window may not close yet.
        EXPECT_FALSE(check_close_request(app));
        ASSERT_TRUE(app.recording_prompt);
        EXPECT_EQ(*app.recording_prompt, (RecordingPrompt{newer.filename().string(), newer.string(), 1, false, true}));
        // Unsaved work is not asked about until the recording questions are over.
        EXPECT_FALSE(app.pending_action);

        answer_recording_prompt(app, kKeepInTemporaryFolder, {});
        EXPECT_EQ(app.recording_notice, "Recording kept in " + newer.string());
        EXPECT_FALSE(app.recording_prompt);
        EXPECT_FALSE(app.recording_prompt_closing);
        EXPECT_TRUE(queue().empty());  // the older one is not asked about
        EXPECT_TRUE(fs::exists(older) && fs::exists(newer));
        // With nothing unsaved the close goes through at once; otherwise the question about
        // unsaved work takes over, with closing the window as its pending action.
        EXPECT_EQ(app.exit_requested, !unsaved);
        ASSERT_EQ(app.pending_action != nullptr, unsaved);
        if (unsaved) {
            EXPECT_EQ(app.pending_action->kind, PendingActionKind::CloseWindow);
        }
    }
}

// Keeping has two meanings: outside a close the folder returns to the queue and will be asked
// about again, while during a close it empties the queue. Discarding during a close moves on to
// the next question instead.
TEST_F(FinishedRecordingsTest, KeptOutsideACloseIsAskedAgainAfterNewerOnes) {
    const fs::path older = record();
    answer_recording_prompt(app, kKeepInTemporaryFolder, {});
    const fs::path newer = record();
    EXPECT_EQ(queue(), (std::vector<fs::path>{older, newer}));

    EXPECT_FALSE(check_close_request(app));
    // The close takes the newest first, although the queue holds the oldest first.
    EXPECT_EQ(app.recording_prompt->path, newer.string());
    answer_recording_prompt(app, kDiscardRecording, {});
    EXPECT_FALSE(fs::exists(newer));
    ASSERT_TRUE(app.recording_prompt);  // the next question of the same close
    // The count of others is now 0, and the question still belongs to the close.
    EXPECT_EQ(*app.recording_prompt, (RecordingPrompt{older.filename().string(), older.string(), 0, false, true}));
    EXPECT_FALSE(app.exit_requested);

    answer_recording_prompt(app, kDiscardRecording, {});
    EXPECT_FALSE(app.recording_prompt);
    EXPECT_TRUE(app.exit_requested);
    EXPECT_TRUE(check_close_request(app));  // nothing waits any more
}

TEST_F(FinishedRecordingsTest, AFolderPutBackDuringACloseCallsTheCloseOff) {
    const fs::path folder = record();
    // Unsaved work makes the outcome visible: had the close gone on after the answer, a pending
    // action would have been set.
    app.model_summary = ModelSummary{};
    EXPECT_FALSE(check_close_request(app));
    answer_recording_prompt(app, kSaveInProject, {});  // no project: put back
    EXPECT_FALSE(app.recording_prompt);
    EXPECT_FALSE(app.recording_prompt_closing);
    EXPECT_FALSE(app.exit_requested);
    EXPECT_FALSE(app.pending_action);
    EXPECT_EQ(queue(), std::vector<fs::path>{folder});
    // The next close asks again.
    EXPECT_FALSE(check_close_request(app));
    EXPECT_TRUE(app.recording_prompt && app.recording_prompt->raised_by_close);
}

// A close with a recording still running finishes it if there is a device, and queues it either
// way. A screenshot run closes at once and leaves both the recording and the queue alone.
TEST_F(FinishedRecordingsTest, ClosingDuringATemporaryRecordingFinishesItAndAsks) {
    const struct {
        const char* name;
        bool device;
        bool screenshot;
        bool closes;
        bool finished;
        bool queued;
    } cases[] = {
        {"with the view's device", true, false, false, true, true},
        {"without a device: queued, not finished", false, false, false, false, true},
        {"a screenshot run never asks", true, true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app = AppState{};
        fs::remove_all(root / "local");
        if (c.device) app.devices = std::make_shared<GpuDevices>();
        if (c.screenshot) app.screenshot_path = (root / "s.png").string();
        // Left armed on purpose, to see that finishing the recording through the close disarms it.
        app.rec_armed = true;
        const fs::path folder = start();

        EXPECT_EQ(check_close_request(app), c.closes);
        // Without a device the recording is still running although its folder is already queued.
        EXPECT_EQ(app.recording == nullptr, c.finished);
        EXPECT_EQ(queue().size(), c.queued ? 1u : 0u);
        EXPECT_EQ(app.recording_prompt != nullptr, c.queued);
        if (c.finished) {
            EXPECT_EQ(app.recording_notice, "Recording finished · in a temporary folder");
            EXPECT_NE(read(folder / "recording.json").find("\"removedOldest\":0"), std::string::npos);
            EXPECT_FALSE(app.rec_armed);
            EXPECT_TRUE(app.recording_prompt->raised_by_close);
        }
    }
}

// New must finish what is running before it clears the scene. A video that fails to finish must
// not cost the flow data: the notice reports the saved recording and the video's error goes to the
// console.
TEST_F(FinishedRecordingsTest, NewFinishesTheRecordingAndTheVideoFirst) {
    const struct {
        const char* name;
        bool video_frame;  // a video without frames fails to finish
        const char* notice_start;
        const char* console_start;
    } cases[] = {
        {"video finished", true, "Video finished: recordings/", ""},
        {"video failed", false, "Saved in recordings/", "Kestrum: finishing the video failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app = AppState{};
        fs::remove_all(root / "local");
        app.devices = std::make_shared<GpuDevices>();
        app.settings.rec_data = true;
        app.settings.rec_video = true;
        app.freeze = std::make_shared<FreezeLoop>(test::memory_loop({}, 16));
        ASSERT_TRUE(start_recording(app, test::recording_views(), gpu::Device{}));
        ASSERT_TRUE(app.recording && app.video);
        if (c.video_frame) {
            ASSERT_TRUE(test::send_video_frame(*app.video));
        }
        const std::string name = app.recording_folder->filename().string();
        // From here to the label, these are leftovers of a running recording and playback that New
        // has to clear.
        app.rec_armed = true;
        app.recording_progress = std::pair<std::uint64_t, std::uint64_t>{4, 2};
        app.playback_label = "t = 1.0 D/U";
        // An entry from before, whose question must still be open after New.
        app.finished_temp_recordings.push_back(root / "earlier");
        show_next_recording_prompt(app);

        testing::internal::CaptureStderr();
        new_empty_scene(app);
        const std::string console = testing::internal::GetCapturedStderr();
        EXPECT_EQ(app.recording_notice, c.notice_start + name);
        // rfind from position 0 tests for a prefix. An empty prefix matches any text, so the next
        // check demands an empty console exactly when no error is expected.
        EXPECT_EQ(console.rfind(c.console_start, 0), 0u) << console;
        EXPECT_EQ(console.empty(), *c.console_start == '\0') << console;
        EXPECT_TRUE(fs::is_regular_file(*app.recording_folder / "recording.json"));
        EXPECT_EQ(fs::exists(*app.recording_folder / "video.mp4"), c.video_frame);

        const std::string first_notice = app.recording_notice;
        // A second New finds nothing running and must leave the earlier notice as it is.
        new_empty_scene(app);
        EXPECT_EQ(app.recording_notice, first_notice);
        EXPECT_FALSE(app.recording || app.video || app.freeze || app.opened_recording || app.waiting_recording);
        EXPECT_FALSE(app.rec_armed || app.rec_request || app.recording_progress);
        EXPECT_EQ(app.playback_label, "");
        // The questions about finished recordings outlive the scene.
        EXPECT_EQ(queue(), std::vector<fs::path>{root / "earlier"});
        EXPECT_TRUE(app.recording_prompt);
    }
}

// Drives the per-frame step itself, where the other tests call its parts directly.
TEST_F(FinishedRecordingsTest, TheFrameQueuesTheRecordingCountsTheQuestionsFramesAndCarriesOutTheAnswer) {
    const fs::path folder = start();
    // Stops without the notice step that stop() adds, so queueing the folder is left to the first
    // frame.
    app.recording_notice = stop_recording(app.recording, app.video, gpu::Device{});
    app.recording_just_finished = true;
    app.file_dialogs = dialogs(std::nullopt, std::nullopt);
    for (std::uint32_t frame = 1; frame <= 3; ++frame) {
        run_finished_recordings(app);
        ASSERT_TRUE(app.recording_prompt);
        // The frame that raises the question already counts as its first.
        EXPECT_EQ(app.recording_prompt_frames, frame);
    }
    // Three frames queue the folder once, not three times.
    EXPECT_EQ(queue(), std::vector<fs::path>{folder});

    // Set between frames, as a click on the question would be; the next frame takes it and carries
    // it out.
    app.recording_prompt_answer = kDiscardRecording;
    run_finished_recordings(app);
    EXPECT_FALSE(app.recording_prompt_answer);  // taken
    EXPECT_FALSE(app.recording_prompt);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(app.recording_notice, "Recording discarded");
    // The count returns to 0 once a frame runs with no question open.
    run_finished_recordings(app);
    EXPECT_EQ(app.recording_prompt_frames, 0u);
    EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace kestrum
