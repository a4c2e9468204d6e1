/*
 * Drives the step timer and the surface acquisition through callbacks bound to small structs: a
 * test sets the time or the surface's answers as plain fields, calls the code, then reads what was
 * printed or counted. The callbacks hold the struct's address, so the struct has to stay in place
 * while its timer or access object is in use. The other tests pass plain values and compare the
 * answer: the reasons for drawing off-screen, and the status line of a recording and a video.
 */
#include "app/shell/frame_target.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shell/step_timer.hpp"

namespace kestrum {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A timer on a clock that the test moves by hand, printing into a list.
struct TimedStretch {
    // Starting an hour in leaves room to move the clock back and still stay after its epoch.
    Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
    std::vector<std::string> printed;
    // Declared last because members are initialised in order: the clock and the list exist before
    // the timer gets callbacks that use them. The text is copied into a string, so it outlives the
    // call.
    StepTimer timer{[this] { return now; }, [this](std::string_view text) { printed.emplace_back(text); }};
};

TEST(StepTimerTest, OnlyStretchesOverThreeTenthsOfASecondAreReported) {
    TimedStretch t;
    t.timer.restart();
    t.now += milliseconds(310);
    t.timer.lap("update_simulation");
    ASSERT_EQ(t.printed, (std::vector<std::string>{"Window: slow step update_simulation: 0.31 s\n"}));

    t.printed.clear();
    t.now += milliseconds(300);  // the next stretch begins where the last one ended
    // Exactly 300 ms prints nothing, so the limit itself is not slow. Counted from restart() the
    // stretch would be 610 ms and would print.
    t.timer.lap("view render");
    EXPECT_TRUE(t.printed.empty());

    t.now += milliseconds(1234);
    // The silent lap must also have begun a new stretch: 1234 ms prints as 1.23 s, whereas
    // carrying the 300 ms along would give 1.53 s.
    t.timer.lap("slice update");
    EXPECT_EQ(t.printed, (std::vector<std::string>{"Window: slow step slice update: 1.23 s\n"}));
}

TEST(StepTimerTest, AClockThatWentBackCountsAsNoTime) {
    TimedStretch t;
    t.now -= std::chrono::seconds(5);
    t.timer.lap("update_simulation");
    EXPECT_TRUE(t.printed.empty());
}

TEST(FrameTargetTest, OffScreenOnlyWhenHiddenDueOrMinimisedWithImagesToMake) {
    struct Case {
        OffScreenReasons reasons;
        bool off_screen;
    };
    // Fields left out of an initialiser are false, so each row shows the effect of exactly the
    // reasons it names.
    const Case cases[] = {
        {{}, false},
        {{.hidden = true}, true},
        {{.preview_pending = true}, true},
        {{.screenshot_due = true}, true},
        {{.minimised = true}, false},  // a minimised window without recordings makes no texture
        {{.images_needed = true}, false},
        {{.minimised = true, .images_needed = true}, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(renders_off_screen(cases[i].reasons), cases[i].off_screen) << "case " << i;
}

// A surface whose answers the test sets, counting what the frame asked of it.
struct FakeSurface {
    bool configured = true;
    bool configure_succeeds = true;
    gpu::SurfaceStatus status = gpu::SurfaceStatus::Good;
    int configures = 0;
    int acquires = 0;
    int redraws = 0;

    SurfaceAccess access() {
        return {[this] { return configured; },
                [this] {
                    ++configures;
                    // A failed configure also clears the flag, so a surface that was configured
                    // before counts as unconfigured afterwards.
                    configured = configure_succeeds;
                    return configured;
                },
                [this] {
                    ++acquires;
                    return gpu::SurfaceTexture{status, {}};
                },
                [this] { ++redraws; }};
    }
};

TEST(FrameTargetTest, ASurfaceThatCannotBeConfiguredSkipsTheFrameAndAsksForARedraw) {
    FakeSurface surface;
    surface.configured = false;
    surface.configure_succeeds = false;
    EXPECT_FALSE(acquire_surface_texture(surface.access()).has_value());
    EXPECT_EQ(surface.configures, 1);
    // Without a configuration there is nothing to acquire from; the redraw request is what brings
    // another attempt.
    EXPECT_EQ(surface.acquires, 0);
    EXPECT_EQ(surface.redraws, 1);
}

TEST(FrameTargetTest, AnUnusableAcquireReconfiguresAndSkipsWithoutARedraw) {
    for (const auto status : {gpu::SurfaceStatus::Outdated, gpu::SurfaceStatus::Lost, gpu::SurfaceStatus::Timeout,
                              gpu::SurfaceStatus::OutOfMemory}) {
        FakeSurface surface;
        surface.status = status;
        EXPECT_FALSE(acquire_surface_texture(surface.access()).has_value()) << gpu::status_name(status);
        EXPECT_EQ(surface.acquires, 1);
        // The surface starts out configured, so this one call is the response to the bad status. A
        // single acquire shows that the frame is given up rather than retried at once.
        EXPECT_EQ(surface.configures, 1) << gpu::status_name(status);
        EXPECT_EQ(surface.redraws, 0) << gpu::status_name(status);
    }
}

TEST(RecordingStatusTest, StatusLinesOfRecordingsAndVideos) {
    // 3665.9 s shows as 61:05: minutes run past 60 without an hours field and the fraction is cut
    // off. A megabyte is a million bytes here.
    DiskRecordingStatus recording{.seconds = 61 * 60 + 5.9, .frames_written = 42, .bytes_written = 1'500'000};
    EXPECT_EQ(recording_status_text(recording, std::nullopt), "61:05 · 42 frames 1.5 MB");

    recording.frames_skipped = 3;
    recording.oldest_removed = true;
    // With both present the time is the recording's; the video's 2 s do not appear.
    EXPECT_EQ(recording_status_text(recording, VideoStatus{.seconds = 2.0, .frames_sent = 60}),
              "61:05 · 42 frames 1.5 MB · 3 skipped · disk almost full: oldest frames removed · video 60 frames");

    EXPECT_EQ(recording_status_text(std::nullopt, VideoStatus{.seconds = 12.4, .frames_sent = 360}),
              "00:12 · video 360 frames");
    // A clock that went back shows no time.
    EXPECT_EQ(recording_status_text(std::nullopt, VideoStatus{.seconds = -3.0, .frames_sent = 0}),
              "00:00 · video 0 frames");
    EXPECT_EQ(recording_status_text(std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace kestrum
