// The "Aerodynamic forces" panel in the program's window, on the Vulkan device, driven by a
// user's pointer, wheel and keys sent through the X server: its chart is drawn in its fill and
// border colours, a drag pans and a drag back follows again, the wheel zooms, and End with
// the chart's focus returns to the newest sample.
#include <gtest/gtest.h>
#include <imgui.h>

#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/panels/chart.hpp"
#include "app/panels/panels.hpp"
#include "app/shell/app_state.hpp"
#include "app/shell/gui_window.hpp"
#include "app/shell/window_setup.hpp"
#include "app/view/gui_target.hpp"
#include "gpu/render_test_helpers.hpp"
#include "platform/window.hpp"
#include "support/scoped_env.hpp"
#include "support/xtest/window_frames.hpp"
#include "support/xtest/xtest_input.hpp"

// Last: Xlib's macros (None, Bool, Status …) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace kestrum::test {
namespace {

struct Rgb {
    int r, g, b;
};

bool near(const std::array<int, 4>& p, Rgb c, int tolerance) {
    return std::abs(p[0] - c.r) <= tolerance && std::abs(p[1] - c.g) <= tolerance && std::abs(p[2] - c.b) <= tolerance;
}

constexpr Rgb kFill{15, 26, 46};
constexpr Rgb kBorder{42, 58, 85};

// The panel alone in a window at the top left of the program's window. When `pixels` is
// set, the frame is also drawn into a target and read back (RGBA, whatever the surface's
// byte order).
struct PanelFrames {
    std::optional<std::vector<std::uint8_t>> pixels;
    bool want_pixels = false;
    std::uint32_t width = 0, height = 0;

    void draw(AppState& state) {
        WindowGraphics& g = *state.graphics;
        ImGui::SetCurrentContext(state.gui.get());
        g.gui_window->new_frame();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(20, 20));
        ImGui::SetNextWindowSize(ImVec2(340, 420));
        ImGui::Begin("forces panel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        forces_chart_panel(state);
        ImGui::End();
        ImGui::Render();
        if (want_pixels) read_pixels(g);
        want_pixels = false;
        state.window->request_redraw();
    }

    void read_pixels(WindowGraphics& g) {
        const ImDrawData& data = *ImGui::GetDrawData();
        width = static_cast<std::uint32_t>(data.DisplaySize.x);
        height = static_cast<std::uint32_t>(data.DisplaySize.y);
        const gpu::TextureFormat format = g.surface_config.format;
        const gpu::Texture target =
            draw_gui_into_target(g.view_device, g.view_queue, *g.gui_renderer, data, format, width, height, {0, 0, 0, 1});
        std::vector<std::uint8_t> bytes = read_texture(g.view_device, target);
        if (format == gpu::TextureFormat::Bgra8Unorm || format == gpu::TextureFormat::Bgra8UnormSrgb)
            for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) std::swap(bytes[i], bytes[i + 2]);
        pixels = std::move(bytes);
    }
};

// A key held down over frames, on a display connection of its own: the toolkit sees only
// whether a key is down when its frame begins, so a press and release within one frame would
// go unseen.
class HeldKey {
public:
    explicit HeldKey(unsigned long keysym) : display_(XOpenDisplay(nullptr)), keysym_(keysym) {}
    ~HeldKey() {
        if (display_) XCloseDisplay(display_);
    }
    HeldKey(const HeldKey&) = delete;
    HeldKey& operator=(const HeldKey&) = delete;
    bool valid() const { return display_ != nullptr; }
    void set(bool down) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, static_cast<KeySym>(keysym_)), down ? True : False,
                          CurrentTime);
        XSync(display_, False);
    }

private:
    Display* display_;
    unsigned long keysym_;
};

// One step of the script: an action, then frames to let the input arrive, then a check.
struct Step {
    std::function<void()> act;
    std::function<void()> check;
};

TEST(ForcesChartWindow, TheChartIsDrawnAndAnswersAUsersPointerWheelAndKeys) {
    ASSERT_TRUE(platform::initialise_window_system().has_value());
    auto input = XtestInput::open();
    ASSERT_TRUE(input.has_value()) << input.error();
    const ScopedEnv vulkan("KESTRUM_BACKENDS", "vulkan");
    const ScopedEnv no_splash("KESTRUM_NO_SPLASH", "");
    HeldKey end_key(XK_End);
    ASSERT_TRUE(end_key.valid());

    AppState state = default_app_state();
    state.gui = create_gui_context();
    setup_fonts(state.gui.get());
    for (int i = 0; i <= 80; ++i) state.force_history.push_back({0.5 * i, 0.3 + 0.01 * (i % 3), -0.1, 0, 0, 0});
    state.chart_span = 10.0;
    state.chart_average = false;

    PanelFrames panel;
    ImVec2 min{}, max{};  // the chart's border, found in the pixels
    std::size_t fill = 0, border = 0;
    std::vector<std::string> problems;
    const auto window = [&] { return state.window->native(); };
    const auto at = [&](float x, float y) { return ImVec2(min.x + x, min.y + y); };
    ImVec2 from{};
    double plot_width = 0.0;

    std::vector<Step> steps = {
        {[&] { panel.want_pixels = true; },
         [&] {
             if (!panel.pixels) return problems.push_back("no pixels read back");
             min = ImVec2(1e9f, 1e9f);
             for (std::uint32_t y = 0; y < panel.height; ++y) {
                 for (std::uint32_t x = 0; x < panel.width; ++x) {
                     const auto p = texel(*panel.pixels, panel.width, x, y);
                     if (near(p, kFill, 2)) ++fill;
                     if (!near(p, kBorder, 2)) continue;
                     ++border;
                     min = ImVec2(std::min(min.x, float(x)), std::min(min.y, float(y)));
                     max = ImVec2(std::max(max.x, float(x)), std::max(max.y, float(y)));
                 }
             }
             if (border == 0) problems.push_back("no pixel of the chart's border");
         }},
        // A drag of 40 points to the right shows earlier times.
        {[&] {
             from = at(150, 60);
             input->move_to(window(), from.x, from.y);
             input->press(1);
             input->flush();
         },
         [] {}},
        {[&] {
             input->move_to(window(), from.x + 40, from.y);
             input->flush();
         },
         [&] {
             plot_width = state.chart_plot_width;
             if (!state.chart_end) return problems.push_back("the drag did not pan");
             if (std::fabs(*state.chart_end - (40.0 - 40.0 / plot_width * 10.0)) > 0.05)
                 problems.push_back("the drag panned to " + std::to_string(*state.chart_end));
         }},
        // Back past where it began: the newest sample again, followed.
        {[&] {
             input->move_to(window(), from.x - 5, from.y);
             input->flush();
         },
         [&] {
             if (state.chart_end) problems.push_back("a drag back to the newest sample kept a fixed end");
         }},
        {[&] {
             input->release(1);
             input->flush();
         },
         [&] {
             if (state.chart_drag_state != 2) problems.push_back("the drag did not end");
         }},
        // One wheel line up over the chart narrows the window.
        {[&] {
             input->press(4);
             input->release(4);
             input->flush();
         },
         [&] {
             if (std::fabs(state.chart_span - 10.0 * std::exp(-0.15)) > 1e-9)
                 problems.push_back("the wheel left the span at " + std::to_string(state.chart_span));
         }},
        // End, with the focus the drag's press gave the chart, follows again.
        {[&] { state.chart_end = 20.0; }, [] {}},
        {[&] { end_key.set(true); }, [] {}},
        {[&] { end_key.set(false); },
         [&] {
             if (state.chart_end) problems.push_back("End with the chart's focus kept the fixed end");
         }},
    };

    std::size_t step = 0;
    int acted_at = 0;
    testing::internal::CaptureStdout();
    const FramesEnd end = run_window_frames(
        state, [&](AppState& s) { panel.draw(s); },
        [&](int frames) {
            if (frames < 4) return false;
            if (acted_at == 0) {
                steps[step].act();
                acted_at = frames;
                return false;
            }
            if (frames < acted_at + 4) return false;
            steps[step].check();
            acted_at = 0;
            // Without the chart's place in the pixels the pointer has nowhere to go.
            return ++step == steps.size() || (step == 1 && !problems.empty());
        });
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(end, FramesEnd::Done);
    for (const std::string& problem : problems) ADD_FAILURE() << problem;
    EXPECT_GE(fill, 10000u) << "chart fill pixels";
    EXPECT_GE(border, 400u) << "chart border pixels";
    // The border runs round the whole strip: full width of the window's content, 130 high.
    EXPECT_NEAR(max.y - min.y + 1.0f, 130.0f, 1.5f);
    drop_app_state(state);
}

}  // namespace
}  // namespace kestrum::test
