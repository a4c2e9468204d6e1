/*
 * Checks the two ends of the application state's life: its starting values and its release by
 * drop_app_state. The release is watched from outside: one test captures both output streams
 * around it, the other fills slots with pointers whose deleters append a name to a list. The names
 * then spell the order in which the slots were let go, without a real solver, renderer or
 * recorder.
 */
#include "app/shell/app_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrum {
namespace {

TEST(AppState, FreshStateHoldsTheInitialValues) {
    const AppState state = default_app_state();
    EXPECT_EQ(state.scene_status, "Load a model (STL file) to start");
    EXPECT_FALSE(state.solver);
    EXPECT_FALSE(state.recording);
    EXPECT_FALSE(state.video);
    EXPECT_TRUE(state.show_panels);
    EXPECT_TRUE(state.left_open);
    EXPECT_TRUE(state.right_open);
    EXPECT_FALSE(state.wheels_open);
    EXPECT_EQ(state.link_port, 47615.0);
    EXPECT_TRUE(state.link_listen);
    EXPECT_FALSE(state.exit_requested);
    EXPECT_FALSE(state.exit_error);
    EXPECT_FALSE(state.save_request);
    EXPECT_FALSE(state.unsaved_answer);
    EXPECT_EQ(settings_text(state.settings), settings_text(Settings{}));
}

TEST(AppState, FreshStateReleasesSilently) {
    AppState state = default_app_state();
    state.gui = create_gui_context();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    drop_app_state(state);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(state.gui);
}

// A slot that notes its release, so the order of the exit sequence shows.
template <class T>
std::shared_ptr<T> noting_slot(std::vector<std::string>& released, std::string name) {
    // A shared_ptr built from null with a deleter still owns a control block, so the deleter runs
    // when its last owner goes. The list is captured by reference and must outlive the slots; the
    // name is copied because the parameter ends with this call.
    return std::shared_ptr<T>(nullptr, [&released, name](T*) { released.push_back(name); });
}

TEST(AppState, ReleasesInTheExitOrder) {
    std::vector<std::string> released;
    AppState state = default_app_state();
    // The slots are filled in exactly the reverse of the expected order, so a release in order of
    // assignment would fail.
    state.link = noting_slot<LinkWindowSide>(released, "link");
    state.solver = noting_slot<SolverHandle>(released, "solver");
    state.view_renderer = noting_slot<ViewRenderer>(released, "view renderer");
    state.avg_mean = noting_slot<TimeMeanState>(released, "avg mean");
    state.early_mean = noting_slot<EarlyMeanState>(released, "early mean");
    state.freeze = noting_slot<FreezeLoop>(released, "freeze");
    state.video = noting_slot<VideoRecorder>(released, "video");
    state.recording = noting_slot<DiskRecording>(released, "recording");
    drop_app_state(state);
    EXPECT_EQ(released, (std::vector<std::string>{"recording", "video", "freeze", "early mean", "avg mean",
                                                  "view renderer", "solver", "link"}));
}

}  // namespace
}  // namespace kestrum
