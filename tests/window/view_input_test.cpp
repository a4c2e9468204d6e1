// Key and pointer input on the program's own window, sent through the X server as a user's:
// the keypad's top view and an orbit drag, the move tool typed into from the keyboard with its
// hint line, and clicks on the colour legend of a published run.
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>
#include <X11/keysym.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/app_state.hpp"
#include "app/shell/window_setup.hpp"
#include "app/sim/solver_handle.hpp"
#include "app/view/move_tool.hpp"
#include "app/view/overlay.hpp"
#include "app/view/viewport.hpp"
#include "platform/window.hpp"
#include "support/scoped_env.hpp"
#include "support/stl_bytes.hpp"
#include "support/view_levels.hpp"
#include "support/xtest/window_frames.hpp"
#include "support/xtest/xtest_input.hpp"

namespace kestrum::test {
namespace {

namespace fs = std::filesystem;

// One step of a script: it runs once its frame has come and the ones before it have run; a
// step that answers false runs again after the next frame (it waits for something).
using Step = std::function<bool(AppState&)>;

// A pause of a few frames, for input to travel through the X server and the event loop.
constexpr int kSettleFrames = 4;

class Script {
public:
    explicit Script(std::vector<Step> steps) : steps_(std::move(steps)) {}

    bool after_frame(AppState& state, int frames) {
        if (frames < 3 || frames < next_frame_) return false;
        if (steps_[done_](state)) {
            ++done_;
            next_frame_ = frames + kSettleFrames;
        }
        return done_ == steps_.size();
    }

private:
    std::vector<Step> steps_;
    std::size_t done_ = 0;
    int next_frame_ = 0;
};

class ViewInputTest : public ::testing::Test {
protected:
    // Vulkan named: no driver test in a child process.
    const ScopedEnv vulkan_{"KESTRUM_BACKENDS", "vulkan"};

    void SetUp() override {
        ASSERT_TRUE(platform::initialise_window_system().has_value());
        auto input = XtestInput::open();
        ASSERT_TRUE(input.has_value()) << input.error();
        input_.emplace(std::move(*input));
        state_.gui = create_gui_context();
    }
    void TearDown() override {
        drop_app_state(state_);
        if (!model_.empty()) fs::remove(model_);
    }

    // A 2 × 1 × 0.5 m box model for the window to import.
    void with_model() {
        model_ = fs::temp_directory_path() / ("kestrum-view-input-" + std::to_string(::getpid()) + ".stl");
        const auto bytes = binary_stl(box_triangles({0, 0, 0}, {2000, 1000, 500}));
        std::ofstream(model_, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        state_.stl_path = model_.string();
    }

    // Runs the steps, and a few frames after the last one so that its input arrives.
    void run(std::vector<Step> steps) {
        steps.push_back([](AppState&) { return true; });
        Script script(std::move(steps));
        testing::internal::CaptureStdout();
        const FramesEnd end = run_window_frames(state_, [&](int frames) { return script.after_frame(state_, frames); });
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(end, FramesEnd::Done);
    }

    GLFWwindow* window() const { return state_.window->native(); }

    Step move_pointer(double x, double y) {
        return [this, x, y](AppState&) {
            input_->move_to(window(), x, y);
            input_->flush();
            return true;
        };
    }
    Step button(unsigned which, bool down) {
        return [this, which, down](AppState&) {
            down ? input_->press(which) : input_->release(which);
            input_->flush();
            return true;
        };
    }
    Step keys(std::vector<unsigned long> symbols) {
        return [this, symbols](AppState&) {
            for (const unsigned long symbol : symbols) input_->tap_key(symbol);
            input_->flush();
            return true;
        };
    }
    // The middle of the window, clear of the menu bar and the legend.
    std::array<double, 2> middle() const {
        int width = 0, height = 0;
        glfwGetWindowSize(window(), &width, &height);
        return {width * 0.5, height * 0.6};
    }

    std::optional<XtestInput> input_;
    AppState state_ = default_app_state();
    fs::path model_;
};

TEST_F(ViewInputTest, KeypadSevenGivesTheOrthographicTopViewUntilTheFirstOrbit) {
    std::optional<Camera> top;
    bool orthographic_at_top = false;
    float yaw_before_drag = 0.0f;
    run({
        [&](AppState& s) {
            const auto m = middle();
            input_->move_to(window(), m[0], m[1]);
            input_->flush();
            return s.model_view.has_value();
        },
        keys({XK_KP_7}),
        [&](AppState& s) {
            top = s.camera;
            orthographic_at_top = s.settings.orthographic;
            yaw_before_drag = s.camera.yaw;
            return true;
        },
        button(1, true),
        [&](AppState&) {
            const auto m = middle();
            input_->move_to(window(), m[0] + 50.0, m[1]);
            input_->flush();
            return true;
        },
        button(1, false),
    });
    ASSERT_TRUE(top.has_value());
    EXPECT_NEAR(top->yaw, -std::numbers::pi / 2.0, 1e-6);
    EXPECT_NEAR(top->pitch, 1.553, 1e-6);
    EXPECT_TRUE(orthographic_at_top);
    // 50 pixels to the right turn the yaw by 0.4 and end the preset's orthographic view.
    EXPECT_NEAR(state_.camera.yaw, yaw_before_drag + 0.4f, 1e-4);
    EXPECT_FLOAT_EQ(state_.camera.pitch, 1.553f);
    EXPECT_FALSE(state_.settings.orthographic);
    EXPECT_FALSE(state_.drag_orbit);
}

TEST_F(ViewInputTest, TheMoveToolTakesATypedDistanceAndEscapeRestoresTheStart) {
    with_model();
    double start = 0.0;
    std::optional<double> one_d;  // metres in one reference length
    std::string hint;
    bool hint_shown = false;
    double confirmed = 0.0;
    bool restarted = false;
    run({
        [&](AppState& s) {
            s.settings.view_mode.set("slice");
            const auto m = middle();
            input_->move_to(window(), m[0], m[1]);
            input_->flush();
            // The model's planned tunnel is there for the tool.
            return s.domain_cache.has_value() && s.cursor_position.has_value();
        },
        [&](AppState& s) {
            start = s.settings.position;
            one_d = s.domain_cache->cells_per_d * s.domain_cache->scale;
            return true;
        },
        keys({XK_g, XK_5, XK_0}),
        [&](AppState& s) {
            if (!s.move_tool) return true;
            hint = move_tool_hint(*s.move_tool);
            ImGui::SetCurrentContext(s.gui.get());
            const ImGuiWindow* label = ImGui::FindWindowByName("tool hint");
            hint_shown = label && label->Active;
            return true;
        },
        keys({XK_Return}),
        [&](AppState& s) {
            confirmed = s.settings.position;
            return true;
        },
        keys({XK_g, XK_9}),
        [&](AppState& s) {
            restarted = s.move_tool.has_value();
            return true;
        },
        keys({XK_Escape}),
    });
    EXPECT_TRUE(restarted);
    EXPECT_EQ(hint, "Move · free · 50 mm · X/Y/Z = lock axis · type a number · click or Enter = confirm · Esc or "
                    "right-click = cancel");
    EXPECT_TRUE(hint_shown);
    ASSERT_TRUE(one_d.has_value());
    EXPECT_NEAR(confirmed, start + 0.05 / *one_d, 1e-9);
    EXPECT_FALSE(state_.move_tool.has_value());
    EXPECT_EQ(state_.settings.position, confirmed);
}

// A published run of uniform flow on the window's own device.
void publish_uniform_run(AppState& state) {
    const WindowGraphics& g = *state.graphics;
    ModelViews views;
    views.levels.push_back(make_level(g.view_device, g.view_queue, uniform_level(0.05f, 0.0f, {32, 16, 16})));
    views.center = {8.0, 0.0, 8.0};
    views.cells_per_reference_length = 10.0;
    views.cell_size = 0.1;
    views.lattice_inflow_velocity = 0.05;
    views.coarse_dims = {32, 16, 16};
    state.solver = std::make_shared<SolverHandle>();
    state.solver->views = ViewsCopy{views, 1};
}

TEST_F(ViewInputTest, AClickOnTheLegendsColourBarStepsThePaletteItShows) {
    struct Case {
        const char* mode;
        const char* colour;  // the slice's colouring: "0" speed, "1" pressure
    };
    std::vector<std::pair<std::string, std::string>> palettes;  // (pressure_scale, color_map) after the click
    const auto click_bar = [&](AppState& s) {
        int width = 0, height = 0;
        glfwGetWindowSize(window(), &width, &height);
        const ScreenRect rect{ImVec2(0, 0), ImVec2(float(width), float(height))};
        const ScreenRect bar = legend_layout(rect, legend_offset(s.show_panels)).bar;
        input_->click(window(), 0.5 * (bar.min.x + bar.max.x), 0.5 * (bar.min.y + bar.max.y));
        input_->flush();
        return true;
    };
    const auto note = [&](AppState& s) {
        palettes.emplace_back(s.settings.pressure_scale.value(), s.settings.color_map.value());
        return true;
    };
    run({
        [&](AppState& s) {
            if (!s.graphics) return false;
            publish_uniform_run(s);
            s.settings.view_mode.set("pressure");
            s.settings.pressure_scale.set("2");
            s.settings.color_map.set("6");
            return true;
        },
        click_bar,
        note,
        [&](AppState& s) {
            s.settings.view_mode.set("slice");
            s.settings.color.set("0");
            return true;
        },
        click_bar,
        note,
    });
    ASSERT_EQ(palettes.size(), 2u);
    EXPECT_EQ(palettes[0], (std::pair<std::string, std::string>{"0", "6"})) << "the pressure view steps its scale";
    EXPECT_EQ(palettes[1], (std::pair<std::string, std::string>{"0", "0"})) << "the speed colours step the map";
}

// The window pixel where a view-space point shows in the current frame's view.
std::array<double, 2> pixel_of(const AppState& state, const Vec3f& p) {
    const auto& config = state.graphics->surface_config;
    const Mat4 m = view_projection_matrix(state.camera, window_aspect(config.width, config.height),
                                          state.settings.orthographic);
    std::array<float, 4> c{};
    for (int r = 0; r < 4; ++r) c[r] = m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r];
    return {(c[0] / c[3] + 1.0) * 0.5 * config.width, (1.0 - c[1] / c[3]) * 0.5 * config.height};
}

TEST_F(ViewInputTest, DoubleClicksTurnTheSlicePlaneAndSwitchTheSectionView) {
    with_model();
    // The pointer goes to the point first: the GUI decides whether a press is its own from
    // where the pointer was in the frame before.
    const auto point_at = [&](Vec3f point) {
        return [this, point](AppState& s) {
            const auto at = pixel_of(s, point);
            input_->move_to(window(), at[0], at[1]);
            input_->flush();
            return true;
        };
    };
    const auto double_click_at = [&](Vec3f point) {
        return [this, point](AppState& s) {
            // Apart from the clicks before, so that no earlier press pairs with these.
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            const auto at = pixel_of(s, point);
            input_->click(window(), at[0], at[1]);
            input_->click(window(), at[0], at[1]);
            input_->flush();
            return true;
        };
    };
    struct After {
        std::string plane;
        bool section = false;
        double position = 0.0;
    };
    std::vector<After> after;  // after each double-click
    const auto note = [&](AppState& s) {
        after.push_back({std::string(s.settings.plane.value()), s.section, s.settings.position});
        return true;
    };
    // The box model lies 2 m along the flow, 1 m across and 0.5 m high around the view's
    // origin; the tunnel of the published run spans x −0.8 … 2.4, y 0 … 1.6, z −0.8 … 0.8 in
    // cells of 0.1 m, 10 to the reference length, with the view's origin at cell (8, 0, 8).
    // The vertical plane at 1.2 reference lengths lies at z 0.4: a point on it beside the
    // model turns it to the horizontal plane at the bottom of its range (0.05, y 0.05), below
    // the model's top, which the ray to the model's middle meets first. A point on that plane
    // beyond the model's back turns it to the cross plane through the origin (0.8, x 0); one on
    // that above the model turns it back to the vertical plane at its remembered 1.2.
    const Vec3f on_vertical_plane{2.0f, 1.2f, 0.4f};
    const Vec3f model_centre{0.0f, 0.0f, 0.0f};
    const Vec3f on_horizontal_plane{2.0f, 0.05f, 0.0f};
    const Vec3f on_cross_plane{0.0f, 1.2f, 0.6f};
    run({
        [&](AppState& s) {
            const bool model_shown = s.model_view && s.model_view->model_vertex_count > 0;
            if (!model_shown || !s.graphics) return false;
            s.settings.view_mode.set("slice");
            s.settings.plane.set("0");
            s.settings.position = 1.2;
            s.section = false;
            return true;
        },
        point_at(on_vertical_plane),
        double_click_at(on_vertical_plane),
        note,  // no run yet: nothing
        [&](AppState& s) {
            publish_uniform_run(s);
            return true;
        },
        double_click_at(on_vertical_plane),
        note,
        point_at(model_centre),
        double_click_at(model_centre),
        note,
        double_click_at(model_centre),
        note,
        point_at(on_horizontal_plane),
        double_click_at(on_horizontal_plane),
        note,
        point_at(on_cross_plane),
        double_click_at(on_cross_plane),
        note,
    });
    const std::vector<After> expected = {
        {"0", false, 1.2}, {"1", false, 0.05}, {"1", true, 0.05},
        {"1", false, 0.05}, {"2", false, 0.8},  {"0", false, 1.2},
    };
    ASSERT_EQ(after.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(after[i].plane, expected[i].plane) << "double-click " << i;
        EXPECT_EQ(after[i].section, expected[i].section) << "double-click " << i;
        EXPECT_NEAR(after[i].position, expected[i].position, 1e-9) << "double-click " << i;
    }
}

}  // namespace
}  // namespace kestrum::test
