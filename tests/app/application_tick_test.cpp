// The tick's bookkeeping without a GPU: wheel searches, stop, Apply detection, Discard and the
// automation switches of unattended runs.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/link/animation_job.hpp"
#include "app/panels/model_tunnel_panel.hpp"
#include "app/record/freeze_loop.hpp"
#include "app/sim/application_tick.hpp"
#include "app/sim/solver_args.hpp"
#include "refine/levels/refinement_geometry.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;

// A closed tetrahedron with legs 2, 1 and 1 along x, y and z from the origin: the triangles are
// its z = 0, x = 0, slanted and y = 0 faces. It serves where a state needs a model on which no
// wheels are found.
SceneSource wedge_model() {
    const Triangle a{{{{0, 0, 0}, {2, 0, 0}, {0, 1, 0}}}};
    const Triangle b{{{{0, 0, 0}, {0, 1, 0}, {0, 0, 1}}}};
    const Triangle c{{{{2, 0, 0}, {0, 1, 0}, {0, 0, 1}}}};
    const Triangle d{{{{0, 0, 0}, {2, 0, 0}, {0, 0, 1}}}};
    SceneSource source;
    source.path = "wedge.stl";
    source.mesh = std::make_shared<TriangleMesh>(make_triangle_mesh({a, b, c, d}));
    return source;
}

// A wheel search whose job is the test.
Sender<WheelSearchMessage> fake_search(AppState& state) {
    // The receiving end goes into the state and the sending end to the test, which so decides how
    // the search ends: by a message, or by dropping the sender. While the sender lives and nothing
    // is sent, the search counts as running.
    auto [sender, receiver] = make_channel<WheelSearchMessage>();
    state.wheel_search = WheelSearch{std::move(receiver), {}};
    state.wheel_search_running = true;
    // The explicit move is needed because a structured binding is not moved implicitly on return.
    return std::move(sender);
}

// Feeds update_wheels one outcome of a search at a time. Every outcome except a silent open
// channel must clear the job and the running flag together and leave a list, empty on failure,
// because an unset list can make a later update search again.
TEST(WheelSearchResult, IsInstalledWhenItArrives) {
    const VehicleWheel wheel{.center = {1, 2, 3}, .axis = {0, 1, 0}, .radius = 0.3, .width = 0.2};
    struct Case {
        const char* name;
        std::optional<WheelSearchMessage> message;  // none: nothing sent yet
        bool drop_sender;
        bool collected;
        std::size_t wheels;
        std::optional<std::string> note;
    };
    // The last two rows differ just in the sender: gone, it means a failure with a fixed text;
    // alive, the search is left alone and its flag stays set.
    const Case cases[] = {
        {"found", WheelSearchMessage(std::vector{wheel, wheel}), false, true, 2, std::nullopt},
        {"none found", WheelSearchMessage(std::vector<VehicleWheel>{}), false, true, 0, std::nullopt},
        {"failed", WheelSearchMessage(std::unexpected(std::string("Wheel recognition coordinates must be finite"))),
         false, true, 0, "Wheel recognition coordinates must be finite"},
        {"sender gone", std::nullopt, true, true, 0, "Wheel search failed"},
        {"still running", std::nullopt, false, false, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        AppState state;
        state.settings.floor.set("2");
        state.wheel_message = "old";
        // Held until the end of the loop body: were it destroyed earlier, the "still running" row
        // would look like "sender gone".
        auto sender = fake_search(state);
        if (c.message) {
            ASSERT_TRUE(sender.send(*c.message));
        }
        // Assigning an empty sender destroys the sending end, so the receiver finds the channel
        // closed with no message in it.
        if (c.drop_sender) sender = Sender<WheelSearchMessage>();
        update_wheels(state);
        EXPECT_EQ(state.wheel_search.has_value(), !c.collected) << c.name;
        EXPECT_EQ(state.wheel_search_running, !c.collected) << c.name;
        if (!c.collected) continue;
        ASSERT_TRUE(state.wheel_list) << c.name;  // a finished search never leaves the list unset
        EXPECT_EQ(state.wheel_list->size(), c.wheels) << c.name;
        EXPECT_EQ(state.wheels_found, c.wheels > 0) << c.name;
        EXPECT_EQ(state.wheels_open, c.wheels > 0) << c.name << ": found wheels open the header";
        // front() needs an element, hence the check. The flag beside a found wheel starts out
        // true.
        if (c.wheels > 0) {
            EXPECT_TRUE(state.wheel_list->front().second) << c.name;
        }
        // The old message stays on success, also when no wheels were found; the failure's text
        // replaces it in the two failing rows.
        EXPECT_EQ(state.wheel_message, c.note ? c.note : std::optional<std::string>("old")) << c.name;
    }
    // An empty result leaves an open header open.
    AppState state;
    state.wheels_open = true;
    auto sender = fake_search(state);
    ASSERT_TRUE(sender.send(WheelSearchMessage(std::vector<VehicleWheel>{})));
    update_wheels(state);
    EXPECT_TRUE(state.wheels_open);
}

TEST(WheelSearch, TheMovingGroundSearchesOnceAndThenStartsWithoutWheels) {
    AppState state;
    state.scene_source = wedge_model();
    state.settings.unit.set("1");
    state.settings.up.set("+z");
    state.settings.front.set("-x");
    state.settings.floor.set("2");
    // With a model, a usable placement, floor "2" and no list yet, this call starts the real
    // search by itself; no request flag is set.
    update_wheels(state);
    ASSERT_TRUE(state.wheel_search_running);
    EXPECT_FALSE(state.wheel_list);
    // Polls for at most 500 rounds of 2 ms, about one second plus the time of the calls, so a
    // search that never ends reaches the assertion below.
    for (int i = 0; i < 500 && state.wheel_search_running; ++i) {
        std::this_thread::sleep_for(2ms);
        update_wheels(state);
    }
    ASSERT_FALSE(state.wheel_search_running);
    ASSERT_TRUE(state.wheel_list);
    EXPECT_TRUE(state.wheel_list->empty());
    EXPECT_FALSE(state.wheel_message);  // a wedge has no wheels: an empty list, not a failure
    update_wheels(state);
    EXPECT_FALSE(state.wheel_search_running);  // the empty list is a result: no new search
    EXPECT_TRUE(state.settings.wheels.empty());

    // The list is set by now, so only the request can start another search. The flag is cleared as
    // the search starts, so one request gives one search.
    state.wheel_search_request = true;  // the user asks again
    update_wheels(state);
    EXPECT_TRUE(state.wheel_search_running);
    EXPECT_FALSE(state.wheel_search_request);
}

TEST(WheelSearch, AnUnusableAxisSkipsTheSearchAndWithoutAModelTheRunHasNoWheels) {
    AppState state;
    state.scene_source = wedge_model();
    state.settings.up.set("+x");
    state.settings.front.set("+x");  // up and front on one axis: the model cannot be placed
    // The request is used up although no search can start, so it does not linger and fire once the
    // axes become usable.
    state.wheel_search_request = true;
    update_wheels(state);
    EXPECT_FALSE(state.wheel_search_running);
    EXPECT_FALSE(state.wheel_search_request);

    // No model at all: a wheel already in the settings must be gone after one update, so it cannot
    // reach a run.
    AppState empty;
    empty.settings.wheels.push_back(TunnelWheel{});
    update_wheels(empty);
    EXPECT_TRUE(empty.settings.wheels.empty());
}

TEST(WheelSearch, TheSharedListFollowsTheWindowsList) {
    AppState state;
    // The list is set by hand with a false flag, to show that the shared copy carries the flag
    // along with the wheel and is not filtered by it.
    state.wheel_list = std::vector{std::pair{VehicleWheel{.radius = 0.25}, false}};
    update_wheels(state);
    {
        // The inner scope gives the lock back before the next update_wheels call, which has to
        // change this same list.
        SharedWheelList& shared = shared_wheel_list();
        std::lock_guard lock(shared.mutex);
        ASSERT_EQ(shared.wheels.size(), 1u);
        EXPECT_EQ(shared.wheels[0].first.radius, 0.25);
        EXPECT_FALSE(shared.wheels[0].second);
    }
    // An unset list must empty the shared one too, so its readers do not keep wheels from before.
    state.wheel_list.reset();
    update_wheels(state);
    SharedWheelList& shared = shared_wheel_list();
    std::lock_guard lock(shared.mutex);
    EXPECT_TRUE(shared.wheels.empty());
}

Settings run_settings(double kmh) {
    Settings settings;
    settings.unit.set("1");
    settings.speed = kmh;
    return settings;
}

// Works on argument lists: the solver holds those built at 100 km/h, and each row compares them
// with those of the edited settings. A pure speed change inside the live range gives a target
// speed and nothing pending; the other rows mark changes as pending and give no target.
TEST(ApplyDetection, ASpeedInsideTheRangeIsAppliedLiveAndAnythingElseNeedsApply) {
    const Settings started = run_settings(100);
    const auto running_args = settings_to_args("m.stl", started, 1.0);
    ASSERT_TRUE(running_args);
    struct Case {
        const char* name;
        double kmh;
        double cell_min;
        bool pending;
        std::optional<double> target;
    };
    // From a start at 100 km/h the lower end of the range is 50, which still counts as inside, and
    // the upper end lies between 133 and 134. The 50 in the cell column equals what run_settings
    // leaves in place, or the first row would be pending.
    const Case cases[] = {
        {"same", 100, 50, false, 100.0},
        {"faster, inside", 133, 50, false, 133.0},
        {"outside", 134, 50, true, std::nullopt},
        {"slower, inside", 50, 50, false, 50.0},
        {"other cell size", 100, 60, true, std::nullopt},
        {"refused settings", 10, 50, true, std::nullopt},
    };
    for (const Case& c : cases) {
        AppState state;
        state.solver = std::make_shared<SolverHandle>();
        state.solver->args = *running_args;
        state.settings = run_settings(c.kmh);
        state.settings.cell_min = c.cell_min;
        // The path and the last argument are those of the running list, so a difference can come
        // only from the settings. For 10 km/h this passes on a refusal, which must count as
        // pending and not as unchanged.
        compare_with_running_run(state, settings_to_args("m.stl", state.settings, 1.0));
        EXPECT_EQ(state.changes_pending, c.pending) << c.name;
        EXPECT_EQ(state.live_speed_target, c.target) << c.name;
        // The range belongs to the running solver, so it is there even when the edited settings
        // lie outside it or are refused.
        ASSERT_TRUE(state.live_speed_range) << c.name;
        EXPECT_EQ(state.live_speed_range->first, 50.0) << c.name;
        EXPECT_EQ(state.running_solver_mode, "fast") << c.name;
    }
}

// Fields of both kinds are edited before one call. Those that shape the run come back from the
// applied copy, the cleared wheel list included, while the view mode and the stop rule keep their
// edited values.
TEST(Discard, RestoresTheRunSettingsAndKeepsTheViewAndStopRule) {
    Settings applied = run_settings(100);
    applied.wheels.push_back(TunnelWheel{.radius = 0.3});
    Settings settings = applied;
    settings.solver_mode.set("mid");
    settings.speed = 180;
    settings.cell_min = 20;
    settings.floor.set("0");
    settings.wheels.clear();
    settings.view_mode.set("slice");
    settings.stop_when.set("steps");
    discard_changes(settings, applied);
    EXPECT_EQ(settings.solver_mode, "fast");
    EXPECT_EQ(settings.speed, 100);
    EXPECT_EQ(settings.cell_min, applied.cell_min);
    EXPECT_EQ(settings.floor, applied.floor);
    ASSERT_EQ(settings.wheels.size(), 1u);
    EXPECT_EQ(settings.view_mode, "slice");
    EXPECT_EQ(settings.stop_when, "steps");
}

// A state with a model and a run that has reported `batches` batches.
AppState running_state(std::size_t batches) {
    AppState state;
    state.scene_source = wedge_model();
    state.solver = std::make_shared<SolverHandle>();
    state.run_wanted = true;
    // run_automation_switches takes the length of this history as the number of batches done, so
    // default-valued entries are enough and a test advances the run by resizing.
    state.force_history.resize(batches);
    return state;
}

// The expected text is built from the live counters at the moment of the check, as tests that ran
// earlier in the same process may have moved them.
std::string cache_pair() {
    return "(" + std::to_string(geometry_cache_counters().hits.load()) + ", " +
           std::to_string(geometry_cache_counters().misses.load()) + ")";
}

TEST(Automation, SwitchChangesTheSolverAfterTheBatchesAndEndsAfterTheLast) {
    AppState state = running_state(2);
    state.start_batches = 3;
    state.switch_modes = {"mid"};
    state.switch_given = true;
    testing::internal::CaptureStdout();
    // Two batches are one short of the three asked for, so nothing happens yet.
    run_automation_switches(state);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    state.force_history.resize(3);
    testing::internal::CaptureStdout();
    // The third batch uses up the one mode in the list. The history is emptied so that the new
    // mode's batches are counted from zero, and the apply request hands the new mode on.
    run_automation_switches(state);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Check switch fast -> mid after 3 batches; geometry cache (hits, misses) " + cache_pair() + "\n");
    EXPECT_EQ(state.settings.solver_mode, "mid");
    EXPECT_TRUE(state.force_history.empty());
    EXPECT_TRUE(state.apply_request);
    EXPECT_FALSE(state.exit_requested);

    // With no mode left, enough batches mean the end of the run. The text gives the count reached,
    // 4, and not the limit of 3.
    state.force_history.resize(4);
    state.screenshot_path = "shot.png";  // a screenshot still to be taken holds the end
    testing::internal::CaptureStdout();
    run_automation_switches(state);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    state.screenshot_path.reset();
    testing::internal::CaptureStdout();
    run_automation_switches(state);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Check switch end mid after 4 batches; geometry cache (hits, misses) " + cache_pair() + "\n");
    EXPECT_TRUE(state.exit_requested);
}

TEST(Automation, WindAtFiresOnceInTheSpeedUnitOfTheSettings) {
    AppState state = running_state(2);
    state.settings.speed_unit.set("mph");
    state.settings.speed = 100;
    // The first number is a batch count, the second a speed in km/h whatever unit the settings
    // use. Here 100 mph is printed as 160.934 km/h, and the new 150 km/h is stored as 150 /
    // 1.609344, about 93.2 mph.
    state.wind_at = std::pair{std::uint64_t{2}, 150.0};
    state.status_message = "running";
    testing::internal::CaptureStdout();
    // Called twice under one capture: the entry is reset when it fires, so the second call adds no
    // line.
    run_automation_switches(state);
    run_automation_switches(state);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(out.starts_with("Check wind 160.934")) << out;  // 100 mph
    EXPECT_TRUE(out.ends_with(" -> 150 km/h after 2 batches (running)\n")) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;  // once
    EXPECT_DOUBLE_EQ(state.settings.speed, 150 / 1.609344);
    EXPECT_FALSE(state.wind_at);
}

// Walks the phases in order: 0 waits for a solver and asks to record, 1 waits for the batch count
// and asks to stop, 2 waits until the recording has ended with at least two frames and asks to
// play, 3 is the end. Each request is the same Toggle, so its meaning depends on the state the
// loop is in.
TEST(Automation, FreezeRecordsStopsAfterTheBatchesAndPlaysTwoFrames) {
    AppState state = running_state(0);
    state.solver.reset();
    state.freeze_at = 30;
    // Clears the action before the call, in place of the frame that would take it, so what is seen
    // afterwards comes from this call alone.
    const auto step = [&] {
        testing::internal::CaptureStdout();
        state.freeze_action.reset();
        run_automation_switches(state);
        return testing::internal::GetCapturedStdout();
    };
    EXPECT_EQ(step(), "");  // no run yet
    EXPECT_FALSE(state.freeze_action);
    state.solver = std::make_shared<SolverHandle>();
    EXPECT_EQ(step(), "");
    EXPECT_EQ(state.freeze_action, FreezeAction::Toggle);  // records
    EXPECT_EQ(state.freeze_phase, 1);

    // The test plays the frame's part: it supplies the loop and says that it records. The 7 frames
    // show up in the stop text but do not decide when to stop; the step from 29 to 30 batches
    // does.
    state.freeze = std::make_shared<FreezeLoop>();
    state.freeze->capacity = 256;
    state.freeze->count = 7;
    state.freeze->interval = 8;
    state.freeze_recording = true;
    state.force_history.resize(29);
    EXPECT_EQ(step(), "");
    state.force_history.resize(30);
    EXPECT_EQ(step(), "Check freeze: stop after 30 batches, 7 frames\n");
    EXPECT_EQ(state.freeze_action, FreezeAction::Toggle);  // stops
    EXPECT_EQ(state.freeze_phase, 2);

    EXPECT_EQ(step(), "");  // still recording
    state.freeze_recording = false;
    state.freeze->count = 1;
    EXPECT_EQ(step(), "");  // one frame cannot play
    EXPECT_FALSE(state.playback_started);
    // Two frames are the fewest that play. The text then shows count 2, capacity 256 and interval
    // 8.
    state.freeze->count = 2;
    EXPECT_EQ(step(), "Check freeze: play 2 / 256 frames, f = 0, every 8 steps\n");
    EXPECT_EQ(state.freeze_action, FreezeAction::Toggle);  // plays
    EXPECT_EQ(state.freeze_phase, 3);
    EXPECT_TRUE(state.playback_started);
    EXPECT_EQ(step(), "");
    EXPECT_FALSE(state.freeze_action);
}

// The frame's side of a Rec request: it consumes the request and starts or stops.
void frame_takes_rec_request(AppState& state) {
    if (!state.rec_request) return;
    state.rec_request = false;
    state.recording_active = !state.recording_active;
    state.recording_notice = state.recording_active ? "rec" : "Recording finished · in a temporary folder";
}

TEST(Automation, RecArmsBeforeStartOrStartsWithTheFirstBatchAndStopsAfterTheBatches) {
    struct Case {
        const char* mode;
        bool armed_first;  // "Check rec: armed before Start" before any batch
    };
    // "temp-armed" asks for the recording on the first call, before the run has reported anything;
    // the other two wait until run_info is set.
    const Case cases[] = {{"temp-armed", true}, {"temp", false}, {"/tmp/recs", false}};
    for (const Case& c : cases) {
        AppState state = running_state(0);
        state.rec_at = std::pair<std::string, std::uint64_t>{c.mode, 20};
        const auto step = [&] {
            testing::internal::CaptureStdout();
            run_automation_switches(state);
            std::string out = testing::internal::GetCapturedStdout();
            return out;
        };
        EXPECT_EQ(step(), c.armed_first ? "Check rec: armed before Start\n" : "") << c.mode;
        EXPECT_EQ(state.rec_request, c.armed_first) << c.mode;
        if (!c.armed_first) {
            state.run_info.emplace();  // the run's first batch
            EXPECT_EQ(step(), "") << c.mode;
            EXPECT_TRUE(state.rec_request) << c.mode;
        }
        // Both ways meet here in phase 1, with the request raised but not yet taken.
        EXPECT_EQ(state.rec_phase, 1) << c.mode;
        frame_takes_rec_request(state);
        // At 19 of 20 batches there is no stop yet. At 20 the text quotes the current notice,
        // "rec", and the request is raised again, this time to stop.
        state.force_history.resize(19);
        EXPECT_EQ(step(), "") << c.mode;
        state.force_history.resize(20);
        EXPECT_EQ(step(), "Check rec: stop after 20 batches (rec)\n") << c.mode;
        EXPECT_TRUE(state.rec_request) << c.mode;
        EXPECT_EQ(step(), "") << c.mode;  // the recording has not stopped yet
        // Once the recording is no longer active, the next call prints its final notice, ends the
        // sequence at phase 3 and withdraws the run; the call after that stays silent.
        frame_takes_rec_request(state);
        EXPECT_EQ(step(), "Check rec: Recording finished · in a temporary folder\n") << c.mode;
        EXPECT_EQ(state.rec_phase, 3) << c.mode;
        EXPECT_FALSE(state.run_wanted) << c.mode;
        EXPECT_EQ(step(), "") << c.mode;
    }
}

// A named --rec folder gets the project "rec-check" first: while that save waits for the
// folder, the run's first batch starts no recording; the next frame after the save does.
TEST(Automation, RecIntoANamedFolderWaitsForTheProjectSavedThere) {
    AppState state = running_state(0);
    state.rec_at = std::pair<std::string, std::uint64_t>{"/tmp/recs", 20};
    state.rec_check_save = "/tmp/recs";
    state.run_info.emplace();
    // run_info is set, which would otherwise be enough to start; the pending save alone holds the
    // phase at 0.
    run_automation_switches(state);
    EXPECT_FALSE(state.rec_request);
    EXPECT_EQ(state.rec_phase, 0);
    // Clearing this is what a finished save looks like to the switches.
    state.rec_check_save.reset();
    run_automation_switches(state);
    EXPECT_TRUE(state.rec_request);
    EXPECT_EQ(state.rec_phase, 1);
}

TEST(Automation, ARecordingThatStoppedByItselfIsNotStartedAgainByTheStop) {
    AppState state = running_state(0);
    state.rec_at = std::pair<std::string, std::uint64_t>{"temp", 20};
    testing::internal::CaptureStdout();
    state.run_info.emplace();
    run_automation_switches(state);
    frame_takes_rec_request(state);
    ASSERT_TRUE(state.recording_active);
    // The disk filled: the recording ended itself with its notice.
    state.recording_active = false;
    state.recording_notice = "Recording stopped: the disk is full";
    // The batch count is reached with no recording active. The stop line is still printed and the
    // sequence still runs to phase 3, but the request must stay down, since the frame would take
    // it as a start.
    state.force_history.resize(20);
    run_automation_switches(state);
    EXPECT_FALSE(state.rec_request) << "a stop request would start a new recording";
    run_automation_switches(state);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Check rec: stop after 20 batches (Recording stopped: the disk is full)\n"
                   "Check rec: Recording stopped: the disk is full\n");
    EXPECT_EQ(state.rec_phase, 3);
    EXPECT_FALSE(state.recording_active);
}

// The recording --rec asked for is an output of the run: one that could not be started or
// saved fails the run (exit code 1) with the reason on standard error; a saved one does not.
TEST(Automation, ARecordingThatCouldNotBeMadeOrSavedFailsTheRun) {
    struct Case {
        const char* notice;  // at the recording's stop
        std::uint64_t job;
        const char* err;
    };
    // The first notice counts as saved although it names an error and unwritten frames. The other
    // two fail the run; their error lines end with the recording folder in brackets, and job
    // number 2 puts "Queue job 2 failed: " in front, while 0 adds no prefix.
    const Case cases[] = {
        {"Saved in recordings/rec · error: No space left on device (os error 28) · frames not written: 18", 0, ""},
        {"Saving the recording failed: No space left on device (os error 28)", 0,
         "Saving the recording failed: No space left on device (os error 28) (/tmp/recs/recordings/rec)\n"},
        {"Recording failed: no Freeze loop for the flow data", 2,
         "Queue job 2 failed: Recording failed: no Freeze loop for the flow data (/tmp/recs/recordings/rec)\n"},
    };
    for (const Case& c : cases) {
        AppState state = running_state(20);
        state.job_number = c.job;
        state.rec_at = std::pair<std::string, std::uint64_t>{"/tmp/recs", 20};
        // Enters the sequence at phase 2 with no recording active, the point where the next call
        // reports the final notice.
        state.rec_phase = 2;
        state.recording_folder = "/tmp/recs/recordings/rec";
        state.recording_notice = c.notice;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        run_automation_switches(state);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.notice;
        EXPECT_EQ(out, std::string("Check rec: ") + c.notice + "\n");
        EXPECT_EQ(state.outputs_failed, *c.err != '\0') << c.notice;
        EXPECT_EQ(state.rec_phase, 3);
    }
}

TEST(Automation, NothingFiresWhileTheRunIsNotWanted) {
    AppState state = running_state(5);
    // Five batches are past the wind entry's threshold of 1, so the cleared run_wanted is what
    // holds it back; the entry must stay unspent.
    state.run_wanted = false;
    state.switch_modes = {"mid"};
    state.switch_given = true;
    state.wind_at = std::pair{std::uint64_t{1}, 150.0};
    run_automation_switches(state);
    EXPECT_EQ(state.settings.solver_mode, "fast");
    EXPECT_TRUE(state.wind_at);
}

// Both requests are set for one tick. The stop drops the solver and the wish to run; the discard
// brings the speed back from 200 to 100, and its message is the one left standing. History, chart
// end and settling intervals are cleared, while the chosen chart span survives.
TEST(Tick, StopDropsTheRunAndDiscardRestoresTheAppliedSettings) {
    AppState state = running_state(1);
    state.settings = run_settings(100);
    state.applied_settings = state.settings;
    state.settings.speed = 200;
    state.stop_request = true;
    state.discard_request = true;
    state.chart_span = 7.0;
    state.chart_end = 3.0;
    state.settling_intervals = {{1.0, 2.0}};
    tick_application(state);
    EXPECT_FALSE(state.stop_request);
    EXPECT_FALSE(state.solver);
    EXPECT_FALSE(state.run_wanted);
    EXPECT_EQ(state.settings.speed, 100);
    EXPECT_EQ(state.status_message, "Changes discarded");
    EXPECT_TRUE(state.force_history.empty());  // no solver: no history
    EXPECT_FALSE(state.chart_end);              // and the chart starts over
    EXPECT_TRUE(state.settling_intervals.empty());
    EXPECT_EQ(state.chart_span, 7.0);
    EXPECT_FALSE(state.live_speed_range);
}

// Reset ends the run: a solver chosen afterwards applies at the next Start, so the model
// panel asks for no Apply.
TEST(Tick, AfterResetAnotherSolverAsksForNoApply) {
    AppState state = running_state(1);
    state.settings = run_settings(100);
    state.running_solver_mode = "mid";
    state.settings.solver_mode.set("precise");
    // Checked before the tick, so that the missing note afterwards is known to come from the stop.
    EXPECT_EQ(running_mode_note(state.running_solver_mode, state.settings.solver_mode.value()),
              "Mid is still running \u00b7 click Apply to switch");
    // Dropping the solver must also clear the running mode: the note compares it with the chosen
    // mode and would otherwise go on offering Apply.
    state.stop_request = true;
    tick_application(state);
    ASSERT_FALSE(state.solver);
    EXPECT_FALSE(state.running_solver_mode);
    EXPECT_EQ(running_mode_note(state.running_solver_mode, state.settings.solver_mode.value()), std::nullopt);
    EXPECT_FALSE(state.changes_pending);
}

TEST(Tick, AWantedRunWaitsForTheWheelSearch) {
    AppState state;
    state.scene_source = wedge_model();
    state.run_wanted = true;
    // The sender has to stay alive through the tick; if it were dropped, the search would end as
    // failed and no longer hold the run back.
    auto sender = fake_search(state);
    tick_application(state);
    EXPECT_EQ(state.status_message, "Finding wheels… the run starts when the search is done");
    EXPECT_FALSE(state.solver);
    // The wish to run survives the wait, so a later tick can still act on it.
    EXPECT_TRUE(state.run_wanted);
}

// While an animation plays, a window model handed over to the view lets the run go on at
// once: the animation's tick runs again and the next batch is asked for in the same frame. A
// request the solver refuses is only traced; a late hand-over leaves it to the next frame.
TEST(Tick, AWindowModelHandedOverDuringAnAnimationAsksForTheNextBatchAtOnce) {
    struct Case {
        const char* name;
        bool late;
        bool connected;
        bool batch_asked;
        bool traced;
    };
    const Case cases[] = {
        {"the run takes the request", false, true, true, false},
        {"the solver's connection is gone", false, false, false, true},
        {"a late hand-over", true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv late("KESTRUM_LATE_HANDOVER", c.late ? "1" : nullptr);
        AppState state;
        const auto mesh = std::make_shared<const TriangleMesh>(*wedge_model().mesh);
        auto handle = std::make_shared<SolverHandle>();
        auto [command_tx, command_rx] = make_channel<SolverCommand>();
        // When not connected, the handle keeps its default sender with no channel behind it, so
        // the batch request fails with the text looked for below.
        if (c.connected) handle->transport.commands = std::move(command_tx);
        handle->args = {"--run-stl", "wedge.stl", "--solver=fast", "--speed-kmh=100"};
        // The same mesh object stands in the solver's last applied model and in the build job
        // below, so the two agree by pointer.
        handle->last_model_applied = AppliedModel{mesh, true};
        state.solver = handle;
        state.run_wanted = true;
        // build_tx lives to the end of the row, which keeps the job's channel open. The job
        // already has its outcome in pending, here an error.
        auto [build_tx, build_rx] = make_channel<ModelBuildMessage>();
        state.model_build_job = ModelBuildJob{.messages = std::move(build_rx),
                                              .pending = std::unexpected(std::string("no layout")),
                                              .mesh = mesh,
                                              .check_only = false};
        state.animation = std::make_shared<AnimationJob>();

        testing::internal::CaptureStdout();
        tick_application(state);
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(state.model_build_job && state.model_build_job->pending);  // handed over
        // try_recv does not wait, so a command found here was sent within the one tick. A late
        // hand-over leaves the channel empty although the connection is there.
        EXPECT_EQ(command_rx.try_recv().has_value(), c.batch_asked);
        // Searches the output instead of comparing it whole, so other lines printed during the
        // tick do not matter.
        EXPECT_EQ(console.find("Animation: batch request after the handover failed: Solver connection closed.\n") !=
                      std::string::npos,
                  c.traced)
            << console;
    }
}

}  // namespace
}  // namespace kestrum
