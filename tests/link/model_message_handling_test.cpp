// A "model" message from the add-on on the window thread: the model the running flow already
// has is kept, any other is read and loaded, and the loaded model is remembered by its id.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/link/blender_model_load.hpp"
#include "app/link/link_json.hpp"
#include "app/link/link_message_handling.hpp"
#include "app/link/link_service.hpp"
#include "app/project/model_build_job.hpp"
#include "app/shell/app_state.hpp"
#include "app/sim/solver_args.hpp"
#include "app/sim/solver_handle.hpp"
#include "core/channel.hpp"
#include "link/link_app_fixtures.hpp"

namespace kestrum {
namespace {

using Json = nlohmann::json;

// Sends "model" messages, a JSON header with an optional binary payload, to an app that already
// holds the model "cube1", and checks the reply, the status line and the remembered id. Whether a
// model was kept or rebuilt is read from shared_mesh: the same pointer means nothing was rebuilt.
// Tests that need a flow in progress put a fake run into the app and watch its command channel. A
// build started by a message has to be finished with finish_build before the app is torn down.
const std::string kOneLevel = R"("settings":{"levels":1,"smallest_cell_mm":50})";

// `id` is pasted in as raw JSON, so a string must bring its own quotes: R"("low")" gives
// "id":"low", while 5 gives the number 5. `extra` must begin with a comma, because it follows the
// settings object.
std::string cube_header(const std::string& id, const std::string& extra = "") {
    return R"({"type":"model","id":)" + id + R"(,"vertex_count":8,"triangle_count":12,)" + kOneLevel + extra + "}";
}

class ModelMessageHandling : public ::testing::Test {
protected:
    // Finishing the build here means that a build job found later was started by the test's own
    // message.
    void SetUp() override {
        const Handled first = send(app_, cube_header(R"("cube1")"), cube_payload());
        ASSERT_EQ(first.reply, R"({"id":"cube1","type":"ack"})");
        finish_build(app_);
    }
    // Some tests end just after a message that rebuilds, so the build may still be under way.
    void TearDown() override { finish_build(app_); }
    AppState app_ = default_app_state();
};

TEST_F(ModelMessageHandling, NewModelIsLoadedAndRememberedByItsId) {
    EXPECT_EQ(app_.status_message, "Model from Blender: 12 triangles · press Start");
    ASSERT_TRUE(app_.blender_model_id);
    EXPECT_EQ(*app_.blender_model_id, Json("cube1"));
    ASSERT_TRUE(app_.scene_source.has_value());
    // The mesh kept for reuse is the very one the scene uses, not an equal copy.
    EXPECT_EQ(app_.blender_model_mesh, app_.scene_source->shared_mesh);
    ASSERT_TRUE(app_.link);
    ASSERT_TRUE(app_.link->domain_model_id.has_value());
    EXPECT_EQ(*app_.link->domain_model_id, Json("cube1"));
}

// The message carries no triangles, only the id of a model held from before. With no run to keep
// going, the model is built again from those triangles, which gives a new mesh pointer.
TEST_F(ModelMessageHandling, ReuseWithoutARunRebuildsFromTheHeldTrianglesAndKeepsTheId) {
    const auto mesh = app_.scene_source->shared_mesh;
    const Handled reused = send(app_, R"({"type":"model","id":"x2","reuse_model_id":"cube1",)" + kOneLevel + "}");
    EXPECT_EQ(reused.reply, R"({"id":"x2","type":"ack"})");
    EXPECT_NE(reused.out.find("model read (12 triangles, kept from the earlier message)\n"), std::string::npos)
        << reused.out;
    EXPECT_NE(app_.scene_source->shared_mesh, mesh);
    ASSERT_TRUE(app_.blender_model_id);
    // "x2" named only the message. The model keeps the id it was first sent under, which is why
    // asking for "x2" below is refused.
    EXPECT_EQ(*app_.blender_model_id, Json("cube1"));
    EXPECT_EQ(app_.blender_model_mesh, app_.scene_source->shared_mesh);
    finish_build(app_);

    const Handled unknown = send(app_, R"({"type":"model","id":3,"reuse_model_id":"x2"})");
    EXPECT_EQ(unknown.reply, R"({"code":"reuse_unknown","id":3,"message":"kestrum no longer has this model; )"
                             R"(it has to be sent again.","type":"error"})");
    EXPECT_EQ(*app_.blender_model_id, Json("cube1"));
}

// With a run in progress and the same settings, reuse changes nothing but the status and
// run_wanted. Only the JSON value true asks for the flow to go on: a missing "run" and the number
// 1 both count as false.
TEST_F(ModelMessageHandling, ReuseWhileTheRunGoesOnKeepsTheModel) {
    struct Case {
        std::string run;
        std::string status;
        std::string line;
        bool wanted;
    };
    const Case cases[] = {
        {"", "Model from Blender: already loaded", "nothing rebuilt; run false\n", false},
        {R"(,"run":1)", "Model from Blender: already loaded", "nothing rebuilt; run false\n", false},
        {R"(,"run":true)", "Model from Blender: already loaded · flow continues", "nothing rebuilt; run true\n", true},
    };
    for (const Case& c : cases) {
        auto commands = fake_run(app_);
        // Set back for each case, so that a true value can only come from the message.
        app_.run_wanted = false;
        const auto mesh = app_.scene_source->shared_mesh;
        const Handled reused =
            send(app_, R"({"type":"model","id":9,"reuse_model_id":"cube1",)" + kOneLevel + c.run + "}");
        EXPECT_EQ(reused.reply, R"({"id":9,"type":"ack"})");
        EXPECT_EQ(app_.status_message, c.status);
        EXPECT_NE(reused.out.find("Model from Blender: already loaded (reuse), " + c.line), std::string::npos)
            << reused.out;
        EXPECT_EQ(app_.run_wanted, c.wanted);
        EXPECT_EQ(app_.scene_source->shared_mesh, mesh);
        EXPECT_FALSE(app_.model_build_job.has_value());
        // An empty channel shows that the solver was not told to stop, restart or change anything.
        EXPECT_FALSE(commands.try_recv().has_value());
        EXPECT_EQ(*app_.blender_model_id, Json("cube1"));
    }
}

// A changed clearance does not call for a restart, so the mesh stays and the 0.25 is not taken
// over into the settings. Going from one level at 50 mm to two at 25 mm does, and the model is
// rebuilt from the held triangles.
TEST_F(ModelMessageHandling, OnlyRestartRelevantChangesRebuildAReusedModel) {
    auto commands = fake_run(app_);
    const double clearance = app_.settings.clearance;
    const auto mesh = app_.scene_source->shared_mesh;
    const Handled moved = send(
        app_, R"({"type":"model","id":9,"reuse_model_id":"cube1","settings":{"levels":1,"smallest_cell_mm":50,)"
              R"("clearance_m":0.25}})");
    EXPECT_EQ(moved.reply, R"({"id":9,"type":"ack"})");
    EXPECT_EQ(app_.status_message, "Model from Blender: already loaded");
    EXPECT_EQ(app_.settings.clearance, clearance);
    EXPECT_EQ(app_.scene_source->shared_mesh, mesh);

    const Handled relevelled = send(
        app_, R"({"type":"model","id":10,"reuse_model_id":"cube1","settings":{"levels":2,"smallest_cell_mm":25}})");
    EXPECT_EQ(relevelled.reply, R"({"id":10,"type":"ack"})");
    EXPECT_NE(relevelled.out.find("kept from the earlier message"), std::string::npos) << relevelled.out;
    EXPECT_NE(app_.scene_source->shared_mesh, mesh);
    EXPECT_EQ(*app_.blender_model_id, Json("cube1"));
}

TEST_F(ModelMessageHandling, DomainRequestIsAnsweredAndItsIdRemembered) {
    const std::string status = app_.status_message;
    // Emptied so that the single entry expected below is the answer to this request. The direct
    // reply is only the ack; the domain itself travels through the outbox.
    app_.link->outbox.clear();
    const Handled asked =
        send(app_, cube_header(R"("d1")", R"(,"mode":"domain")"), cube_payload());
    EXPECT_EQ(asked.reply, R"({"id":"d1","type":"ack"})");
    ASSERT_EQ(app_.link->outbox.size(), 1u);
    EXPECT_EQ(app_.link->outbox[0]["model_id"], "d1");
    EXPECT_EQ(app_.status_message, status);
    // A model sent just for its domain also replaces "cube1" as the one that can be reused.
    EXPECT_EQ(*app_.blender_model_id, Json("d1"));
}

TEST_F(ModelMessageHandling, RefusalsAnswerWithTheirTextAndTimingIsReportedForEach) {
    ::setenv("KESTRUM_SWAP_TIMING", "1", 1);
    const Handled below = send(app_, cube_header(R"("low")"), cube_payload(-0.5f));
    // The header promises 8 corners and 12 triangles, which take 96 + 144 = 240 bytes; ten bytes
    // cannot hold them.
    const Handled damaged = send(app_, cube_header("5"), std::vector<std::uint8_t>(10));
    ::unsetenv("KESTRUM_SWAP_TIMING");
    // The variable is looked at for each message, so the same refusal after unsetenv prints no
    // timing.
    const Handled quiet = send(app_, cube_header("6"), std::vector<std::uint8_t>(10));

    EXPECT_EQ(below.reply, R"({"id":"low","message":"Model is below the ground: move it up.","type":"error"})");
    // Still the text of the first refusal, though two damaged messages followed: damaged data is
    // answered to the sender without touching the status line.
    EXPECT_EQ(app_.status_message, "Model from Blender not loaded · Model is below the ground: move it up.");
    EXPECT_EQ(damaged.reply, R"({"id":5,"message":"The model data is incomplete or damaged.","type":"error"})");
    // None of the refused messages took the place of the model held before.
    EXPECT_EQ(*app_.blender_model_id, Json("cube1"));
    // Seconds with three decimals, however short the handling was.
    const std::regex timing(R"(SWAP TIMING window thread: model message \d+\.\d{3} s\n)");
    for (const Handled* h : {&below, &damaged}) {
        EXPECT_TRUE(std::regex_search(h->out, timing)) << h->out;
    }
    EXPECT_EQ(quiet.out.find("SWAP TIMING"), std::string::npos);
}

}  // namespace
}  // namespace kestrum
