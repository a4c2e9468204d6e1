// The settings and the domain that the window pushes to a connected add-on, on a clock the
// test sets: sent after a hello, settings only once they settle, each only when changed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <string>
#include <vector>

#include "app/link/blender_settings_message.hpp"
#include "app/link/domain_message.hpp"
#include "app/link/link_json.hpp"
#include "app/link/link_message_handling.hpp"
#include "app/link/link_service.hpp"
#include "app/link/link_updates.hpp"
#include "app/project/model_import.hpp"
#include "app/project/new_scene.hpp"
#include "app/shell/app_state.hpp"
#include "link/link_peer.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Drives push_link_updates against a real link service on a local port, with a test peer in the
// add-on's place and instants counted from start_, so settling times need no sleeping. The fixture
// says hello first; each push is then followed by a mark frame, and the frames read before that
// mark are what the push sent. That makes "nothing was sent" a definite answer instead of a
// timeout. What gets sent depends on state in app_: the settings, the link's domain plan and model
// id, and the texts already sent.
constexpr std::string_view kHello = R"({"type":"hello","id":1,"protocol":1,"client":"blender","client_version":"4.2"})";

// The window with its link listening and an add-on that said hello.
class LinkUpdates : public ::testing::Test {
protected:
    // The port is chosen before the service starts, and the peer connects to the port the service
    // reports. The hello comes last because the tests push right away, and nothing is pushed to a
    // client that has not said hello.
    void SetUp() override {
        app_.link_port = test::free_port();
        run_blender_link_service(app_);
        ASSERT_TRUE(app_.link && app_.link->service);
        peer_.emplace(app_.link->service->port);
        ASSERT_TRUE(peer_->connected());
        hello();
    }
    void TearDown() override { stop_link_service(link_side(app_)); }

    void hello() {
        ASSERT_NE(test::reply_to(*peer_, kHello).find(R"("type":"hello")"), std::string::npos);
        // The peer can have its reply before the client text is visible here, so the wait keeps a
        // following push from running too early.
        ASSERT_TRUE(test::eventually([&] { return link_client_text(*app_.link->service->shared.client_text); }));
    }

    // The frames pushed at `t` seconds.
    std::vector<std::string> push_at(double t) {
        // The seconds become whole nanoseconds added to the fixed start_, so only the differences
        // between the `t` values of a test matter.
        push_link_updates(app_, start_ + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::duration<double>(t)));
        return frames_until_mark();
    }

    // The frames sent since the last read, up to a mark sent now.
    std::vector<std::string> frames_until_mark() {
        // The mark goes through the same slot as the updates, after them, so every frame pushed
        // earlier is read before it.
        link_send(*app_.link->service->shared.slot, Json{{"type", "mark"}});
        std::vector<std::string> texts;
        for (;;) {
            const test::PeerRead read = peer_->read();
            // Any outcome but a frame ends the loop with a recorded failure; otherwise a closed or
            // silent connection would keep it going for ever.
            if (read.outcome != test::PeerRead::Frame) {
                ADD_FAILURE() << "no mark";
                return texts;
            }
            if (read.text == R"({"type":"mark"})") return texts;
            texts.push_back(read.text);
        }
    }

    // Built from the settings at the moment of the call, so compare before changing them again.
    // The speed of a run is not taken into account here.
    std::string settings_text() const { return write_link_json(settings_to_blender_json(app_.settings)); }

    AppState app_ = default_app_state();
    // Optional so that it can be made once the port is known, and dropped by a test that ends the
    // connection.
    std::optional<test::Peer> peer_;
    MonotonicInstant start_ = std::chrono::steady_clock::now();
};

// The first settings do not wait to settle: they go out at 0.0. The later pushes find the same
// text and send nothing.
TEST_F(LinkUpdates, FreshSettingsGoOutOnceAfterTheHello) {
    const auto first = push_at(0.0);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], settings_text());
    // The length pins the whole text, so an added, dropped or renamed field shows here. The keys
    // are in alphabetical order, which puts clearance_m first and type last.
    EXPECT_EQ(first[0].size(), 232u) << first[0];
    EXPECT_TRUE(first[0].starts_with(R"({"clearance_m":0.0,)"));
    EXPECT_TRUE(first[0].ends_with(R"("type":"settings"})"));
    EXPECT_TRUE(push_at(0.1).empty());
    EXPECT_TRUE(push_at(5.0).empty());
}

TEST_F(LinkUpdates, ChangingSettingsAreSentOnceWhenTheySettle) {
    ASSERT_EQ(push_at(0.0).size(), 1u);
    const double speeds[] = {100.0, 110.0, 120.0};
    for (std::size_t k = 0; k < 3; ++k) {
        app_.settings.speed = speeds[k];
        EXPECT_TRUE(push_at(1.0 + 0.2 * static_cast<double>(k)).empty());
    }
    EXPECT_TRUE(push_at(1.85).empty());
    const auto settled = push_at(1.9);
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0], settings_text());
    EXPECT_NE(settled[0].find(R"("speed":120.0)"), std::string::npos) << settled[0];
    EXPECT_TRUE(push_at(3.0).empty());
}

// With a run at 120 km/h the speed sent is the run's, not the 500 or 50 of the settings: 120 /
// 1.609344 is about 74.56 mph and 120 / 3.6 about 33.33 m/s. A speed of 0 in the settings is sent
// as 0 in spite of the run.
TEST_F(LinkUpdates, TheRunsSpeedIsSentInTheSettingsUnit) {
    struct Case {
        const char* unit;
        double speed;
        double sent;
    };
    const Case cases[] = {{"kmh", 500.0, 120.0}, {"mph", 500.0, 120.0 / 1.609344}, {"ms", 50.0, 120.0 / 3.6},
                          {"kmh", 0.0, 0.0}};
    app_.run_speed_kmh = 120.0;
    double t = 0.0;
    for (const Case& c : cases) {
        ASSERT_TRUE(app_.settings.speed_unit.set(c.unit)) << c.unit;
        app_.settings.speed = c.speed;
        // The first case is sent at once, the later ones only after settling, so the frames of
        // both pushes are joined and exactly one is expected. The 0.6 s between them is longer
        // than the wait.
        std::vector<std::string> sent = push_at(t);
        for (std::string& text : push_at(t + 0.6)) sent.push_back(std::move(text));
        t += 1.0;
        ASSERT_EQ(sent.size(), 1u) << c.unit;
        EXPECT_NEAR(Json::parse(sent[0])["speed"].get<double>(), c.sent, 1e-9) << c.unit << " " << sent[0];
    }
}

TEST_F(LinkUpdates, ANewConnectionIsSentEverythingAnewButNothingBeforeItsHello) {
    ASSERT_EQ(push_at(0.0).size(), 1u);
    peer_.reset();
    app_.link_restart_requested = true;
    run_blender_link_service(app_);
    ASSERT_TRUE(app_.link->service) << app_.link_status;
    peer_.emplace(app_.link->service->port);
    // The slot must be taken before the next push; otherwise its silence could just mean that
    // nobody was connected yet.
    ASSERT_TRUE(test::eventually([&] { return app_.link->service->shared.slot->occupied(); }));
    EXPECT_TRUE(push_at(1.0).empty());
    hello();
    const auto again = push_at(2.0);
    // The settings have not changed since the first connection, so this frame shows that what was
    // sent to the old client does not count for the new one.
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0], settings_text());
}

TEST_F(LinkUpdates, TheDomainOfABlenderModelFollowsTheSettings) {
    // The payload holds the corner positions as 32-bit floats, then the corner indices as 32-bit
    // integers, low byte first. That is 36 + 12 = 48 bytes per triangle.
    std::vector<std::uint8_t> payload;
    const auto cube = test::box_triangles({-0.5f, -0.5f, 0.0f}, {0.5f, 0.5f, 1.0f});
    for (const Triangle& tri : cube) {
        for (const Vertex& v : tri.v) {
            for (const float c : v) {
                const auto bits = std::bit_cast<std::uint32_t>(c);
                for (int shift = 0; shift < 32; shift += 8) payload.push_back(static_cast<std::uint8_t>(bits >> shift));
            }
        }
    }
    // No corner is shared between triangles, so the indices simply count up from 0.
    for (std::uint32_t k = 0; k < 3 * cube.size(); ++k) {
        for (int shift = 0; shift < 32; shift += 8) payload.push_back(static_cast<std::uint8_t>(k >> shift));
    }
    const std::string header = fmt::format(R"({{"type":"model","id":"cube1","vertex_count":{},"triangle_count":{}}})",
                                           3 * cube.size(), cube.size());
    ::testing::internal::CaptureStdout();
    const Json reply = handle_link_message(app_, LinkMessage{payload, Json::parse(header)});
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(write_link_json(reply), R"({"id":"cube1","type":"ack"})");

    keep_view_domain_plan(app_);
    ASSERT_TRUE(app_.link->view_domain_plan.has_value());
    const auto first = push_at(0.0);
    // The order is fixed: settings first, then the domain.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_NE(first[0].find(R"("type":"settings")"), std::string::npos);
    const Json domain = Json::parse(first[1]);
    EXPECT_EQ(domain["type"], "domain");
    EXPECT_EQ(domain["model_id"], "cube1");
    EXPECT_EQ(domain["levels"], Json::array());
    EXPECT_TRUE(domain["blocks"].is_null());
    EXPECT_EQ(first[1], write_link_json(build_domain_reply(*app_.link->view_domain_plan,
                                                           *app_.scene_source->shared_mesh, "cube1", true)));
    EXPECT_TRUE(push_at(0.1).empty());

    // Without a floor the domain is described again, once the settings text has settled.
    ASSERT_TRUE(app_.settings.floor.set("0"));
    keep_view_domain_plan(app_);
    // A changed domain goes out at once, while the settings text, first seen changed at 0.2, is
    // held until the push at 0.8.
    const auto changed = push_at(0.2);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0], write_link_json(build_domain_reply(*app_.link->view_domain_plan,
                                                             *app_.scene_source->shared_mesh, "cube1", false)));
    const auto settled = push_at(0.8);
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_NE(settled[0].find(R"("floor":"0")"), std::string::npos) << settled[0];

    // A model from a file has no id to describe a domain for.
    app_.link->domain_model_id.reset();
    app_.settings.floor.set("3");
    keep_view_domain_plan(app_);
    // The floor change also alters the settings text, but this is the first push to see it, so it
    // is still waiting to settle and no frame of either kind goes out.
    EXPECT_TRUE(push_at(2.0).empty());
}

TEST_F(LinkUpdates, ImportAndNewTellAWaitingAddOnThereIsNoDomain) {
    struct Case {
        const char* name;
        void (*replace)(AppState&);
        bool plan_kept;
    };
    const Case cases[] = {
        {"import", [](AppState& app) { import_model_file(app, "/nonexistent/model.stl", false); }, true},
        {"new", [](AppState& app) { new_empty_scene(app); }, false},
    };
    for (const Case& c : cases) {
        // Sends any settings that are due now, so that they are not counted among the frames of
        // the replacement.
        push_at(0.0);
        // The state of an add-on waiting for a domain is set by hand; "{}" is just a non-empty
        // text whose clearing can be seen.
        app_.link->domain_model_id = Json("cube1");
        app_.link->last_sent_domain_text = "{}";
        app_.link->view_domain_plan = DomainPlan{};
        app_.domain_record = DomainRecord{};
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        c.replace(app_);
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        // The path to import does not exist, yet the add-on is still told: the notice does not
        // depend on the new model loading.
        EXPECT_EQ(frames_until_mark(), std::vector<std::string>{R"({"model_id":null,"type":"domain"})"}) << c.name;
        EXPECT_FALSE(app_.link->domain_model_id.has_value()) << c.name;
        EXPECT_TRUE(app_.link->last_sent_domain_text.empty()) << c.name;
        EXPECT_FALSE(app_.domain_record.has_value()) << c.name;
        EXPECT_EQ(app_.link->view_domain_plan.has_value(), c.plan_kept) << c.name;
        // Nothing is waiting any more: a second replacement sends nothing.
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        c.replace(app_);
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(frames_until_mark().empty()) << c.name;
    }
}

}  // namespace
}  // namespace kestrum
