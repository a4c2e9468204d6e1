// An "animation" message on the window thread: its checks in their order, the model loaded,
// the job that takes the place of the old one and the state published for the solver side;
// and the start of a job that waits for it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/link/animation_job.hpp"
#include "app/link/animation_queue.hpp"
#include "core/heavy_parts.hpp"
#include "core/model_closed_cache.hpp"
#include "core/shared_state.hpp"
#include "lbm/soft_start.hpp"
#include "link/animation_matrices.hpp"
#include "link/link_app_fixtures.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

using Json = nlohmann::json;
using test::kIdentityMatrix;
using test::translation;

// Writes the numbers as one flat array in the matrix's own order, so index 3 is the translation
// along x. Tests below patch single entries by that index.
Json matrix_json(const AnimationMatrix& m) { return Json(std::vector<double>(m.begin(), m.end())); }

// The first pose is the identity, so the motion begins at the rest position. The last one shifts
// by 0.2, which takes a cube side at x = 0.5 to 0.7.
Json three_frames() {
    return Json::array({matrix_json(kIdentityMatrix), matrix_json(translation(0.1, 0, 0)),
                        matrix_json(translation(0.2, 0, 0))});
}

// The cube moving 0.1 m along x per frame, waiting for its start.
Json cube_animation() {
    // The counts must agree with cube_payload(), or the model check refuses the message. unit_m,
    // fixed_domain, fps, record and frame_start are left out on purpose, so the tests can see what
    // is assumed without them. Each call builds a new object, so a test may change its copy
    // freely.
    return Json{{"type", "animation"},
                {"id", "a1"},
                {"vertex_count", 8},
                {"triangle_count", 12},
                {"settings", {{"levels", 1}, {"smallest_cell_mm", 50}}},
                {"start", "wait"},
                {"parts", Json::array({{{"first", 0}, {"count", 12}}})},
                {"moving", Json::array({{{"part", 0}, {"matrices", three_frames()}}})},
                {"flow_seconds_per_frame", 0.05}};
}

// The header goes out as text and is parsed again, so the kind of a number, such as 7 or 7.0, has
// to survive that trip. Pass {} as the payload for a message that reuses a loaded model.
Handled send_json(AppState& app, const Json& header, std::vector<std::uint8_t> payload = cube_payload()) {
    return send(app, header.dump(), std::move(payload));
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Fixture for the tests that run against a whole app state. The closed-model cache, the ramp
// override and the published animation state are not members of app_, so they outlive a test and
// have to be reset by hand.
class AnimationQueue : public ::testing::Test {
protected:
    void SetUp() override {
        // Drops a result left by an earlier test, since the first test expects the console line
        // that reports the closed test and its time.
        set_cached_model_closed(std::nullopt);
        ramp_steps_override.store(0);
    }
    void TearDown() override {
        finish_build(app_);
        // A refused message leaves no job, and the first test has already joined its worker, hence
        // both checks. The join's result is of no interest here.
        if (app_.animation && app_.animation->frontal_worker.running()) (void)app_.animation->frontal_worker.join();
        ramp_steps_override.store(0);
    }
    // GoogleTest builds a new fixture object for each test, so no job or model is carried over
    // through this member.
    AppState app_ = default_app_state();
};

// Calls the handler directly instead of send(), so that the output capture can stay open until the
// background worker has printed its line as well.
TEST_F(AnimationQueue, CubeIsQueuedAsAJobThatWaitsForItsStart) {
    ::testing::internal::CaptureStdout();
    const Json reply = handle_link_message(app_, LinkMessage{cube_payload(), cube_animation()});
    ASSERT_TRUE(app_.animation);
    AnimationJob& job = *app_.animation;
    // The frontal image is made in the background and reports its time when done.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls for at most 20 s with short sleeps. The assertion after the loop tells a finished
    // worker from one that ran out of time.
    while (job.frontal_worker.running() && !job.frontal_worker.finished() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(job.frontal_worker.finished());
    // There are two layers: value() unwraps what the join returns, and has_value() tells whether
    // the worker delivered its result. The join comes before the capture is read, so the worker's
    // line is in it.
    EXPECT_TRUE(job.frontal_worker.join().value().has_value());
    const std::string out = ::testing::internal::GetCapturedStdout();

    // The reply is compared as text. The JSON library's default object keeps its keys sorted,
    // which is why "id" stands before "type" in all the expected replies.
    EXPECT_EQ(write_link_json(reply), R"({"id":"a1","type":"ack"})");
    EXPECT_TRUE(contains(out, "Animation: model closed test for the route ")) << out;
    EXPECT_TRUE(contains(out, " ms (closed)\nAnimation: route for heavy parts: CPU (auto)\n")) << out;
    EXPECT_TRUE(contains(out, "Animation: 3 frames, 0.050000 s flow per frame, 1 moving part(s)\n")) << out;
    EXPECT_TRUE(contains(out, "Animation: frontal image of the static model in ")) << out;
    EXPECT_FALSE(contains(out, "recorded from air at rest")) << out;
    EXPECT_EQ(app_.status_message, "Animation from Blender: 3 frames · loading the first frame");
    EXPECT_TRUE(app_.run_wanted);

    EXPECT_EQ(job.state, AnimationJobState::Preparing);
    EXPECT_EQ(job.id, Json("a1"));
    EXPECT_TRUE(job.wait_for_start);
    EXPECT_FALSE(job.started);
    EXPECT_FALSE(job.from_rest);
    // With one position per frame the numbers of the message carry over unchanged: 3 matrices give
    // 3 positions, and each covers the full 0.05 s of its frame.
    EXPECT_EQ(job.position_count, 3u);
    EXPECT_EQ(job.positions_per_frame, 1u);
    EXPECT_EQ(job.next_position, 1u);
    EXPECT_EQ(job.flow_seconds_per_position, 0.05);
    // The message has no frame_start, fps, record or video_path, so this and the next checks see
    // the defaults: frame 1, 24 fps, no recording and no path.
    EXPECT_EQ(job.frame_start, 1);
    EXPECT_EQ(job.fps, 24.0);
    EXPECT_FALSE(job.record);
    EXPECT_FALSE(job.video_path);
    ASSERT_EQ(job.moving_objects.size(), 1u);
    // The end is exclusive: first 0 plus count 12 gives 12.
    EXPECT_EQ(job.moving_objects[0].end, 12u);
    // Third pose, x translation. Without unit_m the factor is 1, so the 0.2 of the message is kept
    // as it is.
    EXPECT_EQ(job.moving_objects[0].matrices[2][3], 0.2);
    EXPECT_EQ(job.part_numbers, (std::vector<std::uint64_t>{0}));
    EXPECT_TRUE(job.heavy_objects.empty());
    ASSERT_EQ(job.window_parts.size(), 1u);
    EXPECT_EQ(job.window_parts[0].rest_min, (std::array<double, 3>{-0.5, -0.5, -0.5}));
    // Not from rest, GPU voxels on: the window is prepared later by the job.
    EXPECT_EQ(job.gpu_window_state, GpuWindowState::NotRequested);
    EXPECT_EQ(job.pending_kind, PendingUpdateKind::NewRunAwaited);
    // No run exists in this test, so there is no step to note.
    // WaitingJobKeepsTheRunAndNotesItsStep covers the case with a run.
    EXPECT_EQ(job.queue_step, 0u);
    // The job keeps a header of its own in the form of an update. The keys about motion, start and
    // counts are gone, while mode, run and the assumed unit_m of 1.0 are written out.
    const Json expected_header = {{"id", "a1"},
                                  {"mode", "update"},
                                  {"run", true},
                                  {"unit_m", 1.0},
                                  {"parts", Json::array({{{"first", 0}, {"count", 12}}})},
                                  {"settings", {{"levels", 1}, {"smallest_cell_mm", 50}}}};
    EXPECT_EQ(job.header, expected_header);
    // The job works on the loaded model's mesh, which also takes the animation's id.
    ASSERT_TRUE(app_.scene_source && app_.scene_source->shared_mesh);
    // This compares pointers, not contents: the job must share the mesh of the scene and not hold
    // a copy. The generation awaited in pending_model is then that of the same mesh.
    EXPECT_EQ(job.base, app_.scene_source->shared_mesh);
    EXPECT_EQ(job.pending_model, job.base->generation.value());
    ASSERT_EQ(job.rest_boxes.size(), 1u);
    EXPECT_EQ(job.rest_boxes[0].max, (std::array<double, 3>{0.5, 0.5, 0.5}));
    ASSERT_TRUE(app_.blender_model_id);
    EXPECT_EQ(*app_.blender_model_id, Json("a1"));

    // Published for the solver side: the cube's range, its group, the box swept to x = 0.7.
    const auto entries = animation_entries_snapshot();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].end, 12u);
    // The only moving object belongs to the only group, number 0.
    EXPECT_EQ(animation_u32_list_store().snapshot(), (std::vector<std::uint32_t>{0}));
    const auto sweep = animation_sweep_box();
    ASSERT_TRUE(sweep);
    // The rest box ends at x = 0.5 and the largest shift is 0.2, which gives 0.7. The sum may be
    // off in its last bits, so the comparison allows for rounding.
    EXPECT_DOUBLE_EQ(sweep->max[0], 0.7);
    // A waiting job has not handed out its parts yet. A start from rest does so at once, as
    // WithoutWaitTheRunStartsAnewFromAirAtRest shows.
    EXPECT_TRUE(moving_parts_snapshot().empty());
    EXPECT_EQ(ramp_steps_override.load(), 0u);
}

// One header change and the reply it gets.
struct Refusal {
    // The label is printed when a case fails. The message is a bare pointer, so the string behind
    // it must live as long as the table that uses it.
    const char* what;
    std::function<void(Json&)> change;
    const char* message;
};

// All cases share one app state, so anything a refusal left behind would show up in the checks of
// this or a later case.
TEST_F(AnimationQueue, RefusalsComeInTheirOrderAndChangeNothing) {
    const Refusal cases[] = {
        {"fixed domain off with a damaged model",
         [](Json& h) {
             // Two things are wrong at once: the domain is off and the payload holds 8 vertices,
             // not 9. The reply names the domain, which proves that this check comes first.
             h["fixed_domain"] = false;
             h["vertex_count"] = 9;
         },
         "Animation needs Fixed domain (tick it in Blender)."},
        {"fixed domain as a string passes to the model check",
         [](Json& h) {
             // Only the boolean false counts as off. A string gets past the first check, so the
             // wrong vertex count is what gets reported.
             h["fixed_domain"] = "no";
             h["vertex_count"] = 9;
         },
         "The model data is incomplete or damaged."},
        {"nothing moving", [](Json& h) { h["moving"] = Json::array(); }, "Nothing moves in this animation."},
        {"flow time 0", [](Json& h) { h["flow_seconds_per_frame"] = 0; }, "The animation data is incomplete or damaged."},
    };
    for (const Refusal& c : cases) {
        Json header = cube_animation();
        c.change(header);
        const Handled handled = send_json(app_, header);
        EXPECT_EQ(handled.reply, Json({{"id", "a1"}, {"message", c.message}, {"type", "error"}}).dump()) << c.what;
        EXPECT_FALSE(app_.animation) << c.what;
        EXPECT_FALSE(app_.scene_source) << c.what;
        // No console output at all means that the message was refused before the loading and route
        // steps that print.
        EXPECT_EQ(handled.out, "") << c.what;
    }
    // A header that is not an object is the model reader's to refuse.
    const auto result = queue_blender_animation(app_, Json::array({1}), cube_payload());
    EXPECT_EQ(result.error(), "The model data is incomplete or damaged.");
}

// The checks of the animation keys on a model of 12 triangles.
TEST(AnimationMessageReading, DamagedOrStillAnimationsAreRefused) {
    const Json i = matrix_json(kIdentityMatrix);
    const Json t = matrix_json(translation(0.1, 0, 0));
    // Sound matrices, but in lists of different length. Paired in one message they show that all
    // moving objects must have the same number of poses.
    const Json five = Json::array({i, t, i, t, i});
    const Json six = Json::array({i, t, i, t, i, t});
    Json fifteen = i;
    // A matrix has 16 numbers, so removing index 15 leaves it one short; the next one gets one too
    // many.
    fifteen.erase(15);
    Json seventeen = i;
    seventeen.push_back(1.0);
    Json with_text = i;
    with_text[5] = "1";
    const auto moving = [](std::uint64_t part, const Json& matrices) {
        return Json{{"part", part}, {"matrices", matrices}};
    };
    // These strings are named locals because the table below keeps their c_str() pointers until
    // the loop ends.
    const std::string damaged = "The animation data is incomplete or damaged.";
    const std::string still = "Nothing moves in this animation.";
    // The range case asks for 1 + 12 = 13 triangles of 12. A count of 12.0 is refused for its
    // kind, though its value fits. One pose per object is no motion, even if that pose is not the
    // identity. Damage outranks stillness: part 3 does not exist, so that message is damaged
    // although its entries are still.
    const Refusal cases[] = {
        {"5 and 6 matrices", [&](Json& h) { h["moving"] = Json::array({moving(0, five), moving(0, six)}); }, damaged.c_str()},
        {"0 then 5 matrices", [&](Json& h) { h["moving"] = Json::array({moving(0, Json::array()), moving(0, five)}); },
         damaged.c_str()},
        {"5 then 0 matrices", [&](Json& h) { h["moving"] = Json::array({moving(0, five), moving(0, Json::array())}); },
         damaged.c_str()},
        {"15 numbers", [&](Json& h) { h["moving"][0]["matrices"][1] = fifteen; }, damaged.c_str()},
        {"17 numbers", [&](Json& h) { h["moving"][0]["matrices"][1] = seventeen; }, damaged.c_str()},
        {"a string in a matrix", [&](Json& h) { h["moving"][0]["matrices"][1] = with_text; }, damaged.c_str()},
        {"first + count past the model", [](Json& h) { h["parts"][0] = {{"first", 1}, {"count", 12}}; }, damaged.c_str()},
        {"count as a float", [](Json& h) { h["parts"][0]["count"] = 12.0; }, damaged.c_str()},
        {"part past the list", [](Json& h) { h["moving"][0]["part"] = 1; }, damaged.c_str()},
        {"parts missing", [](Json& h) { h.erase("parts"); }, damaged.c_str()},
        {"an empty moving entry", [](Json& h) { h["moving"][0] = Json::object(); }, damaged.c_str()},
        {"flow time missing", [](Json& h) { h.erase("flow_seconds_per_frame"); }, damaged.c_str()},
        {"flow time negative", [](Json& h) { h["flow_seconds_per_frame"] = -0.05; }, damaged.c_str()},
        {"flow time as text", [](Json& h) { h["flow_seconds_per_frame"] = "0.05"; }, damaged.c_str()},
        {"every object one matrix",
         [&](Json& h) { h["moving"] = Json::array({moving(0, Json::array({i})), moving(0, Json::array({t}))}); },
         still.c_str()},
        {"a damaged entry after a still one",
         [&](Json& h) { h["moving"] = Json::array({moving(0, Json::array({i})), moving(3, Json::array({i}))}); },
         damaged.c_str()},
        {"translation that overflows in metres",
         [](Json& h) {
             // Both numbers are finite on their own, but 1e300 times 1e10 is beyond the largest
             // double, about 1.8e308. The check therefore has to look at the scaled translation.
             h["unit_m"] = 1e300;
             h["moving"][0]["matrices"][1][3] = 1e10;
         },
         damaged.c_str()},
    };
    for (const Refusal& c : cases) {
        Json header = cube_animation();
        c.change(header);
        const auto read = read_animation_message(header, 12);
        // Must stop the test here, because error() may only be read when there is no value.
        ASSERT_FALSE(read.has_value()) << c.what;
        EXPECT_EQ(read.error(), c.message) << c.what;
    }
}

// The accepting side of the limits in the test above: each value here lies just inside what is
// allowed.
TEST(AnimationMessageReading, EdgeValuesThatAreTaken) {
    // An empty range at the model's end, and two entries over one part.
    Json header = cube_animation();
    // First 12 plus count 0 ends at 12, which is not past the 12 triangles, so the empty range
    // stands.
    header["parts"] = Json::array({{{"first", 12}, {"count", 0}}, {{"first", 0}, {"count", 12}}});
    header["moving"] = Json::array({{{"part", 0}, {"matrices", three_frames()}}, {{"part", 1}, {"matrices", three_frames()}},
                                    {{"part", 1}, {"matrices", three_frames()}}});
    header["unit_m"] = 0.5;
    // The smallest positive double. The flow time only has to be above zero; there is no lower
    // limit beyond that.
    header["flow_seconds_per_frame"] = 5e-324;
    const auto read = read_animation_message(header, 12);
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_EQ(read->moving_objects.size(), 3u);
    // Objects keep the order of the "moving" list, not that of the parts: entry 0 is the empty
    // range at 12, and entries 1 and 2 both cover the range that starts at 0.
    EXPECT_EQ(read->moving_objects[0].first, 12u);
    EXPECT_EQ(read->moving_objects[0].end, 12u);
    EXPECT_EQ(read->moving_objects[2].first, 0u);
    // Only the translation is scaled to metres.
    EXPECT_EQ(read->moving_objects[1].matrices[2][3], 0.1);
    // With a factor of 0.5 this rotation entry would read 0.5 if the whole matrix were scaled. The
    // translation above went from 0.2 to 0.1.
    EXPECT_EQ(read->moving_objects[1].matrices[2][0], 1.0);
    EXPECT_EQ(read->frame_count, 3u);

    // A unit of 0 is taken as well and brings every translation to 0. The poses still count as
    // motion, since their number decides that and not their content.
    header["unit_m"] = 0;
    EXPECT_EQ(read_animation_message(header, 12)->moving_objects[1].matrices[2][3], 0.0);
}

// Unlike the animation keys, a run option with a wrong kind or value does not refuse the message;
// the default takes its place.
TEST(AnimationMessageReading, RunOptionsFallBackToTheirDefaults) {
    struct Case {
        const char* key;
        Json value;
        std::function<void(const AnimationMessage&)> check;
    };
    // frame_start takes integers that fit a signed 64-bit number: 9223372036854775807 is kept, one
    // more falls back to 1, and so does the float 2.0. A path made only of white space, the wide
    // U+3000 included, counts as none, but any other path keeps its outer spaces. "wait" is
    // matched with its case.
    const Case cases[] = {
        {"frame_start", -3, [](const AnimationMessage& m) { EXPECT_EQ(m.frame_start, -3); }},
        {"frame_start", 2.0, [](const AnimationMessage& m) { EXPECT_EQ(m.frame_start, 1); }},
        {"frame_start", 9223372036854775807ULL, [](const AnimationMessage& m) { EXPECT_EQ(m.frame_start, INT64_MAX); }},
        {"frame_start", 9223372036854775808ULL, [](const AnimationMessage& m) { EXPECT_EQ(m.frame_start, 1); }},
        {"fps", 0, [](const AnimationMessage& m) { EXPECT_EQ(m.fps, 24.0); }},
        {"fps", "24", [](const AnimationMessage& m) { EXPECT_EQ(m.fps, 24.0); }},
        {"fps", 30, [](const AnimationMessage& m) { EXPECT_EQ(m.fps, 30.0); }},
        {"record", "true", [](const AnimationMessage& m) { EXPECT_FALSE(m.record); }},
        {"record", true, [](const AnimationMessage& m) { EXPECT_TRUE(m.record); }},
        {"video_path", " \t\u3000", [](const AnimationMessage& m) { EXPECT_FALSE(m.video_path); }},
        {"video_path", " out.mp4", [](const AnimationMessage& m) { EXPECT_EQ(m.video_path, " out.mp4"); }},
        {"video_path", 5, [](const AnimationMessage& m) { EXPECT_FALSE(m.video_path); }},
        {"start", "WAIT", [](const AnimationMessage& m) { EXPECT_FALSE(m.wait_for_start); }},
        {"start", "wait", [](const AnimationMessage& m) { EXPECT_TRUE(m.wait_for_start); }},
        {"id", 7, [](const AnimationMessage& m) { EXPECT_EQ(m.id, Json(7)); }},
    };
    for (const Case& c : cases) {
        Json header = cube_animation();
        // Taken out so that only the rows about "start" set it.
        header.erase("start");
        header[c.key] = c.value;
        const auto read = read_animation_message(header, 12);
        ASSERT_TRUE(read.has_value()) << c.key << " " << c.value;
        // The checks inside the lambdas carry no label of their own, so this trace names the row
        // in their failure output.
        SCOPED_TRACE(std::string(c.key) + " " + c.value.dump());
        c.check(*read);
    }
}

// Switches of the route and what the console says of them.
TEST_F(AnimationQueue, RouteSwitchesAndEqualMotionShapeTheJob) {
    struct Case {
        const char* route;
        const char* heavy;
        bool two_objects;
        std::vector<std::string> lines;
        std::size_t heavy_objects;
    };
    // In the first row both halves of the cube follow the same matrices, so two objects end up in
    // one part. In the last row the limit is 5 triangles and the cube has 12, so its part is heavy
    // and none is left as light.
    const Case cases[] = {
        {nullptr, nullptr, true, {"Animation: 2 moving objects in 1 part(s) (equal motion moves as one)\n"}, 0},
        {"gpu", nullptr, false, {"Animation: route for heavy parts: GPU (gpu)\n"}, 0},
        {"cpu", "5", false,
         {"Animation: route for heavy parts: CPU (cpu)\n",
          "Animation: 1 heavy part(s) (over 5 triangles) go by the CPU route while they move; the GPU window holds "
          "the 0 light part(s) once the heavy ones stand still\n"},
         1},
    };
    for (const Case& c : cases) {
        // Both settings are held by objects local to the loop body, so they cover the whole
        // message and end with the row.
        ScopedEnv route("KESTRUM_ROUTE", c.route);
        ScopedEnv heavy("KESTRUM_GV_HEAVY", c.heavy);
        Json header = cube_animation();
        if (c.two_objects) {
            // Splits the cube's 12 triangles into two ranges of 6 that meet without a gap or
            // overlap.
            header["parts"] = Json::array({{{"first", 0}, {"count", 6}}, {{"first", 6}, {"count", 6}}});
            header["moving"] = Json::array({{{"part", 0}, {"matrices", three_frames()}},
                                            {{"part", 1}, {"matrices", three_frames()}}});
        }
        const Handled handled = send_json(app_, header);
        ASSERT_EQ(handled.reply, R"({"id":"a1","type":"ack"})") << handled.out;
        for (const std::string& line : c.lines) EXPECT_TRUE(contains(handled.out, line)) << handled.out;
        ASSERT_TRUE(app_.animation);
        EXPECT_EQ(app_.animation->heavy_objects.size(), c.heavy_objects);
        // This flag is state outside the job, so the rows without heavy objects also check that it
        // is off.
        EXPECT_EQ(heavy_parts_moving(), c.heavy_objects > 0);
        EXPECT_EQ(animation_pose_list_snapshot().has_value(), false);
        EXPECT_EQ(app_.animation->window_parts.size(), 1u);
        // The same app takes the next row's animation, so this row's build is brought to its end
        // first.
        finish_build(app_);
    }
}

TEST_F(AnimationQueue, WithoutWaitTheRunStartsAnewFromAirAtRest) {
    auto commands = fake_run(app_);
    // Values other than zero, so that a queue_step of 0 further down can't be mistaken for one
    // copied from this run.
    app_.solver->last_step = 777;
    app_.solver->model_applied_count = 4;
    // A weak pointer sees the old run go without keeping it alive itself.
    const std::weak_ptr<SolverHandle> old_run = app_.solver;
    Json header = cube_animation();
    header.erase("start");
    const Handled handled = send_json(app_, header);
    ASSERT_EQ(handled.reply, R"({"id":"a1","type":"ack"})") << handled.out;
    EXPECT_TRUE(contains(handled.out, "Animation: recorded from air at rest (new run)\n")) << handled.out;
    EXPECT_TRUE(old_run.expired());
    // A start from rest sets the override, while a waiting job leaves it at 0. It is shared state,
    // which is why the fixture clears it before and after each test.
    EXPECT_EQ(ramp_steps_override.load(), 1600u);
    ASSERT_TRUE(app_.animation);
    EXPECT_TRUE(app_.animation->from_rest);
    // The run was stopped before its step was read, and the parts at rest go out at once.
    EXPECT_EQ(app_.animation->queue_step, 0u);
    EXPECT_EQ(app_.animation->gpu_window_state, GpuWindowState::Done);
    EXPECT_EQ(moving_parts_snapshot().size(), 1u);
}

// Uses the same run and numbers as the test above; the only difference is that "start" stays
// "wait" in the header.
TEST_F(AnimationQueue, WaitingJobKeepsTheRunAndNotesItsStep) {
    auto commands = fake_run(app_);
    app_.solver->last_step = 777;
    app_.solver->model_applied_count = 4;
    const Handled handled = send_json(app_, cube_animation());
    ASSERT_EQ(handled.reply, R"({"id":"a1","type":"ack"})") << handled.out;
    // The run is not stopped for a start from rest (the model loader decides what follows).
    EXPECT_FALSE(contains(handled.out, "recorded from air at rest")) << handled.out;
    EXPECT_EQ(ramp_steps_override.load(), 0u);
    ASSERT_TRUE(app_.animation);
    // Both numbers are taken from the solver when the job is queued: 777 is its last step and 4
    // its count of applied models.
    EXPECT_EQ(app_.animation->queue_step, 777u);
    EXPECT_EQ(app_.animation->pending_count, 4u);
}

TEST_F(AnimationQueue, StartReleasesOnlyTheWaitingJobOfThatId) {
    // Sent before any animation was loaded, so the handler has to cope with an empty job pointer
    // and give the same answer as for a wrong id.
    EXPECT_EQ(send(app_, R"({"type":"animation_start","id":3,"animation_id":"a1"})").reply,
              R"({"id":3,"message":"No loaded animation with this id.","type":"error"})");
    ASSERT_EQ(send_json(app_, cube_animation()).reply, R"({"id":"a1","type":"ack"})");
    // A start message changes the job in place, so this reference stays valid for the rest of the
    // test.
    AnimationJob& job = *app_.animation;
    struct Step {
        const char* message;
        const char* reply;
        bool started;
        std::optional<std::string> video_path;
    };
    // The steps act on one job and build on each other, so their order matters. A wrong id leaves
    // it waiting, the right one starts it and sets the path, and a second start is still
    // acknowledged, but its blank path doesn't erase the earlier one.
    const Step steps[] = {
        {R"({"type":"animation_start","id":4,"animation_id":"zz"})",
         R"({"id":4,"message":"No loaded animation with this id.","type":"error"})", false, std::nullopt},
        {R"({"type":"animation_start","id":5,"animation_id":"a1","video_path":" v.mp4 "})", R"({"id":5,"type":"ack"})",
         true, " v.mp4 "},
        {R"({"type":"animation_start","id":6,"animation_id":"a1","video_path":"   "})", R"({"id":6,"type":"ack"})", true,
         " v.mp4 "},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(send(app_, s.message).reply, s.reply) << s.message;
        EXPECT_EQ(job.started, s.started) << s.message;
        EXPECT_EQ(job.video_path, s.video_path) << s.message;
    }
    // Ids compare by kind: 7 is not 7.0.
    job.id = 7;
    EXPECT_EQ(send(app_, R"({"type":"animation_start","id":8,"animation_id":7.0})").reply,
              R"({"id":8,"message":"No loaded animation with this id.","type":"error"})");
    // Acknowledged although the job has already started: only the id and the wait flag decide.
    EXPECT_EQ(send(app_, R"({"type":"animation_start","id":8,"animation_id":7})").reply, R"({"id":8,"type":"ack"})");
    // A job that does not wait takes no start.
    job.wait_for_start = false;
    EXPECT_EQ(send(app_, R"({"type":"animation_start","id":9,"animation_id":7})").reply,
              R"({"id":9,"message":"No loaded animation with this id.","type":"error"})");
}

TEST_F(AnimationQueue, ANewAnimationReplacesTheOldJob) {
    ASSERT_EQ(send_json(app_, cube_animation()).reply, R"({"id":"a1","type":"ack"})");
    const std::weak_ptr<AnimationJob> old_job = app_.animation;
    finish_build(app_);
    Json second = cube_animation();
    second["id"] = "a2";
    ASSERT_EQ(send_json(app_, second).reply, R"({"id":"a2","type":"ack"})");
    // The job is gone only when its last owner lets go, so this also shows that nothing else still
    // holds the replaced one.
    EXPECT_TRUE(old_job.expired());
    EXPECT_EQ(app_.animation->id, Json("a2"));
}

TEST_F(AnimationQueue, AFailedLoadLeavesNoAnimationBehind) {
    ASSERT_EQ(send_json(app_, cube_animation()).reply, R"({"id":"a1","type":"ack"})");
    finish_build(app_);
    // From rest with the parts published at once, then the loader refuses the settings.
    Json refused = cube_animation();
    refused.erase("start");
    refused["id"] = "a2";
    // The animation keys are sound, so this value passes the message reading and is caught only in
    // the loader, after the job has begun to publish its state.
    refused["settings"]["levels"] = 9;
    const Handled handled = send_json(app_, refused);
    EXPECT_EQ(handled.reply, R"({"id":"a2","message":"Levels must be between 0 and 6.","type":"error"})");
    // The first animation is not brought back: its job is gone too, and the checks below want
    // every published list, box and flag empty, whichever of the two animations had filled it.
    EXPECT_FALSE(app_.animation);
    EXPECT_TRUE(moving_parts_snapshot().empty());
    EXPECT_TRUE(animation_entries_snapshot().empty());
    EXPECT_TRUE(animation_u32_list_store().snapshot().empty());
    EXPECT_FALSE(animation_pose_list_snapshot().has_value());
    EXPECT_FALSE(animation_sweep_box().has_value());
    EXPECT_FALSE(window_sweep_box().has_value());
    EXPECT_FALSE(heavy_parts_moving());
}

TEST_F(AnimationQueue, AReusedModelChecksItsTranslationsInMetres) {
    ASSERT_EQ(send_json(app_, cube_animation()).reply, R"({"id":"a1","type":"ack"})");
    finish_build(app_);
    Json reused = cube_animation();
    // A reused model comes without mesh data, so the counts go and the payload is empty. The model
    // is named by the id it was loaded under.
    reused.erase("vertex_count");
    reused.erase("triangle_count");
    reused["reuse_model_id"] = "a1";
    reused["id"] = "a3";
    reused["unit_m"] = 1e300;
    reused["moving"][0]["matrices"][1][3] = 1e10;
    // The scaled translation overflows just as in the message tests, which shows that the path for
    // reused models applies the same check. The refusal leaves model "a1" in place, as the next
    // message reuses it.
    EXPECT_EQ(send_json(app_, reused, {}).reply,
              R"({"id":"a3","message":"The animation data is incomplete or damaged.","type":"error"})");
    // A sound reused animation keeps the model's earlier id.
    reused["unit_m"] = 1e-3;
    ASSERT_EQ(send_json(app_, reused, {}).reply, R"({"id":"a3","type":"ack"})");
    // 1e10 times 1e-3 gives 1e7. Since 1e-3 has no exact double, the comparison allows for
    // rounding.
    EXPECT_DOUBLE_EQ(app_.animation->moving_objects[0].matrices[1][3], 1e7);
    ASSERT_TRUE(app_.blender_model_id);
    // Only a message that brings a mesh renames the model. After this one the job is "a3", but the
    // model is still known as "a1".
    EXPECT_EQ(*app_.blender_model_id, Json("a1"));
}

}  // namespace
}  // namespace kestrum
