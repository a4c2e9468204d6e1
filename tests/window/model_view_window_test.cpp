// The window set-up imports the model of `--stl` and the frames draw it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "app/shell/app_state.hpp"
#include "app/shell/redraw_frame.hpp"
#include "app/shell/window_setup.hpp"
#include "platform/window.hpp"
#include "support/scoped_env.hpp"
#include "support/stl_bytes.hpp"

namespace kestrum::test {
namespace {

namespace fs = std::filesystem;

// Writes a box to a binary STL file, has the window set-up load it for a hidden window, then
// checks the uploaded model and redraws three times inside a validation error scope. The GUI
// context, hidden flag and model path are put into the state before the set-up runs on it. The
// frames then draw from that same state, which is dropped last.
TEST(ModelViewWindow, TheStartUpModelIsUploadedAndDrawnInTheFrames) {
    ASSERT_TRUE(platform::initialise_window_system().has_value());
    // Vulkan named: no driver test in a child process.
    const ScopedEnv vulkan("KESTRUM_BACKENDS", "vulkan");
    const fs::path file = fs::temp_directory_path() / ("kestrum-model-view-" + std::to_string(::getpid()) + ".stl");
    {
        const auto bytes = binary_stl(box_triangles({0, 0, 0}, {2000, 1000, 500}));
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the set-up needs the file.
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }
    AppState state = default_app_state();
    state.gui = create_gui_context();
    state.hidden = true;
    state.stl_path = file.string();
    testing::internal::CaptureStdout();
    const auto made = setup_window_gpu(state);
    testing::internal::GetCapturedStdout();
    // Removed ahead of the assertion, which would otherwise leave the test with the file still on
    // disk.
    fs::remove(file);
    ASSERT_TRUE(made.has_value()) << made.error();

    EXPECT_EQ(state.scene_status, "Model loaded · press Start");
    EXPECT_FALSE(state.exit_requested);
    ASSERT_TRUE(state.model_view.has_value());
    EXPECT_TRUE(state.model_view->pipelines.valid());
    // A box has 6 faces of 2 triangles with 3 vertices each: 6 × 2 × 3 = 36.
    EXPECT_EQ(state.model_view->model_vertex_count, 36u);
    EXPECT_FLOAT_EQ(state.camera.distance, 2.6f * 2.0f);

    const gpu::Device device = state.graphics->view_device;
    device.push_error_scope(gpu::ErrorFilter::Validation);
    for (int frame = 0; frame < 3; ++frame) redraw_frame(state);
    EXPECT_TRUE(device.poll(gpu::Maintain::wait()).has_value());
    const auto error = device.pop_error_scope();
    EXPECT_FALSE(error.has_value()) << error->message;
    EXPECT_EQ(state.graphics->view_targets.width, state.graphics->surface_config.width);
    drop_app_state(state);
}

}  // namespace
}  // namespace kestrum::test
