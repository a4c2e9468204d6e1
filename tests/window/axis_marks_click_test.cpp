// A click on an axis mark, sent to the program's own window through the X server as a user's
// click, turns the camera to look along that axis.
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/app_state.hpp"
#include "app/view/overlay.hpp"
#include "app/view/viewport.hpp"
#include "platform/window.hpp"
#include "support/scoped_env.hpp"
#include "support/stl_bytes.hpp"
#include "support/xtest/window_frames.hpp"
#include "support/xtest/xtest_input.hpp"

namespace kestrum::test {
namespace {

namespace fs = std::filesystem;

// The camera's pitch stops this short of straight up or down.
constexpr float kTopPitch = 1.553f;
// The camera the marks are shown for before each click: oblique, so that every mark the
// cases click lies clear of the others.
constexpr CameraAngles kStart{0.6f, 0.35f};

struct MarkCase {
    char label;
    int sign;
    CameraAngles expected;
};

// Clicks one mark after another, each with the camera at kStart; the camera each click left,
// none for a click that changed nothing within ten frames.
class MarkClicker {
public:
    MarkClicker(AppState& state, XtestInput& input, std::vector<MarkCase> cases)
        : state_(state), input_(input), cases_(std::move(cases)) {}

    // After each frame: true once every mark has been clicked.
    bool after_frame(int frames) {
        if (frames < 3) return false;
        if (!click_frame_) {
            if (!start_set_frame_) {
                state_.camera.yaw = kStart.yaw;
                state_.camera.pitch = kStart.pitch;
                start_set_frame_ = frames;
            } else if (frames >= *start_set_frame_ + 2) {
                click_mark(cases_[results.size()]);
                click_frame_ = frames;
            }
            return false;
        }
        const CameraAngles now{state_.camera.yaw, state_.camera.pitch};
        if (now == kStart && frames <= *click_frame_ + 10) return false;
        results.push_back(now != kStart ? std::optional(now) : std::nullopt);
        click_frame_.reset();
        start_set_frame_.reset();
        return results.size() == cases_.size();
    }

    std::vector<std::optional<CameraAngles>> results;
    std::vector<std::string> problems;

private:
    void click_mark(const MarkCase& mark) {
        GLFWwindow* window = state_.window->native();
        int width = 0, height = 0;
        glfwGetWindowSize(window, &width, &height);
        const ScreenRect rect{ImVec2(0, 0), ImVec2(static_cast<float>(width), static_cast<float>(height))};
        const ImVec2 centre = axis_marks_centre(rect, legend_offset(state_.show_panels));
        const auto tips = axis_mark_tips(centre, kStart.yaw, kStart.pitch);
        for (std::size_t i = 0; i < tips.size(); ++i) {
            if (tips[i].label != mark.label || tips[i].sign != mark.sign) continue;
            // Each mark answers within 9 points of its tip, and an earlier one wins where two
            // overlap: the clicked mark must lie clear of the ones before it.
            for (std::size_t j = 0; j < i; ++j) {
                if (std::fabs(tips[j].tip.x - tips[i].tip.x) < 18.0f && std::fabs(tips[j].tip.y - tips[i].tip.y) < 18.0f)
                    problems.push_back(std::string("the mark ") + mark.label + " overlaps an earlier one");
            }
            input_.click(window, tips[i].tip.x, tips[i].tip.y);
            input_.flush();
            return;
        }
        problems.push_back(std::string("no mark ") + mark.label);
    }

    AppState& state_;
    XtestInput& input_;
    std::vector<MarkCase> cases_;
    std::optional<int> start_set_frame_;
    std::optional<int> click_frame_;
};

TEST(AxisMarksClick, AClickOnAMarkTurnsTheCameraToLookAlongItsAxis) {
    ASSERT_TRUE(platform::initialise_window_system().has_value());
    auto input = XtestInput::open();
    ASSERT_TRUE(input.has_value()) << input.error();
    // Vulkan named: no driver test in a child process.
    const ScopedEnv vulkan("KESTRUM_BACKENDS", "vulkan");
    const fs::path file = fs::temp_directory_path() / ("kestrum-axis-marks-" + std::to_string(::getpid()) + ".stl");
    {
        const auto bytes = binary_stl(box_triangles({0, 0, 0}, {2000, 1000, 500}));
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }
    AppState state = default_app_state();
    state.gui = create_gui_context();
    state.stl_path = file.string();

    // The marks name the model's axes: X along the flow (view +x), Y across (view −z), Z up
    // (view +y). Looking along −d from the side of view direction d: the yaw is
    // atan2(d.z, d.x), the pitch asin(d.y) held short of the pole, where the yaw stays.
    const std::vector<MarkCase> cases = {
        {'X', 1, {0.0f, 0.0f}},
        {'Y', 1, {-std::numbers::pi_v<float> / 2.0f, 0.0f}},
        {'Z', 1, {kStart.yaw, kTopPitch}},
    };
    MarkClicker clicker(state, *input, cases);
    testing::internal::CaptureStdout();
    const FramesEnd end = run_window_frames(state, [&](int frames) { return clicker.after_frame(frames); });
    testing::internal::GetCapturedStdout();
    fs::remove(file);

    EXPECT_EQ(end, FramesEnd::Done);
    for (const std::string& problem : clicker.problems) ADD_FAILURE() << problem;
    const auto& results = clicker.results;
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(std::string("mark ") + cases[i].label);
        ASSERT_TRUE(results[i].has_value()) << "the click left the camera as it was";
        EXPECT_NEAR(results[i]->yaw, cases[i].expected.yaw, 1e-5);
        EXPECT_NEAR(results[i]->pitch, cases[i].expected.pitch, 1e-5);
    }
    drop_app_state(state);
}

}  // namespace
}  // namespace kestrum::test
