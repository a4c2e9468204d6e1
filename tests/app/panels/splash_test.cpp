// The start-up splash: its fade with and without a run, its width, the switch that hides it and
// the click that ends it, in GUI frames.
#include "app/panels/splash.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/shell/app_state.hpp"
#include "gui_frames.hpp"
#include "platform/environment.hpp"

namespace kestrum {
namespace {

using std::chrono::milliseconds;

TEST(Splash, FadesAfterItsTimeOrSoonAfterARunStarts) {
    struct Case {
        const char* name;
        double since_first;
        std::optional<double> since_run;
        float alpha;
    };
    const Case cases[] = {
        {"first frame", 0.0, std::nullopt, 1.0f},
        {"still full at 2.1 s", 2.1, std::nullopt, 1.0f},
        {"half way through the fade", 2.5, std::nullopt, 0.5f},
        {"gone at 2.8 s", 2.8, std::nullopt, 0.0f},
        // A run started 0.5 s after the first frame: full until 1.0 s, gone at 1.4 s.
        {"run: full at 0.9 s", 0.9, 0.4, 1.0f},
        {"run: fading at 1.2 s", 1.2, 0.7, 0.5f},
        {"run: gone at 1.4 s", 1.4, 0.9, 0.0f},
        // A run seen at the first frame still leaves the splash for 1 s.
        {"run from the start: full at 0.9 s", 0.9, 0.9, 1.0f},
        {"run from the start: gone at 1.4 s", 1.4, 1.4, 0.0f},
    };
    for (const Case& c : cases) EXPECT_NEAR(splash_alpha(c.since_first, c.since_run), c.alpha, 1e-6f) << c.name;
}

TEST(Splash, IsAFifthOfTheViewBetween140And280Points) {
    EXPECT_EQ(splash_width(1600.0f), 280.0f);
    EXPECT_EQ(splash_width(1000.0f), 200.0f);
    EXPECT_EQ(splash_width(400.0f), 140.0f);
}

class SplashFrames : public ::testing::Test {
protected:
    void SetUp() override {
        kept_ = platform::env_value("KESTRUM_NO_SPLASH");
        ASSERT_TRUE(platform::remove_env("KESTRUM_NO_SPLASH").has_value());
    }
    void TearDown() override {
        if (kept_) (void)platform::set_env("KESTRUM_NO_SPLASH", *kept_);
        drop_app_state(state_);
    }

    // Whether the splash's window was drawn in a frame at `at` after `start`.
    bool shown_at(milliseconds at, test::PointerInput pointer = {}) {
        gui_.frame([&] { paint_splash(state_, clock_, start_ + at); }, pointer);
        return test::GuiFrames::shown("##splash");
    }

    std::optional<std::string> kept_;
    test::GuiFrames gui_;
    AppState state_ = default_app_state();
    SplashClock clock_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

TEST_F(SplashFrames, ShowsUntilItFadesOutAndNeverReturns) {
    EXPECT_TRUE(shown_at(milliseconds(0)));
    EXPECT_TRUE(shown_at(milliseconds(2700)));
    EXPECT_FALSE(shown_at(milliseconds(2810)));
    EXPECT_TRUE(clock_.finished);
    EXPECT_FALSE(shown_at(milliseconds(100)));
}

TEST_F(SplashFrames, AClickEndsItForGood) {
    const ImVec2 middle{800, 475};
    EXPECT_TRUE(shown_at(milliseconds(0), {middle, false}));
    EXPECT_TRUE(shown_at(milliseconds(300), {middle, true}));
    EXPECT_FALSE(shown_at(milliseconds(400), {middle, false}));
    EXPECT_TRUE(clock_.finished);
    EXPECT_FALSE(shown_at(milliseconds(500)));
}

// The notice window sits where the splash does; the splash would hide its message.
TEST_F(SplashFrames, ANoticeEndsItForGood) {
    EXPECT_TRUE(shown_at(milliseconds(0)));
    state_.notice = Notice{"Could not open the project", "/no/such/folder"};
    EXPECT_FALSE(shown_at(milliseconds(100)));
    EXPECT_TRUE(clock_.finished);
    state_.notice.reset();
    EXPECT_FALSE(shown_at(milliseconds(200)));
}

TEST_F(SplashFrames, TheSwitchHidesItEvenWhenEmpty) {
    ASSERT_TRUE(platform::set_env("KESTRUM_NO_SPLASH", "").has_value());
    EXPECT_FALSE(shown_at(milliseconds(0)));
    EXPECT_FALSE(clock_.finished) << "the switch only hides it";
    ASSERT_TRUE(platform::remove_env("KESTRUM_NO_SPLASH").has_value());
    EXPECT_TRUE(shown_at(milliseconds(100)));
}

}  // namespace
}  // namespace kestrum
