// An animation position by the full model route: handed to the running flow in place when
// every condition holds, else given back as a copy to load; the frame's wheels are placed
// either way.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/link/frame_geometry.hpp"
#include "app/link/frame_model_route.hpp"
#include "app/link/link_service.hpp"
#include "link/link_app_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

using Json = nlohmann::json;

// The step at which the position is due. On the full route it must stay in the app; in place it
// moves into the command sent to the solver.
constexpr std::uint64_t kDueStep = 640;
// The constructor loads the cube with this text and takes the frame's settings from its "settings"
// part. Both therefore name the same levels, which keeping the domain depends on.
const char* const kOneLevel = R"({"settings":{"levels":1,"smallest_cell_mm":50}})";
const char* const kWheel = R"({"center":[0.1,0,0.3],"axis":[0,2,0],"radius":0.3,"width":0.2})";

// A new cube shifted by dy along Blender's y, which runs downstream. Each call makes its own mesh,
// so comparing pointers tells a shared mesh from an equal one.
std::shared_ptr<const TriangleMesh> cube_moved(float dy) {
    return std::make_shared<const TriangleMesh>(
        test::mesh_of(test::box_triangles({-0.5f, -0.5f + dy, -0.5f}, {0.5f, 0.5f + dy, 0.5f})));
}

// The window with the Blender cube loaded, its run held by the test, in the middle of handing
// over a position due at kDueStep; and the settings that keep its domain for the cube moved
// 20 mm downstream.
struct Window {
    AppState app = default_app_state();
    std::optional<Receiver<SolverCommand>> commands;
    std::shared_ptr<const TriangleMesh> posed = cube_moved(0.02f);
    Settings frame;

    // The order matters: the cube is loaded and its build finished before the held run is
    // attached, and the frame's settings come last because they need the domain record left by the
    // load.
    Window() {
        ::testing::internal::CaptureStdout();
        const auto loaded = load_blender_model(app, Json::parse(kOneLevel), *cube_moved(0.0f), 12);
        ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(loaded.has_value()) << loaded.error();
        finish_build(app);
        // This is the receiving end of the run's commands. Tests read from it what the route sent,
        // and dropping it closes the connection.
        commands = fake_run(app);
        app.animation_frame_hand_over = true;
        app.animation_frame_due_step = kDueStep;
        const Json object = Json::parse(kOneLevel)["settings"];
        auto kept = blender_frame_settings(app.settings, &object, app.domain_record.value(), *posed);
        EXPECT_TRUE(kept.has_value());
        // An ASSERT cannot be used in a constructor, so a failure is recorded above and default
        // settings let the construction finish.
        frame = kept.value_or(Settings{});
    }
    // A live build waits for a run that takes its model; the run held here never does.
    ~Window() {
        app.solver.reset();
        finish_build(app);
    }
};

// The route taken, together with what was printed on the way, since some refusals show themselves
// by a line on stdout.
struct Routed {
    FrameModelRoute route;
    std::string out;
};

// Hands over the window's posed cube with the given header and settings. Only this call is
// captured, so output from loading the cube does not get into the compared text.
Routed route(Window& w, const std::string& header, std::optional<Settings> frame) {
    ::testing::internal::CaptureStdout();
    FrameModelRoute result = apply_animation_frame_model(w.app, Json::parse(header), w.posed, std::move(frame), 12);
    return Routed{std::move(result), ::testing::internal::GetCapturedStdout()};
}

// Checks that the route gave the model back, triangles and box alike. The ASSERT leaves this
// helper alone; the calling test goes on with its other checks.
void expect_full_copy(const Routed& routed, const TriangleMesh& posed) {
    const TriangleMesh* copy = std::get_if<TriangleMesh>(&routed.route);
    ASSERT_NE(copy, nullptr) << "went in place";
    EXPECT_EQ(copy->triangles, posed.triangles);
    EXPECT_EQ(copy->min, posed.min);
    EXPECT_EQ(copy->max, posed.max);
}

TEST(FrameModelRoute, WithoutFrameSettingsTheFullRouteLeavesTheWheelsAlone) {
    Window w;
    // The list is emptied first, so a wheel placed from the header could not be mistaken for one
    // that was there before.
    w.app.wheel_list.reset();
    const std::string status = w.app.status_message;
    const Routed routed = route(w, std::string(R"({"id":4,"wheels":[)") + kWheel + "]}", std::nullopt);
    expect_full_copy(routed, *w.posed);
    EXPECT_EQ(routed.out, "");
    EXPECT_FALSE(w.app.wheel_list.has_value());
    EXPECT_EQ(w.app.status_message, status);
    // The due step is still set and no command is waiting, so the position has not been handed
    // over and the full route can still use it.
    EXPECT_EQ(w.app.animation_frame_due_step, kDueStep);
    EXPECT_FALSE(w.commands->try_recv().has_value());
}

TEST(FrameModelRoute, TheFramesWheelsAreInTheListWhenTheFullRouteFollows) {
    Window w;
    // Enough to rule out the hand-over. The settings are given, though, and that is what separates
    // this case from the one above: the header's wheel is placed.
    w.app.animation_frame_hand_over = false;
    const Routed routed = route(w, std::string(R"({"wheels":[)") + kWheel + "]}", w.frame);
    expect_full_copy(routed, *w.posed);
    ASSERT_TRUE(w.app.wheel_list.has_value());
    ASSERT_EQ(w.app.wheel_list->size(), 1u);
    EXPECT_TRUE(w.app.wheel_list->front().second);
    EXPECT_DOUBLE_EQ(w.app.wheel_list->front().first.center[0], 0.1);
    EXPECT_DOUBLE_EQ(w.app.wheel_list->front().first.radius, 0.3);
}

// Each case starts from a window in which the in-place route would work and breaks one condition.
// The first five fall back silently, the last two print the reason.
TEST(FrameModelRoute, EachUnmetConditionTakesTheFullRoute) {
    struct Case {
        const char* name;
        std::function<void(Window&)> unmet;
        std::string line;
    };
    // The last two fail at different points: without a command sender the solver cannot be reached
    // from this process, while a dropped receiver lets the route get as far as sending, which then
    // fails.
    const Case cases[] = {
        {"no hand-over", [](Window& w) { w.app.animation_frame_hand_over = false; }, ""},
        {"no scene", [](Window& w) { w.app.scene_source.reset(); }, ""},
        {"no domain record", [](Window& w) { w.app.domain_record.reset(); }, ""},
        {"no solver", [](Window& w) { w.app.solver.reset(); }, ""},
        {"changed levels", [](Window& w) { ASSERT_TRUE(w.frame.cell_levels.set("2")); }, ""},
        {"own process", [](Window& w) { w.app.solver->transport.commands.reset(); },
         "Animation frame: the solver runs in its own process; the full model route is used\n"},
        {"closed connection", [](Window& w) { w.commands.reset(); },
         "Animation frame: Solver connection closed.; the full model route is used\n"},
    };
    for (const Case& c : cases) {
        // A new window per case, because the broken condition would otherwise carry over into the
        // next one.
        Window w;
        c.unmet(w);
        // Taken after the condition is broken and before the call, so the comparison shows what
        // the route itself changed.
        const Settings before = w.app.settings;
        const std::string status = w.app.status_message;
        const Routed routed = route(w, R"({"id":4,"run":true})", w.frame);
        expect_full_copy(routed, *w.posed);
        EXPECT_EQ(routed.out, c.line) << c.name;
        EXPECT_EQ(w.app.animation_frame_due_step, kDueStep) << c.name;
        EXPECT_EQ(w.app.status_message, status) << c.name;
        // The frame's settings hold a shift of about 0.02 m. Seeing the old value shows that a
        // refused frame leaves the app's settings alone, also when the sending failed.
        EXPECT_EQ(w.app.settings.shift_x, before.shift_x) << c.name;
        // The header asks for the flow to run, but that too takes effect with the in-place route
        // and not with a refusal.
        EXPECT_FALSE(w.app.run_wanted) << c.name;
    }
}

TEST(FrameModelRoute, NoAheadTakesTheFullRoute) {
    // Declared before the window, so the variable is set while the cube loads and is put back
    // after the window is gone. The window meets every other condition; the variable alone causes
    // the full route.
    ScopedEnv no_ahead("KESTRUM_NO_AHEAD", "1");
    Window w;
    const Routed routed = route(w, "{}", w.frame);
    expect_full_copy(routed, *w.posed);
    EXPECT_EQ(routed.out, "");
}

TEST(FrameModelRoute, InPlaceTheRunningFlowTakesThePosedModel) {
    Window w;
    LinkWindowSide& link = link_side(w.app);
    // Old values are planted here so that their going can be seen: the sent domain text must be
    // emptied, the model id replaced and the planned domain dropped.
    link.last_sent_domain_text = "{\"type\":\"domain\"}";
    link.domain_model_id = Json(1);
    w.app.planned_domain.emplace("key", std::unexpected(std::string("none")));
    // The clearances of the record and the frame differ, 0.7 and 0.25. The record must take the
    // frame's value afterwards, the same one the printed line gives.
    w.app.domain_record->clearance = 0.7;
    w.frame.clearance = 0.25;

    const Routed routed = route(w, R"({"id":"anim"})", w.frame);
    ASSERT_TRUE(std::holds_alternative<FrameInPlace>(routed.route));
    EXPECT_EQ(routed.out,
              "Blender model moved inside the finest level: domain kept, shift 0.0200 0.0000 0.0000 m, "
              "clearance 0.2500 m (animation frame)\n");
    EXPECT_FALSE(w.app.animation_frame_due_step.has_value());
    EXPECT_DOUBLE_EQ(w.app.domain_record->clearance, 0.25);
    EXPECT_NEAR(w.app.settings.shift_x, 0.02, 1e-6);
    ASSERT_TRUE(w.app.applied_settings.has_value());
    // Compared exactly: the applied settings must agree with the app's new settings, or the domain
    // would count as changed although the flow goes on in it.
    EXPECT_EQ(w.app.applied_settings->shift_x, w.app.settings.shift_x);
    ASSERT_TRUE(link.domain_model_id.has_value());
    EXPECT_EQ(*link.domain_model_id, Json("anim"));
    EXPECT_EQ(link.last_sent_domain_text, "");
    EXPECT_FALSE(w.app.planned_domain.has_value());
    EXPECT_EQ(w.app.status_message, "Model from Blender: 12 triangles · flow continues");

    auto command = w.commands->try_recv();
    ASSERT_TRUE(command.has_value());
    auto* change = std::get_if<std::unique_ptr<ModelChange>>(&*command);
    ASSERT_NE(change, nullptr);
    // Both sides are shared pointers, so this compares addresses: the solver gets the very mesh
    // that was posed, without a copy.
    EXPECT_EQ((*change)->mesh, w.posed);
    EXPECT_EQ((*change)->apply_at_step, kDueStep);
}

// Running is switched on by the boolean true and by nothing else here. A false does not stop a
// running flow, and the number 1 does not start one.
TEST(FrameModelRoute, OnlyARunTrueSwitchesTheFlowOn) {
    const struct {
        const char* header;
        bool before;
        bool after;
    } cases[] = {
        {"{}", false, false},          {"{}", true, true},           {R"({"run":true})", false, true},
        {R"({"run":false})", true, true}, {R"({"run":1})", false, false},
    };
    for (const auto& c : cases) {
        Window w;
        w.app.run_wanted = c.before;
        const Routed routed = route(w, c.header, w.frame);
        ASSERT_TRUE(std::holds_alternative<FrameInPlace>(routed.route)) << c.header;
        EXPECT_EQ(w.app.run_wanted, c.after) << c.header << " " << c.before;
        // A header without an id stores a JSON null. The optional itself is still filled, so the
        // model counts as sent with no id rather than as not sent.
        EXPECT_EQ(*link_side(w.app).domain_model_id, Json(nullptr)) << c.header;
    }
}

TEST(CloneTriangleModel, TheCopyKeepsTrianglesAndBoundingBox) {
    TriangleMesh empty;
    // A box that no triangles could give: there are none, and in z the minimum 3 lies above the
    // maximum -6. It comes through unchanged only if the box is copied and not worked out again.
    empty.min = {1.0f, -2.0f, 3.0f};
    empty.max = {4.0f, 5.0f, -6.0f};
    const TriangleMesh empty_copy = clone_triangle_model(empty);
    EXPECT_TRUE(empty_copy.triangles.empty());
    EXPECT_EQ(empty_copy.min, empty.min);
    EXPECT_EQ(empty_copy.max, empty.max);

    const auto cube = cube_moved(0.3f);
    const TriangleMesh copy = clone_triangle_model(*cube);
    EXPECT_EQ(copy.triangles, cube->triangles);
    EXPECT_EQ(copy.min, cube->min);
    EXPECT_EQ(copy.max, cube->max);
    // The copy takes exactly the room it needs, with no reserve from growing step by step.
    EXPECT_EQ(copy.triangles.capacity(), 12u);
}

}  // namespace
}  // namespace kestrum
