// The recording of an animation and the end of a job: the switch of the recording at the start
// and the end of playback, the video put on simulation time, the wait for the recording to
// stop, the cancelled end that discards the recording, and the finished end that copies the
// video where the add-on asked and tells it with `animation_done`. The jobs run through the
// animation tick with the solver-handle double; the add-on is the loopback test client; the
// temporary recordings folder lies in a folder of the test's own.
#include "app/link/animation_end.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/link/animation_job.hpp"
#include "app/link/animation_job_tick.hpp"
#include "app/record/finished_recordings.hpp"
#include "app/record/video_capture.hpp"
#include "app/shell/app_state.hpp"
#include "link/link_add_on.hpp"
#include "link/link_app_fixtures.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The tests compare a copied video with this text byte for byte and nothing decodes it, so it need
// not be a playable file.
constexpr const char* kVideoBytes = "H.264 in an MP4 box";

// Reads in binary mode so that the bytes compare exactly. A file that cannot be opened gives an
// empty string, so a missing copy shows up as a failed comparison and not as an exception.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the parent folders first, because an output stream does not create them. A file that
// already exists is truncated and replaced.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Runs one tick of the animation job and returns what it printed. GoogleTest allows one capture of
// stdout at a time, so a caller must not hold a capture open around this call.
std::string tick(AppState& app) {
    ::testing::internal::CaptureStdout();
    tick_animation_job(app, Clock::now());
    return ::testing::internal::GetCapturedStdout();
}

// A folder of the test's own, which also holds the local application data and so the
// temporary recordings folder.
class AnimationEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kestrum-anim-end-XXXXXX").string();
        // mkdtemp writes the folder's final name over the X characters in place, which is why the
        // pattern is a mutable string and is turned into dir_ only afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // The variable must be set before a job ends, because whether a video counts as temporary
        // depends on the recordings folder below the local application data.
        local_.emplace("LOCALAPPDATA", (dir_ / "local").string());
    }
    void TearDown() override {
        local_.reset();
        std::error_code ignored;
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not fail a test that has otherwise passed.
        fs::remove_all(dir_, ignored);
    }

    // Has to name the same folder that the code under test derives from LOCALAPPDATA; otherwise
    // the videos written here would not be reported as temporary.
    fs::path temp_recordings() const { return dir_ / "local" / "kestrum" / "recordings-temp"; }

    // A stopped recording in the temporary folder that waits for its question, with its video.
    fs::path waiting_recording(AppState& app, const std::string& name = "2026-12-15 10-30-00") {
        const fs::path folder = temp_recordings() / name;
        write_file(folder / "video.mp4", kVideoBytes);
        // The order matters: the newest entry is the last one, and the end of a job compares its
        // video with the last waiting recording only. A test that wants an older recording in the
        // list must therefore add it first.
        app.finished_temp_recordings.push_back(folder);
        return folder / "video.mp4";
    }

    fs::path dir_;
    // Optional because its value depends on dir_, which is known only in SetUp, and so that
    // TearDown can end the override before the folder goes.
    std::optional<ScopedEnv> local_;
};

// A job of 5 positions, two to a Blender frame (3 frames), that recorded and has ended.
std::shared_ptr<AnimationJob> ended_job(std::optional<fs::path> video_file, bool cancelled) {
    auto job = std::make_shared<AnimationJob>();
    job->state = AnimationJobState::Playing;
    job->pending_kind = PendingUpdateKind::Nothing;
    // Five positions at two to a frame fill two frames and start a third, so a finished job
    // reports 5 / 2 rounded up = 3 frames. A cancelled job reports 0 whatever these values are.
    job->position_count = 5;
    job->positions_per_frame = 2;
    job->record = true;
    job->recording_started = true;
    job->ended = true;
    job->cancelled = cancelled;
    // This is the file the recorder wrote. The place the add-on asked for is the separate
    // video_path, which stays unset here; a test that expects a copy has to fill it in.
    job->video_file = std::move(video_file);
    return job;
}

// Video is switched on only if the job wants a recording, none is running and neither video nor
// flow data is chosen. The mark tells the end of the job that the setting was changed for it and
// must be given back; a choice the user made is used as it stands and gets no mark.
TEST(AnimationRecordingSwitch, TheStartOfPlaybackSwitchesTheRecordingOnOnlyWhenItIsTheJobsToStart) {
    const struct {
        const char* name;
        bool record;
        bool active;
        bool rec_video;
        bool rec_data;
        bool video_after;
        bool marked;
        bool requested;
    } cases[] = {
        {"nothing chosen", true, false, false, false, true, true, true},
        {"flow data chosen", true, false, false, true, false, false, true},
        {"video chosen", true, false, true, false, true, false, true},
        {"a recording runs", true, true, false, false, false, false, false},
        {"not recorded", false, false, false, false, false, false, false},
    };
    const std::string line = "Animation: video recording switched on for this animation (Recording settings had none)\n";
    for (const auto& c : cases) {
        AppState app = default_app_state();
        AnimationJob job;
        job.record = c.record;
        app.recording_active = c.active;
        app.settings.rec_video = c.rec_video;
        app.settings.rec_data = c.rec_data;
        ::testing::internal::CaptureStdout();
        switch_on_animation_recording(app, job);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.marked ? line : "") << c.name;
        EXPECT_EQ(app.settings.rec_video, c.video_after) << c.name;
        // The choice of flow data is never touched, whichever way the switch goes.
        EXPECT_EQ(app.settings.rec_data, c.rec_data) << c.name;
        EXPECT_EQ(app.rec_video_set_by_animation, c.marked) << c.name;
        EXPECT_EQ(app.rec_request, c.requested) << c.name;
        // The job remembers that the recording is its own exactly when it asked for one. The end
        // of playback relies on this to leave a recording alone that was already running.
        EXPECT_EQ(job.recording_started, c.requested) << c.name;
    }
}

// A stop is requested only if the job started the recording and it is still active. The request
// has to stay off in the other two cases: with nothing running there is nothing to stop, and a
// recording the job did not start belongs to the user.
TEST(AnimationRecordingSwitch, TheEndStopsOnlyARecordingTheJobStartedAndCompletesItsSetUp) {
    const struct {
        bool started;
        bool active;
        bool requested;
    } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
    for (const auto& c : cases) {
        AppState app = default_app_state();
        AnimationJob job;
        job.recording_started = c.started;
        app.recording_active = c.active;
        app.video = std::make_shared<VideoRecorder>();
        // The video's path is built from this folder. It must be read while the recording still
        // runs, since the folder is no longer set once the recording has stopped.
        app.recording_folder = fs::path("/rec/r1");
        app.settings.rec_video = true;
        app.rec_video_set_by_animation = true;
        switch_off_animation_recording(app, job);
        EXPECT_EQ(app.rec_request, c.requested) << c.started << c.active;
        // Stopping its own recording, the job knows the video and has given the settings back.
        EXPECT_EQ(job.video_file, c.requested ? std::optional<fs::path>("/rec/r1/video.mp4") : std::nullopt);
        EXPECT_EQ(app.settings.rec_video, !c.requested);
        EXPECT_EQ(app.rec_video_set_by_animation, !c.requested);
    }
}

// The interval between video frames is steps per position times positions per frame times the
// animation's rate, divided by the 30 frames/s of the file, and at least 2 steps. The first frame
// falls on the later of playback's start and the step after the current one: with start 1000, step
// 1003 gives 1004 and step 998 gives 1000.
TEST(AnimationVideoSetUp, TheVideoFollowsTheAnimationOnSimulationTime) {
    const struct {
        double steps_per_position;
        std::uint64_t n;
        double fps;
        std::uint64_t start;
        std::uint64_t current;
        double frame_steps;
        std::uint64_t first_step;
        std::string line;
    } cases[] = {
        // 12 × (2 × 24) ÷ 30; the recorder came up at 1003, after playback's start.
        {12.0, 2, 24.0, 1000, 1003, 19.2, 1004,
         "Animation: video frame every 19.20 coarse steps (30 frames/s in the file, 12.0 steps per frame)\n"},
        // 0.5 × 24 ÷ 30 = 0.4 is raised to 2; the run stands before playback's start.
        {0.5, 1, 24.0, 1000, 998, 2.0, 1000,
         "Animation: video frame every 2.00 coarse steps (30 frames/s in the file, 0.5 steps per frame)\n"},
    };
    for (const auto& c : cases) {
        AppState app = default_app_state();
        AnimationJob job;
        job.state = AnimationJobState::Playing;
        job.recording_started = true;
        job.steps_per_position = c.steps_per_position;
        job.positions_per_frame = c.n;
        job.fps = c.fps;
        job.playback_start_step = c.start;
        app.recording_active = true;
        app.settings.rec_video = true;
        app.rec_video_set_by_animation = true;
        app.video = std::make_shared<VideoRecorder>();

        // The recorder runs, but its folder is not known yet: the set-up waits for it.
        ::testing::internal::CaptureStdout();
        // This first call gives the user's settings back at once, but leaves the timing on real
        // time and the video unknown, as the path cannot be built without a folder. A later tick
        // has to call again.
        set_up_animation_video(app, job, c.current);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_FALSE(app.settings.rec_video) << "the user's Recording settings are back";
        EXPECT_FALSE(app.rec_video_set_by_animation);
        EXPECT_FALSE(job.video_file.has_value());
        EXPECT_TRUE(std::holds_alternative<RealTime>(app.video->timing));

        app.recording_folder = fs::path("/rec/2026-12-15 10-30-00");
        ::testing::internal::CaptureStdout();
        set_up_animation_video(app, job, c.current);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(job.video_file, fs::path("/rec/2026-12-15 10-30-00/video.mp4"));
        const auto* timing = std::get_if<SimulationTime>(&app.video->timing);
        ASSERT_NE(timing, nullptr);
        EXPECT_DOUBLE_EQ(timing->steps_per_frame, c.frame_steps);
        EXPECT_EQ(timing->base_step, c.first_step);
        // The count starts at 1 and not at 0, so the first frame at base_step is already counted
        // as scheduled.
        EXPECT_EQ(timing->frames_scheduled, 1u);
        EXPECT_EQ(timing->ms_per_frame, 1000.0 / 30.0);

        // Set up once: the frames the recorder took since stay counted.
        std::get<SimulationTime>(app.video->timing).frames_scheduled = 7;
        ::testing::internal::CaptureStdout();
        // A set-up that ran again would start from the step 40 further on and put the count back
        // to 1. The known video file marks the set-up as done, so calling it on every tick does no
        // harm to the schedule.
        set_up_animation_video(app, job, c.current + 40);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(std::get<SimulationTime>(app.video->timing).frames_scheduled, 7u);
    }
}

// The job's recording_started keeps its default of false here, although a recorder, a folder and
// the mark are all present. That flag alone decides, so neither the timing nor the settings may
// change.
TEST(AnimationVideoSetUp, ARecordingTheJobDidNotStartIsLeftAlone) {
    AppState app = default_app_state();
    AnimationJob job;
    job.state = AnimationJobState::Playing;
    job.steps_per_position = 12.0;
    app.recording_active = true;
    app.recording_folder = fs::path("/rec/a");
    app.video = std::make_shared<VideoRecorder>();
    app.settings.rec_video = true;
    app.rec_video_set_by_animation = true;
    set_up_animation_video(app, job, 100);
    EXPECT_FALSE(job.video_file.has_value());
    EXPECT_TRUE(std::holds_alternative<RealTime>(app.video->timing));
    EXPECT_TRUE(app.settings.rec_video);
    EXPECT_TRUE(app.rec_video_set_by_animation);
}

// The job may leave its slot only when no stop request is pending and the recorder is inactive.
// Before that the video may still be unfinished, so copying or discarding it would be too early.
// The states are stepped through in the order in which the app passes them: request open, request
// taken but still recording, stopped.
TEST_F(AnimationEnd, AnEndedJobWaitsInItsSlotUntilItsRecordingHasStopped) {
    AppState app = default_app_state();
    test::AddOn add_on(app);
    const fs::path video = waiting_recording(app);
    auto job = ended_job(video, true);
    app.animation = job;

    app.rec_request = true;
    app.recording_active = true;
    EXPECT_EQ(tick(app), "") << "the stop is still asked for";
    EXPECT_EQ(app.animation, job);
    app.rec_request = false;
    EXPECT_EQ(tick(app), "") << "the recording still runs";
    EXPECT_EQ(app.animation, job);

    app.recording_active = false;
    EXPECT_EQ(tick(app), "Animation cancelled: recording discarded\n");
    EXPECT_EQ(app.animation, nullptr);
    // A cancelled end reports no frames and a null video, even though a video had been recorded.
    EXPECT_EQ(add_on.next(), R"({"cancelled":true,"frames":0,"id":null,"type":"animation_done","video":null})");
}

// The cancel arrives before the tick that would have set the video up, so the job does not know
// its video yet. Stopping the recording has to fill in the path from the recording folder; without
// it the later tick could not match the waiting recording and would leave it to the user's
// question.
TEST_F(AnimationEnd, ACancelInTheTickAfterTheRecordingStartedStillDiscardsIt) {
    // Makes the tick cancel the job at step 0, as if the user had cancelled it in the app. It must
    // be set before the first tick and stays set until the test ends.
    ScopedEnv cancel_at("KESTRUM_TEST_CANCEL_AT", "0");
    AppState app = default_app_state();
    auto job = ended_job(std::nullopt, false);
    // The job is still playing at this point; the first tick is the one that ends it.
    job->ended = false;
    app.animation = job;
    // The redraw after playback's start has started the recording, video switched on for it.
    const fs::path folder = temp_recordings() / "2026-12-15 10-31-00";
    app.recording_active = true;
    app.video = std::make_shared<VideoRecorder>();
    app.recording_folder = folder;
    app.settings.rec_video = true;
    app.rec_video_set_by_animation = true;

    EXPECT_EQ(tick(app), "Animation cancelled in kestrum at step 0 (frame 0)\n");
    EXPECT_TRUE(app.rec_request);
    EXPECT_FALSE(app.settings.rec_video) << "the user's Recording settings are back";

    // The redraw stops the recording, which then waits for its question.
    app.rec_request = false;
    app.recording_active = false;
    app.video.reset();
    app.recording_folder.reset();
    write_file(folder / "video.mp4", kVideoBytes);
    app.finished_temp_recordings.push_back(folder);
    EXPECT_EQ(tick(app), "Animation cancelled: recording discarded\n");
    // The job answers the recording's question itself, so the user is not asked about a recording
    // that the cancel has made pointless.
    EXPECT_EQ(app.recording_prompt_answer, kDiscardRecording);
    EXPECT_EQ(app.animation, nullptr);
}

// There are two ways to discard. A video in the last waiting recording is left on disk and the
// question is answered with discard, while a video anywhere else is deleted directly and no answer
// is given. A missing file or no video at all is not an error and ends with the same message.
TEST_F(AnimationEnd, ACancelledJobDiscardsWhatItRecorded) {
    const fs::path elsewhere = dir_ / "project" / "recordings" / "r1" / "video.mp4";
    enum class Video { InWaitingRecording, Elsewhere, Missing, None };
    const struct {
        const char* name;
        Video video;
        bool decision;
        bool file_left;
    } cases[] = {
        // The redraw removes the waiting recording's folder with the video in it.
        {"in the last waiting recording", Video::InWaitingRecording, true, true},
        {"in a recording that waits for nothing", Video::Elsewhere, false, false},
        {"no file", Video::Missing, false, false},
        {"no video", Video::None, false, false},
    };
    for (const auto& c : cases) {
        AppState app = default_app_state();
        test::AddOn add_on(app);
        // An older waiting recording that stays unless the video lies in the last one.
        waiting_recording(app, "older");
        std::optional<fs::path> video;
        if (c.video == Video::InWaitingRecording) video = waiting_recording(app);
        if (c.video == Video::Elsewhere) {
            write_file(elsewhere, kVideoBytes);
            video = elsewhere;
        }
        // The path is known but neither the file nor its folder exists, so the deletion has to put
        // up with finding nothing.
        if (c.video == Video::Missing) video = dir_ / "gone" / "video.mp4";
        app.animation = ended_job(video, true);

        EXPECT_EQ(tick(app), "Animation cancelled: recording discarded\n") << c.name;
        EXPECT_EQ(app.animation, nullptr) << c.name;
        EXPECT_EQ(app.recording_prompt_answer, c.decision ? std::optional<std::uint8_t>(kDiscardRecording)
                                                          : std::nullopt)
            << c.name;
        if (video) {
            EXPECT_EQ(fs::exists(*video), c.file_left) << c.name;
        }
        EXPECT_EQ(add_on.next(), R"({"cancelled":true,"frames":0,"id":null,"type":"animation_done","video":null})")
            << c.name;
    }
}

TEST_F(AnimationEnd, AFinishedJobCopiesItsVideoIntoFoldersItMakes) {
    AppState app = default_app_state();
    test::AddOn add_on(app);
    const fs::path video = waiting_recording(app);
    // Neither anim nor deeper exists yet, so the copy succeeds only if the whole chain of folders
    // is made first.
    const fs::path destination = dir_ / "anim" / "deeper" / "out.mp4";
    auto job = ended_job(video, false);
    job->video_path = destination.string();
    app.animation = job;

    EXPECT_EQ(tick(app), "Animation: video saved to " + destination.string() + "\nAnimation: video written to " +
                             destination.string() + "\n");
    EXPECT_EQ(app.animation, nullptr);
    EXPECT_EQ(read_file(destination), kVideoBytes);
    // The discard answer is given only after the copy has worked; the temporary recording is then
    // no longer needed.
    EXPECT_EQ(app.recording_prompt_answer, kDiscardRecording) << "the copy stands for the recording";
    // The keys come in alphabetical order and the cancelled key is absent from a finished end. The
    // video named is the copy, which is why it is not temporary.
    EXPECT_EQ(add_on.next(), R"({"frames":3,"id":null,"type":"animation_done","video":")" + destination.string() +
                                 R"(","video_temporary":false})");
}

TEST_F(AnimationEnd, TheCopyReplacesAFileAtTheDestination) {
    AppState app = default_app_state();
    const fs::path video = waiting_recording(app);
    // The upper-case ending shows that the check for .mp4 ignores case.
    const fs::path destination = dir_ / "OUT.MP4";
    // The old content is longer than the new on purpose: if the copy only wrote over the
    // beginning, the rest of the old text would remain and the comparison would fail.
    write_file(destination, "an older take, longer than the new video");
    auto job = ended_job(video, false);
    job->video_path = destination.string();
    app.animation = job;

    EXPECT_EQ(tick(app), "Animation: video saved to " + destination.string() + "\nAnimation: video written to " +
                             destination.string() + "\n");
    EXPECT_EQ(read_file(destination), kVideoBytes);
}

// A destination is refused before any folder is made unless it is absolute and ends in .mp4. The
// last case passes that check but fails in the file system, because plain.txt is a file and cannot
// hold out.mp4. In both situations the job still ends, and reports the recorded video in place of
// the copy.
TEST_F(AnimationEnd, ADestinationThatCannotTakeTheVideoLeavesItInTheTemporaryFolder) {
    write_file(dir_ / "plain.txt", "a file, not a folder");
    const std::string refused = "the video path must be an absolute path ending in .mp4";
    const struct {
        std::string destination;
        std::optional<std::string> error;  // none: the file system's own text
        // Names the first thing a premature creation of folders or files would leave behind, such
        // as the folder made for a destination two levels down.
        fs::path never_made;
    } cases[] = {
        {"relative.mp4", refused, "relative.mp4"},
        {"anim-relative/relative.mp4", refused, "anim-relative"},
        {"/var/x/notes.txt", refused, "/var/x"},
        {(dir_ / "made" / "out.mp4.txt").string(), refused, dir_ / "made"},
        {(dir_ / "made" / "out.mp4/").string(), refused, dir_ / "made"},
        {(dir_ / "plain.txt" / "out.mp4").string(), std::nullopt, dir_ / "plain.txt" / "out.mp4"},
    };
    for (const auto& c : cases) {
        // Checked beforehand, since a path left over from elsewhere would make the check after the
        // tick fail for the wrong reason.
        ASSERT_FALSE(fs::exists(c.never_made)) << c.never_made;
        AppState app = default_app_state();
        test::AddOn add_on(app);
        const fs::path video = waiting_recording(app);
        auto job = ended_job(video, false);
        job->video_path = c.destination;
        app.animation = job;

        const std::string out = tick(app);
        const std::string head = "Animation: the video could not be saved to " + c.destination + " (";
        const std::string tail = "); it stays in the temporary folder\nAnimation: video written to " + video.string() + "\n";
        ASSERT_EQ(out.substr(0, head.size()), head) << out;
        ASSERT_GE(out.size(), head.size() + tail.size()) << out;
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
        // The reason is what lies between the fixed beginning and the fixed end of the output. The
        // length check above keeps this subtraction from wrapping around when the output is too
        // short.
        const std::string error = out.substr(head.size(), out.size() - head.size() - tail.size());
        if (c.error) {
            EXPECT_EQ(error, *c.error);
        }
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(app.status_message,
                  "Video not saved to " + c.destination + " (" + error + ") · it is in the temporary folder");
        EXPECT_FALSE(fs::exists(c.never_made)) << c.destination;
        EXPECT_TRUE(fs::exists(video)) << "the recording keeps its video";
        // An answer of discard would delete the only copy of the video, so the question must stay
        // open for the user.
        EXPECT_FALSE(app.recording_prompt_answer.has_value()) << "the recording is kept";
        EXPECT_EQ(add_on.next(), R"({"frames":3,"id":null,"type":"animation_done","video":")" + video.string() +
                                     R"(","video_temporary":true})")
            << c.destination;
    }
}

// These jobs name no destination, so the recorded file itself is reported. It counts as temporary
// if it lies in the temporary folder, be it in the current recording folder or in the last waiting
// recording. Without a video the flag is false, and the line about a missing video is printed only
// if the job had started a recording.
TEST_F(AnimationEnd, TheReportedVideoAndWhetherItIsTemporary) {
    const struct {
        const char* name;
        bool video_written;
        bool recording_started;
        bool folder_in_temp;  // the current recording folder lies in the temporary folder
        std::string line;
        bool temporary;
    } cases[] = {
        {"a temporary recording's video", true, true, true, "Animation: video written to {}\n", true},
        {"the video of the last waiting recording", true, true, false, "Animation: video written to {}\n", true},
        {"no video from the job's recording", false, true, true, "Animation: no video was written\n", false},
        {"no recording of the job's own", false, false, false, "", false},
    };
    for (const auto& c : cases) {
        AppState app = default_app_state();
        test::AddOn add_on(app);
        const fs::path folder = temp_recordings() / "current";
        if (c.folder_in_temp) app.recording_folder = folder;
        std::optional<fs::path> video;
        if (c.video_written) video = c.folder_in_temp ? folder / "video.mp4" : waiting_recording(app);
        if (c.video_written && c.folder_in_temp) write_file(*video, kVideoBytes);
        // A job that recorded gets a path to a file that is never written, which stands for a
        // recorder that produced nothing. The next line replaces it when the case has a real
        // video.
        auto job = ended_job(c.recording_started ? std::optional<fs::path>(folder / "missing.mp4") : std::nullopt, false);
        if (video) job->video_file = video;
        job->recording_started = c.recording_started;
        app.animation = job;

        std::string line = c.line;
        if (const auto at = line.find("{}"); at != std::string::npos) line.replace(at, 2, video->string());
        EXPECT_EQ(tick(app), line) << c.name;
        const std::string sent = video ? "\"" + video->string() + "\"" : "null";
        EXPECT_EQ(add_on.next(), R"({"frames":3,"id":null,"type":"animation_done","video":)" + sent +
                                     R"(,"video_temporary":)" + (c.temporary ? "true" : "false") + "}")
            << c.name;
        // Nothing was copied, so even a temporary recording keeps its question for the user.
        EXPECT_FALSE(app.recording_prompt_answer.has_value()) << c.name;
    }
}

TEST(AnimationEndPaths, PathTextReplacesBytesThatAreNotUtf8) {
    EXPECT_EQ(path_text(fs::path("/tmp/anim/out.mp4")), "/tmp/anim/out.mp4");
    EXPECT_EQ(path_text(fs::path("/tmp/caf\xc3\xa9/out.mp4")), "/tmp/caf\xc3\xa9/out.mp4");
    // The lone byte FF becomes the three bytes EF BF BD, the UTF-8 form of the replacement
    // character, so the text can go into a JSON message. The literals are split because a hex
    // escape takes in every hex digit that follows, and the b of the file name is one.
    EXPECT_EQ(path_text(fs::path("/tmp/a\xff" "b/out.mp4")), "/tmp/a\xef\xbf\xbd" "b/out.mp4");
}

}  // namespace
}  // namespace kestrum
