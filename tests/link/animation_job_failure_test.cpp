// An animation job that ends with an error: the published animation taken down, the
// recording the job drove undone, the text shown and sent to the add-on, the job dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/link/animation_job.hpp"
#include "app/link/animation_job_failure.hpp"
#include "app/link/link_message_handling.hpp"
#include "app/link/link_service.hpp"
#include "app/shell/app_state.hpp"
#include "core/shared_state.hpp"
#include "link/link_peer.hpp"

namespace kestrum {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kHello = R"({"type":"hello","id":1,"protocol":1,"client":"blender","client_version":"4.2"})";
constexpr std::string_view kUnknownStep = "Animation: the time step of this run is unknown.";

// A job with its animation published for the solver side, waiting for the add-on's start.
void hold_published_job(AppState& app) {
    app.animation = std::make_shared<AnimationJob>();
    // Each value set here differs from the empty state that expect_taken_down looks for, so those
    // checks can't pass merely because nothing was ever published.
    app.loaded_animation = 48;
    // These four setters take no AppState: what they publish is shared by the whole process and
    // outlives the app object of one test, so a failed job has to clear it explicitly.
    set_moving_parts({MovingPart{}});
    set_window_sweep_box(SweepBox{{0, 0, 0}, {1, 1, 1}});
    set_animation_entries({AnimationEntry{}});
    set_animation_sweep_box(SweepBox{{0, 0, 0}, {2, 2, 2}});
}

std::string fail_quietly(AppState& app, std::string_view text) {
    ::testing::internal::CaptureStdout();
    fail_animation_job(app, text);
    return ::testing::internal::GetCapturedStdout();
}

void expect_taken_down(const AppState& app) {
    EXPECT_EQ(app.animation, nullptr);
    EXPECT_FALSE(app.loaded_animation.has_value());
    EXPECT_TRUE(moving_parts_snapshot().empty());
    EXPECT_FALSE(window_sweep_box().has_value());
    EXPECT_TRUE(animation_entries_snapshot().empty());
    EXPECT_FALSE(animation_sweep_box().has_value());
}

TEST(AnimationJobFailure, TheAddOnReadsTheErrorWithANullId) {
    AppState app = default_app_state();
    app.link_port = test::free_port();
    run_blender_link_service(app);
    ASSERT_TRUE(app.link && app.link->service);
    test::Peer peer(app.link->service->port);
    ASSERT_TRUE(peer.connected());
    ASSERT_NE(test::reply_to(peer, kHello).find(R"("type":"hello")"), std::string::npos);
    // The reply reaching the peer doesn't yet prove that the app side knows its client, so the
    // test waits for the client text before it fails a job.
    ASSERT_TRUE(test::eventually([&] { return link_client_text(*app.link->service->shared.client_text); }));

    // The expected frames list their keys in alphabetical order without spaces, as nlohmann::json
    // writes an object by default. The comparison is on the exact text.
    const struct {
        std::string_view text;
        std::string sent;
    } cases[] = {
        {kUnknownStep, R"({"id":null,"message":"Animation: the time step of this run is unknown.","type":"error"})"},
        {"", R"({"id":null,"message":"","type":"error"})"},
    };
    for (const auto& c : cases) {
        // Published anew in each round because the failure before it took everything down. The
        // connection stays the same, so an error doesn't cut the add-on off.
        hold_published_job(app);
        const std::string out = fail_quietly(app, c.text);
        // An empty text is handled like any other: a bare line break is printed, the status
        // becomes empty and the add-on still gets an error frame.
        EXPECT_EQ(out, std::string(c.text) + "\n");
        EXPECT_EQ(app.status_message, c.text);
        expect_taken_down(app);
        const test::PeerRead read = peer.read();
        ASSERT_EQ(read.outcome, test::PeerRead::Frame) << c.sent;
        EXPECT_EQ(read.text, c.sent);
        EXPECT_EQ(read.payload_length, 0u);
    }
    stop_link_service(link_side(app));
}

TEST(AnimationJobFailure, WithoutAnAddOnTheJobIsStillDropped) {
    // Two ways of having no add-on are covered: no link service at all, and a service that listens
    // with no client connected. Neither may keep the job from being dropped.
    for (const bool listening : {false, true}) {
        AppState app = default_app_state();
        if (listening) {
            app.link_port = test::free_port();
            run_blender_link_service(app);
            ASSERT_TRUE(app.link && app.link->service);
        }
        hold_published_job(app);
        EXPECT_EQ(fail_quietly(app, kUnknownStep), std::string(kUnknownStep) + "\n");
        EXPECT_EQ(app.status_message, kUnknownStep);
        expect_taken_down(app);
        if (listening) stop_link_service(link_side(app));
    }
}

TEST(AnimationJobFailure, TheRecordingTheJobDroveIsUndone) {
    // Two rules meet in these rows. The video setting goes off only if the job switched it on. A
    // running recording leaves a request set, whoever started it; with none running, a request is
    // withdrawn if the job had switched the setting on and kept otherwise.
    struct Case {
        const char* name;
        bool set_by_job;
        bool recording_active;
        bool request_before;
        bool rec_video_after;
        bool request_after;
    };
    const Case cases[] = {
        {"recording of the user's own", false, true, false, true, true},
        {"switched on by the job, nothing records", true, false, true, false, false},
        {"switched on by the job, recording", true, true, false, false, true},
        {"nothing to undo keeps a pending request", false, false, true, true, true},
    };
    for (const Case& c : cases) {
        AppState app = default_app_state();
        hold_published_job(app);
        // The setting starts switched on in each row, so a false afterwards can only come from the
        // failure undoing it.
        app.settings.rec_video = true;
        app.rec_video_set_by_animation = c.set_by_job;
        app.recording_active = c.recording_active;
        app.rec_request = c.request_before;
        fail_quietly(app, "Animation cancelled in kestrum.");
        EXPECT_EQ(app.settings.rec_video, c.rec_video_after) << c.name;
        EXPECT_EQ(app.rec_request, c.request_after) << c.name;
        // The mark is cleared in each row, or a later job's failure would undo a setting that job
        // had never touched.
        EXPECT_FALSE(app.rec_video_set_by_animation) << c.name;
    }
}

}  // namespace
}  // namespace kestrum
