// Frame pacing from the performance priority, and the window surface's configuration,
// frame limit and reconfiguration retries.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/window_events.hpp"
#include "app/shell/window_surface.hpp"
#include "core/pacing_values.hpp"
#include "lbm/throughput.hpp"

namespace kestrum {
namespace {

TEST(FramePacing, PriorityGivesRateFieldIntervalShareAndSubmissionBudget) {
    struct Case {
        double p;
        bool video;
        int fps;
        std::uint64_t field_us;
        double share;
        std::uint64_t chunk_us;
    };
    // The rate falls in a straight line from 60 to 15: at 0.5 it is 60 - 45 * 0.5 = 37.5, rounded
    // to 38. The field interval is one second divided by that rate and cut to whole microseconds:
    // 1000000 / 38 gives 26315. The submission budget follows 4000 * 4^(p - 2/3), which is 1587 at
    // 0 and 6349 at 1. Video lifts the 15 at full priority to 30 but leaves share and budget as
    // they are.
    const Case cases[] = {
        {0.0, false, 60, 16666, 0.1, 1587},
        {0.5, false, 38, 26315, 0.1 * 0.50297337, 3174},
        {2.0 / 3.0, false, 30, 33333, 0.04, 4000},
        {1.0, false, 15, 66666, 0.01, 6349},
        {1.0, true, 30, 33333, 0.01, 6349},
        {0.0, true, 60, 16666, 0.1, 1587},
        // Out of range priorities are clamped.
        {-3.0, false, 60, 16666, 0.1, 1587},
        {7.0, false, 15, 66666, 0.01, 6349},
    };
    for (const Case& c : cases) {
        const FramePacing pacing = compute_frame_pacing(c.p, c.video, true, false, false);
        EXPECT_EQ(pacing.frames_per_second, c.fps) << c.p;
        EXPECT_EQ(pacing.field_interval_us, c.field_us) << c.p;
        // The share is a computed fraction and is compared with a tolerance; the other values are
        // whole numbers and must match exactly.
        EXPECT_NEAR(pacing.solver_share, c.share, 1e-6) << c.p;
        // The budget is optional, so it is checked before the next line reads through it.
        ASSERT_TRUE(pacing.chunk_budget_us.has_value()) << c.p;
        EXPECT_EQ(*pacing.chunk_budget_us, c.chunk_us) << c.p;
    }
}

TEST(FramePacing, SubmissionBudgetOnlyOnOneSharedDeviceWithoutAnOverride) {
    EXPECT_FALSE(compute_frame_pacing(0.0, false, false, false, false).chunk_budget_us);  // two devices
    EXPECT_FALSE(compute_frame_pacing(0.0, false, true, true, false).chunk_budget_us);    // KESTRUM_CHUNK_MS
    // An interval of 0 replaces the one worked out from the rate, and the next line shows that
    // this holds with video and full priority too.
    EXPECT_EQ(compute_frame_pacing(0.0, false, true, false, true).field_interval_us, 0u);  // KESTRUM_FIELD_EVERY=0
    EXPECT_EQ(compute_frame_pacing(1.0, true, true, false, true).field_interval_us, 0u);
}

TEST(FramePacing, PublishingStoresTheSolverSideValues) {
    // The published values belong to the whole process, so the budget is kept here and put back at
    // the end for the tests that follow.
    const std::uint64_t before = submission_time_budget_us.load();
    publish_frame_pacing(compute_frame_pacing(1.0, false, true, false, false));
    EXPECT_EQ(field_interval_us.load(), 66666u);
    EXPECT_DOUBLE_EQ(solver_share.load(), compute_frame_pacing(1.0, false, true, false, false).solver_share);
    EXPECT_EQ(submission_time_budget_us.load(), 6349u);
    // Without a budget of its own the solver's value stays.
    submission_time_budget_us.store(1234);
    // Two devices give no budget, so publishing must skip that store and leave 1234 alone, while
    // the interval is still written.
    publish_frame_pacing(compute_frame_pacing(0.0, false, false, false, false));
    EXPECT_EQ(submission_time_budget_us.load(), 1234u);
    EXPECT_EQ(field_interval_us.load(), 16666u);
    submission_time_budget_us.store(before);
    field_interval_us.store(0);
    solver_share.store(0.05);
}

TEST(FramePacing, HiddenWindowRate) {
    struct Case {
        const char* value;
        double rate;
    };
    // Anything that does not give a positive number falls back to 60: unset, empty, text, zero and
    // negative. Fractions such as 2.5 are kept.
    const Case cases[] = {{nullptr, 60.0}, {"5", 5.0}, {"abc", 60.0}, {"0", 60.0}, {"-2", 60.0}, {"2.5", 2.5}, {"", 60.0}};
    for (const Case& c : cases) EXPECT_EQ(hidden_frame_rate(c.value), c.rate) << (c.value ? c.value : "(unset)");
}

TEST(WindowSurface, RefreshRateForTheFrameLimit) {
    struct Case {
        std::optional<int> reported;
        int used;
    };
    // Reported rates are held between 30 and 360, so 24 becomes 30 and 480 becomes 360. With no
    // report at all 60 is used.
    const Case cases[] = {{24, 30}, {0, 30}, {1, 30}, {480, 360}, {std::nullopt, 60}, {144, 144}, {50, 50}};
    for (const Case& c : cases) EXPECT_EQ(frame_limit_refresh_rate(c.reported), c.used) << c.reported.value_or(-1);
}

// A surface with the given formats and modes. Opaque stands first in the alpha modes and both
// usages are offered, which the checks below rely on.
gpu::SurfaceCapabilities capabilities(std::vector<gpu::TextureFormat> formats, std::vector<gpu::PresentMode> modes) {
    gpu::SurfaceCapabilities caps;
    caps.formats = std::move(formats);
    caps.present_modes = std::move(modes);
    caps.alpha_modes = {gpu::CompositeAlphaMode::Opaque, gpu::CompositeAlphaMode::PreMultiplied};
    caps.usages = gpu::TextureUsage::RENDER_ATTACHMENT | gpu::TextureUsage::COPY_SRC;
    return caps;
}

TEST(WindowSurface, ChoosesFormatPresentModeAndFrameLimit) {
    using gpu::PresentMode;
    using gpu::TextureFormat;
    struct Case {
        const char* name;
        std::vector<TextureFormat> formats;
        std::vector<PresentMode> modes;
        const char* forced;
        TextureFormat format;
        PresentMode mode;
        bool limit;
    };
    // The plain format comes first, so picking the sRGB one proves that it is searched for and not
    // just taken from the front.
    const std::vector<TextureFormat> bgra = {TextureFormat::Bgra8Unorm, TextureFormat::Bgra8UnormSrgb};
    // Unforced, Mailbox wins over Immediate wherever it stands in the list, and Fifo alone leads
    // to AutoVsync. A forced name must be in lower case; "FIFO" and "Fifo" are ignored and the
    // usual choice applies. A forced mode is taken even if the surface does not offer it. The last
    // column is true for Mailbox and Immediate, which do not wait for the display and so need a
    // frame limit.
    const Case cases[] = {
        {"sRGB second", bgra, {PresentMode::Fifo}, nullptr, TextureFormat::Bgra8UnormSrgb, PresentMode::AutoVsync, false},
        {"no sRGB", {TextureFormat::Rgba8Unorm, TextureFormat::Bgra8Unorm}, {PresentMode::Fifo}, nullptr,
         TextureFormat::Rgba8Unorm, PresentMode::AutoVsync, false},
        {"Fifo and Immediate", bgra, {PresentMode::Fifo, PresentMode::Immediate}, nullptr, TextureFormat::Bgra8UnormSrgb,
         PresentMode::Immediate, true},
        {"Mailbox first", bgra, {PresentMode::Immediate, PresentMode::Mailbox, PresentMode::Fifo}, nullptr,
         TextureFormat::Bgra8UnormSrgb, PresentMode::Mailbox, true},
        {"forced fifo", bgra, {PresentMode::Mailbox, PresentMode::Fifo}, "fifo", TextureFormat::Bgra8UnormSrgb,
         PresentMode::Fifo, false},
        {"forced immediate, not offered", bgra, {PresentMode::Fifo}, "immediate", TextureFormat::Bgra8UnormSrgb,
         PresentMode::Immediate, true},
        {"FIFO not recognised", bgra, {PresentMode::Mailbox, PresentMode::Fifo}, "FIFO", TextureFormat::Bgra8UnormSrgb,
         PresentMode::Mailbox, true},
        {"Fifo not recognised", bgra, {PresentMode::Mailbox, PresentMode::Fifo}, "Fifo", TextureFormat::Bgra8UnormSrgb,
         PresentMode::Mailbox, true},
    };
    for (const Case& c : cases) {
        const auto config = choose_surface_configuration(capabilities(c.formats, c.modes), {800, 600}, c.forced);
        ASSERT_TRUE(config.has_value()) << c.name;
        EXPECT_EQ(config->format, c.format) << c.name;
        EXPECT_EQ(config->present_mode, c.mode) << c.name;
        EXPECT_EQ(present_mode_limits_frames(config->present_mode), c.limit) << c.name;
        EXPECT_EQ(config->alpha_mode, gpu::CompositeAlphaMode::Opaque) << c.name;
        EXPECT_EQ(config->desired_maximum_frame_latency, 2u) << c.name;
        EXPECT_EQ(config->usage, gpu::TextureUsage::RENDER_ATTACHMENT | gpu::TextureUsage::COPY_SRC) << c.name;
        EXPECT_TRUE(config->view_formats.empty()) << c.name;
    }
}

TEST(WindowSurface, SizeUsageAndSurfacesThatCannotPresent) {
    auto caps = capabilities({gpu::TextureFormat::Bgra8Unorm}, {gpu::PresentMode::Fifo});
    // Without COPY_SRC on offer the configuration must not ask for it.
    caps.usages = gpu::TextureUsage::RENDER_ATTACHMENT;
    const auto config = choose_surface_configuration(caps, {0, 0}, nullptr);
    ASSERT_TRUE(config.has_value());
    // A window of size zero is configured as 1 x 1, since a surface cannot have an empty side.
    EXPECT_EQ(config->width, 1u);
    EXPECT_EQ(config->height, 1u);
    EXPECT_EQ(config->usage, gpu::TextureUsage::RENDER_ATTACHMENT);
    // With no format or no present mode there is nothing to choose from, and the result is empty.
    EXPECT_FALSE(choose_surface_configuration(capabilities({}, {gpu::PresentMode::Fifo}), {8, 8}, nullptr));
    EXPECT_FALSE(choose_surface_configuration(capabilities({gpu::TextureFormat::Bgra8Unorm}, {}), {8, 8}, nullptr));
}

TEST(WindowSurface, PresentReport) {
    using gpu::PresentMode;
    // The limit is the smaller of the display rate and the slider's maximum: 144 and 60 give 60,
    // while 50 and 60 further down give 50. With vsync modes neither number appears.
    EXPECT_EQ(present_report(PresentMode::Mailbox, 144, 0.0),
              "Mailbox, frame limit 60 frames/s (display 144 Hz, Priority slider max 60)");
    EXPECT_EQ(present_report(PresentMode::Mailbox, 144, 1.0),
              "Mailbox, frame limit 15 frames/s (display 144 Hz, Priority slider max 15)");
    EXPECT_EQ(present_report(PresentMode::Immediate, 50, 0.0),
              "Immediate, frame limit 50 frames/s (display 50 Hz, Priority slider max 60)");
    EXPECT_EQ(present_report(PresentMode::AutoVsync, 60, 0.0), "AutoVsync, frame limit vsync");
    EXPECT_EQ(present_report(PresentMode::Fifo, 144, 1.0), "Fifo, frame limit vsync");
}

TEST(WindowSurface, ConfigurationRetries) {
    // The counts lie on both sides of the limit of 20 attempts: 19 failures still succeed on the
    // last attempt, 20 do not.
    for (const int failures : {0, 19, 20, 25}) {
        int attempts = 0;
        std::vector<std::chrono::milliseconds> sleeps;
        testing::internal::CaptureStderr();
        // Both steps are passed in as functions, so the test can count attempts and note the
        // pauses without really waiting.
        const bool ok = retry_configuration(
            [&]() -> std::optional<std::string> {
                return ++attempts <= failures ? std::optional<std::string>("surface busy") : std::nullopt;
            },
            [&](std::chrono::milliseconds ms) { sleeps.push_back(ms); });
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, failures < 20) << failures;
        EXPECT_EQ(attempts, std::min(failures + 1, 20)) << failures;
        // Pauses lie only between attempts, so giving up after 20 attempts means 19 pauses and
        // none after the last.
        EXPECT_EQ(sleeps.size(), static_cast<std::size_t>(std::min(failures, 19))) << failures;
        for (const auto ms : sleeps) EXPECT_EQ(ms.count(), 5);
        // Nothing is printed for failures that a later attempt makes good; giving up prints one
        // line with the reason.
        EXPECT_EQ(err, ok ? "" : "kestrum: configuring the window surface failed (retrying next frame): surface busy\n")
            << failures;
    }
}

}  // namespace
}  // namespace kestrum
