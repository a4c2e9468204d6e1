// The run control bar in the program's own window: a run started from the state, paused by a
// click on "Pause" sent through the X server as a user's click, and the main button's fill in
// the program's screenshot.
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/panels/control_bar.hpp"
#include "app/shell/app_state.hpp"
#include "decoded_png.hpp"
#include "platform/window.hpp"
#include "support/program_run.hpp"
#include "support/scoped_env.hpp"
#include "support/stl_bytes.hpp"
#include "support/xtest/window_frames.hpp"
#include "support/xtest/xtest_input.hpp"
#include "shared/fixture_paths.hpp"
#include "support/program_paths.hpp"

namespace kestrum::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path write_box(const std::string& name) {
    const fs::path file = fs::temp_directory_path() / (name + std::to_string(::getpid()) + ".stl");
    const auto bytes = binary_stl(box_triangles({0, 0, 0}, {2000, 1000, 500}));
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return file;
}

// Where the main button is: the control bar's first item.
std::optional<ImVec2> main_button_centre() {
    const ImGuiWindow* bar = ImGui::FindWindowByName("##control bar");
    if (!bar || !bar->Active) return std::nullopt;
    const ImVec2 start = bar->DC.CursorStartPos;
    return ImVec2(start.x + 8.0f, start.y + ImGui::GetFrameHeight() / 2.0f);
}

struct PauseRecord {
    bool run_reported = false;
    std::optional<int> clicked_at;
    std::optional<int> paused_at;  // the first frame after which the run was no longer wanted
    std::string label_after;       // the main button's label in the frame after the pause
    bool reset_after = false;
};

TEST(RunControlClick, AClickOnPausePausesTheRunAndOffersReset) {
    ASSERT_TRUE(platform::initialise_window_system().has_value());
    auto input = XtestInput::open();
    ASSERT_TRUE(input.has_value()) << input.error();
    // Vulkan named: no driver test in a child process. No splash over the view.
    const ScopedEnv vulkan("KESTRUM_BACKENDS", "vulkan");
    const ScopedEnv no_splash("KESTRUM_NO_SPLASH", "");
    const fs::path file = write_box("kestrum-run-control-");
    AppState state = default_app_state();
    state.gui = create_gui_context();
    state.stl_path = file.string();

    PauseRecord record;
    bool started = false;
    const auto after_frame = [&](int frames) {
        if (!started) {
            if (frames < 2 || !state.scene_source) return false;
            // A coarse grid without refinement: the run's first batches come quickly.
            state.settings.cell_min = 180.0;
            state.settings.cell_levels.set("0");
            state.run_wanted = true;
            started = true;
            return false;
        }
        if (!record.clicked_at) {
            if (!state.run_info || state.run_info->steps == 0) return false;
            record.run_reported = true;
            const auto at = main_button_centre();
            if (!at) return false;
            GLFWwindow* window = state.window->native();
            input->move_to(window, at->x, at->y);
            input->press(1);
            input->flush();
            record.clicked_at = frames;
            return false;
        }
        if (frames == *record.clicked_at + 2) {
            input->release(1);
            input->flush();
            return false;
        }
        if (frames == *record.clicked_at + 4) {
            // Off the bar, so that later windows at this place are not hovered.
            input->move_to(state.window->native(), 400.0, 200.0);
            input->flush();
        }
        if (!record.paused_at) {
            if (!state.run_wanted) record.paused_at = frames;
            return frames > *record.clicked_at + 30;
        }
        record.label_after = std::string(
            main_button_label(state.run_wanted, state.run_info.has_value(), state.grid_report.has_value()));
        record.reset_after = reset_shown(record.label_after, state.run_wanted);
        return true;
    };
    testing::internal::CaptureStdout();
    const FramesEnd end = run_window_frames(state, after_frame, 600s);
    testing::internal::GetCapturedStdout();
    drop_app_state(state);
    fs::remove(file);

    EXPECT_EQ(end, FramesEnd::Done);
    EXPECT_TRUE(record.run_reported) << "the run never reported a step";
    ASSERT_TRUE(record.clicked_at.has_value());
    ASSERT_TRUE(record.paused_at.has_value()) << "the click left the run going";
    EXPECT_EQ(record.label_after, "Continue");
    EXPECT_TRUE(record.reset_after);
}

struct Rgb {
    int r, g, b;
};

TEST(RunControlClick, TheMainButtonIsFilledWithTheAccentBlue) {
    const fs::path folder = fs::temp_directory_path() / ("kestrum-run-control-shot-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string shot = (folder / "shot.png").string();
    const std::vector<std::string> env = {"APPDATA=" + folder.string(), "LOCALAPPDATA=" + (folder / "local").string()};
    const auto outcome =
        run_program({kestrum::test::program_path(), {"--stl", kestrum::test::assets_dir() + "/cube.stl", "--screenshot", shot}, env, folder, "run-", 300s, ""});
    EXPECT_EQ(outcome.code, 0) << outcome.out << outcome.err;
    const DecodedPng png = decode_png(shot);
    fs::remove_all(folder);
    ASSERT_TRUE(png.ok);
    // The bar sits 10 points above the bottom edge and 12 from the left; its first item is
    // the main button. Count its fill in the bar's left part.
    int fill = 0;
    for (std::uint32_t y = png.height - 60; y < png.height - 10; ++y) {
        for (std::uint32_t x = 12; x < 120; ++x) {
            const std::size_t i = (std::size_t{y} * png.width + x) * 4;
            const Rgb p{png.pixels[i], png.pixels[i + 1], png.pixels[i + 2]};
            fill += std::abs(p.r - 31) <= 2 && std::abs(p.g - 111) <= 2 && std::abs(p.b - 178) <= 2;
        }
    }
    EXPECT_GT(fill, 200) << "the filled \"Start\" button";
}

}  // namespace
}  // namespace kestrum::test
