// The recording toolbar in the program's own window, clicked through the X server as a user
// clicks: Rec before a run arms the recording and the notice appears above the row; with a
// Freeze loop of two frames or more "Save animation" opens the dialog, whose "Save" leaves
// the export request that the frame carries out.
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/shell/app_state.hpp"
#include "platform/window.hpp"
#include "support/scoped_env.hpp"
#include "support/stl_bytes.hpp"
#include "support/xtest/window_frames.hpp"
#include "support/xtest/xtest_input.hpp"

namespace kestrum::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the recording toolbar with real pointer input while the program's frame loop runs, and
// checks the state and files that result. Each test passes a callback that is called after a
// frame: it reads the state, works out a button's position from ImGui's layout, sends a press and
// returns true to stop the loop. Release and pointer departure are spread over later frames, so
// the callback must keep being called while a click is under way. Results are gathered in locals
// and checked once the loop has ended.
constexpr const char* kToolbar = "##recording toolbar";

// The Rec button's least width and the Freeze group's width, as the toolbar lays them out.
constexpr float kRecWidth = 96.0f;
constexpr float kFreezeGroupWidth = 136.0f;

class RecordToolbarClick : public ::testing::Test {
protected:
    // Vulkan named: no driver test in a child process. No splash over the view.
    const ScopedEnv vulkan_{"KESTRUM_BACKENDS", "vulkan"};
    const ScopedEnv no_splash_{"KESTRUM_NO_SPLASH", ""};

    void SetUp() override {
        ASSERT_TRUE(platform::initialise_window_system().has_value());
        auto opened = XtestInput::open();
        ASSERT_TRUE(opened.has_value()) << opened.error();
        input_.emplace(std::move(*opened));
        folder_ = fs::temp_directory_path() / ("kestrum-rec-toolbar-" + std::to_string(::getpid()));
        // Clears what an earlier process with the same id may have left behind.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        const auto bytes = binary_stl(box_triangles({0, 0, 0}, {2000, 1000, 500}));
        std::ofstream(folder_ / "box.stl", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        state_.gui = create_gui_context();
        state_.stl_path = (folder_ / "box.stl").string();
    }
    void TearDown() override {
        // The state goes first, while the folder with its model and any exported video still
        // exists.
        drop_app_state(state_);
        fs::remove_all(folder_);
    }

    // Gives the toolbar's window, or null if it was not drawn. ImGui still finds windows by name
    // after they stop being submitted, so Active has to be checked as well. The context is made
    // current first because the lookup works on the current one.
    const ImGuiWindow* toolbar() {
        ImGui::SetCurrentContext(state_.gui.get());
        const ImGuiWindow* bar = ImGui::FindWindowByName(kToolbar);
        return bar && bar->Active ? bar : nullptr;
    }

    // A point inside the row's button that starts `offset` points right of the row's start.
    std::optional<ImVec2> row_point(float offset) {
        const ImGuiWindow* bar = toolbar();
        if (!bar) return std::nullopt;
        const ImVec2 start = bar->DC.CursorStartPos;
        // A notice takes one line of 12-point text above the row.
        const float notice = state_.recording_notice.empty() ? 0.0f : 12.0f + ImGui::GetStyle().ItemSpacing.y;
        const float row_top = start.y + notice;
        // Aims 10 points into the button and at half the row's height, so the pointer lands inside
        // rather than on an edge.
        return ImVec2(start.x + offset + 10.0f, row_top + ImGui::GetFrameHeight() / 2.0f);
    }

    // Sends the press alone; the caller notes the frame number so that release_and_move_away can
    // finish the click.
    void press_at(ImVec2 p) {
        input_->move_to(state_.window->native(), p.x, p.y);
        input_->press(1);
        input_->flush();
    }
    // The release comes two frames after the press and the pointer leaves two frames later:
    // a release seen away from the button is no click.
    void release_and_move_away(int frames, int pressed_at) {
        // The tests are for equality, so this must be called every frame after the press. Pressed
        // at frame 40, the button is released at 42 and the pointer leaves at 44.
        if (frames == pressed_at + 2) {
            input_->release(1);
            input_->flush();
        } else if (frames == pressed_at + 4) {
            input_->move_to(state_.window->native(), 400.0, 200.0);
            input_->flush();
        }
    }

    std::optional<XtestInput> input_;
    fs::path folder_;
    AppState state_ = default_app_state();
};

TEST_F(RecordToolbarClick, RecBeforeARunArmsAndTheNoticeShowsAboveTheRowInTheNextFrame) {
    std::optional<int> clicked_at, armed_at;
    float bottom_when_armed = 0.0f, bottom_after = 0.0f;
    std::string notice_after;
    const FramesEnd end = run_window_frames(state_, [&](int frames) {
        if (!clicked_at) {
            // Waits for the first frames and for the loaded model; clicked_at stays empty if that
            // never happens.
            if (frames < 3 || !state_.scene_source) return false;
            state_.settings.rec_data = true;
            state_.settings.rec_video = false;
            const auto rec = row_point(0.0f);
            if (!rec) return false;
            press_at(*rec);
            clicked_at = frames;
            return false;
        }
        release_and_move_away(frames, *clicked_at);
        if (!armed_at) {
            if (state_.rec_armed) {
                armed_at = frames;
                // Measured in the frame that armed the recording. The next call measures again,
                // and the difference shows the added notice line.
                bottom_when_armed = toolbar()->DC.CursorMaxPos.y;
            }
            // Gives up 60 frames after the click. The loop then still ends as Done, so it is the
            // empty armed_at that reports the failure.
            return frames > *clicked_at + 60;
        }
        bottom_after = toolbar()->DC.CursorMaxPos.y;
        notice_after = state_.recording_notice;
        return true;
    }, 300s);
    EXPECT_EQ(end, FramesEnd::Done);
    ASSERT_TRUE(clicked_at.has_value()) << "the model never loaded";
    ASSERT_TRUE(armed_at.has_value()) << "the click did not arm the recording";
    EXPECT_FALSE(state_.solver) << "arming starts no run";
    EXPECT_EQ(notice_after, "Armed \u00b7 recording starts with the simulation");
    // The notice adds 12 points plus the item spacing, so a growth of more than 10 tells it from
    // an unchanged row.
    EXPECT_GT(bottom_after, bottom_when_armed + 10.0f) << "the notice line is drawn above the row";
}

TEST_F(RecordToolbarClick, SaveAnimationOpensTheDialogAndItsSaveExportsTheLoop) {
    std::optional<std::string> asked_title, asked_name;
    // Stands in for the native file dialog, recording what it was asked and answering with a path
    // in the test's folder.
    state_.file_dialogs.save_file = [&](std::string_view title, std::string_view name, std::string_view,
                                        std::string_view) -> std::optional<fs::path> {
        asked_title = std::string(title);
        asked_name = std::string(name);
        return folder_ / "loop.mp4";
    };
    enum class Step { Load, Run, RecordFreeze, SaveAnimation, Dialog, Export, Done } step = Step::Load;
    int acted_at = 0;
    std::string file_name, notice;
    bool export_started = false;
    const FramesEnd end = run_window_frames(state_, [&](int frames) {
        // Zero means nothing has been pressed yet; without this check frame 2 would send a release
        // with no press before it.
        if (acted_at > 0) release_and_move_away(frames, acted_at);
        switch (step) {
        case Step::Load:
            if (frames < 3 || !state_.scene_source) return false;
            // A coarse grid without refinement: the run's first batches come quickly.
            state_.settings.cell_min = 180.0;
            state_.settings.cell_levels.set("0");
            state_.run_wanted = true;
            step = Step::Run;
            return false;
        case Step::Run: {
            // Pressing waits for a run that has made at least one step. The 6-frame gap used in
            // these steps lets the previous click end, with its last move at +4, before a new
            // press.
            if (!state_.run_info || state_.run_info->steps == 0 || frames < acted_at + 6) return false;
            const auto freeze = row_point(kRecWidth + ImGui::GetStyle().ItemSpacing.x);  // "Record Freeze"
            if (!freeze) return false;
            press_at(*freeze);
            acted_at = frames;
            step = Step::RecordFreeze;
            return false;
        }
        case Step::RecordFreeze: {
            // Saving needs a loop of at least two stored frames, so the next button is not tried
            // before then.
            if (!state_.freeze_stored || state_.freeze_stored->first < 2 || frames < acted_at + 6) return false;
            const float spacing = ImGui::GetStyle().ItemSpacing.x;
            // Skips Rec and the Freeze group with the gap after each: with a spacing of 8 that is
            // 96 + 8 + 136 + 8 = 248, and row_point adds 10 more.
            const auto save = row_point(kRecWidth + spacing + kFreezeGroupWidth + spacing);
            if (!save) return false;
            press_at(*save);
            acted_at = frames;
            step = Step::SaveAnimation;
            return false;
        }
        case Step::SaveAnimation: {
            // While the dialog's state is absent this gives up after 60 frames, leaving file_name
            // empty for the assertion below to catch.
            if (!state_.save_animation_state || frames < acted_at + 6) return frames > acted_at + 60;
            // Copied now, because the dialog's state is gone once the export has finished.
            file_name = state_.save_animation_state->file_name;
            state_.save_animation_state->video_seconds = 1.0;  // a short export
            const ImGuiWindow* dialog = ImGui::FindWindowByName("##save animation");
            if (!dialog || !dialog->Active) return false;
            const ImGuiStyle& style = ImGui::GetStyle();
            const float cancel = ImGui::CalcTextSize("Cancel").x + 2 * style.FramePadding.x;
            // Save follows Cancel in the bottom row, so x passes the window padding, Cancel's
            // width and one gap, then goes 10 points in. y is counted up from the bottom edge to
            // the middle of the row.
            press_at(ImVec2(dialog->Pos.x + style.WindowPadding.x + cancel + style.ItemSpacing.x + 10.0f,
                            dialog->Pos.y + dialog->Size.y - style.WindowPadding.y - ImGui::GetFrameHeight() / 2));
            acted_at = frames;
            step = Step::Dialog;
            return false;
        }
        case Step::Dialog:
            export_started |= state_.animation_export != nullptr;
            if (export_started) step = Step::Export;
            return frames > acted_at + 60;
        case Step::Export:
            // Both the export and the dialog's state must be gone before the notice is read. After
            // 3000 frames the wait ends with `notice` still empty, which fails the comparison
            // below.
            if (state_.animation_export || state_.save_animation_state) return frames > acted_at + 3000;
            notice = state_.recording_notice;
            step = Step::Done;
            return true;
        case Step::Done: return true;
        }
        return true;
    }, 600s);
    EXPECT_EQ(end, FramesEnd::Done);
    ASSERT_TRUE(file_name.starts_with("box_")) << "the dialog opens with the model's name: " << file_name;
    // The name carries the current date and time, so only its length is compared: 4 + 10 + 1 + 8 =
    // 23 characters.
    EXPECT_EQ(file_name.size(), std::string("box_2026-12-14_10-00-00").size()) << file_name;
    EXPECT_TRUE(export_started) << "Save left no request that the frame took";
    EXPECT_EQ(asked_title, std::optional<std::string>("Save animation video"));
    EXPECT_EQ(asked_name, std::optional<std::string>(file_name + ".mp4"));
    EXPECT_EQ(notice, "Video saved: " + (folder_ / "loop.mp4").string());
    EXPECT_TRUE(fs::exists(folder_ / "loop.mp4"));
}

}  // namespace
}  // namespace kestrum::test
