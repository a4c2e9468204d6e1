// Whole frames of the slice view in the two-device mode, drawn off-screen through the real
// redraw on the window's device pair: the view binds only its own device's buffers (the slot
// copy and the bit masks), draws the bound publication's step, and gives its read guard back
// with the submission.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "app/shell/frame_stats.hpp"
#include "app/shell/redraw_frame.hpp"
#include "app/shell/window_setup.hpp"
#include "app/sim/solver_handle.hpp"
#include "app/sim/two_device_intake.hpp"
#include "app/view/slice.hpp"
#include "app/off_screen_frame.hpp"
#include "app/window_device_pair.hpp"
#include "gpu/vulkan/native_access.hpp"
#include "support/gpu_test_device.hpp"
#include "support/view_levels.hpp"

namespace kestrum {
namespace {

constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 200;
constexpr gpu::TextureFormat kFormat = gpu::TextureFormat::Rgba8Unorm;
constexpr std::uint64_t kModelKey = 1;
constexpr std::uint64_t kPublishedStep = 100;
constexpr std::uint64_t kAcknowledgedStep = 132;  // the solver has moved on since

class TwoDeviceFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = test::open_test_device();
        if (!opened) KESTRUM_MISSING_GPU(opened.error().message);
        auto pair = test::open_window_device_pair(opened->adapter);
        ASSERT_TRUE(pair.has_value()) << pair.error();
        devices_ = *pair;
        view_ = test::TestGpu{opened->adapter, devices_->view_device, devices_->view_queue};

        test::open_off_screen_frame(state_, view_, kWidth, kHeight, kFormat);
        state_.settings.floor.set("0");
        state_.settings.view_mode.set("slice");
        state_.devices = devices_;
        state_.frame_stats = std::make_shared<FrameStats>();  // counts the new solver copies

        // The solver's 32 × 16 × 16 tunnel of uniform flow, on the solver's device.
        ModelViews views;
        views.levels.push_back(test::make_level(devices_->solver_device(), devices_->solver_queue(),
                                                test::uniform_level(0.05f, 0.0f, {32, 16, 16})));
        views.center = {8.0, 0.0, 8.0};
        views.cells_per_reference_length = 10.0;
        views.cell_size = 0.1;
        views.lattice_inflow_velocity = 0.05;
        views.coarse_dims = {32, 16, 16};
        solver_views_ = views;

        handle_ = std::make_shared<SolverHandle>();
        handle_->views = ViewsCopy{std::move(views), kModelKey};
        handle_->last_step = kAcknowledgedStep;
        state_.solver = handle_;
        state_.camera.target = {0.8f, 0.8f, 0.0f};
        state_.camera.distance = 7.0f;
        state_.camera.size = 4.0f;
    }

    void TearDown() override { drop_app_state(state_); }

    // The two-device run as the events leave it: the batch, the slots and the bit masks.
    void start_two_device_run() {
        handle_->two_device = true;
        begin_two_device_batch(*handle_, *handle_->views);
        auto created = create_shared_slots(*devices_, solver_views_.levels);
        ASSERT_TRUE(created.has_value()) << created.error();
        take_display_masks(*handle_, created->display_masks, devices_->view_device, devices_->view_queue);
        slots_.emplace(std::move(created->slots));
        handle_->slots = slots_->state();
    }

    bool signal_reaches(VkSemaphore semaphore, std::uint64_t value) const {
        return gpu::wait_for_timeline(gpu::vulkan_device(devices_->view_device), semaphore, value, 5'000'000'000ull) ==
               VK_SUCCESS;
    }

    // Whether the timeline reaches `value` once all work submitted on the view's device has
    // finished: the driver compiles a frame's kernels at their first dispatch, which may take
    // far longer than the wait (the smoke's, under load or a sanitizer), and is no part of the
    // ordering under test.
    bool signal_reaches_after_view_work(VkSemaphore semaphore, std::uint64_t value) const {
        EXPECT_TRUE(devices_->view_device.poll(gpu::Maintain::wait()).has_value());
        return signal_reaches(semaphore, value);
    }

    // One frame under a validation scope on the view's device: its error, if any.
    std::optional<gpu::Error> draw() {
        devices_->view_device.push_error_scope(gpu::ErrorFilter::Validation);
        redraw_frame(state_);
        return devices_->view_device.pop_error_scope();
    }

    std::shared_ptr<GpuDevices> devices_;
    test::TestGpu view_;
    AppState state_ = default_app_state();
    ModelViews solver_views_;
    std::shared_ptr<SolverHandle> handle_;
    std::optional<SharedSlots> slots_;
};

TEST_F(TwoDeviceFrameTest, TheSliceBindsTheSlotCopyAndTheBitMasksAtThePublishedStep) {
    start_two_device_run();
    slots_->publish(kPublishedStep);
    const SharedSlotsState& slots = *slots_->state();
    ASSERT_TRUE(signal_reaches(slots.publish_signal, 1));

    const auto error = draw();
    EXPECT_FALSE(error.has_value()) << error->message;
    ASSERT_TRUE(state_.view_renderer);
    const ViewRenderer& r = *state_.view_renderer;
    ASSERT_TRUE(r.slice_groups[0].has_value());
    EXPECT_EQ(r.slice_groups[0]->key, kModelKey);
    const gpu::Buffer& mask = handle_->two_device_batch->views.levels[0].mask;
    for (const gpu::Buffer& buffer : r.slice_groups[0]->buffers) {
        EXPECT_TRUE(buffer == slots.view_buffers[0][0] || buffer == mask) << buffer.label();
        EXPECT_NE(buffer, solver_views_.levels[0].fields[0]);
        EXPECT_NE(buffer, solver_views_.levels[0].mask);
    }
    EXPECT_EQ(state_.frame_stats->new_solver_copies, 1u);

    // The frame's submission signalled its ticket and ended the read.
    EXPECT_TRUE(signal_reaches_after_view_work(slots.read_signal, 1));
    EXPECT_FALSE(slots_->state()->protocol.reader_active);

    // The same publication in the next frame is not new; the smoke's clock runs on its step,
    // not on the solver's acknowledged one.
    state_.settings.view_mode.set("smoke");
    const auto smoke_error = draw();
    EXPECT_FALSE(smoke_error.has_value()) << smoke_error->message;
    EXPECT_EQ(state_.frame_stats->new_solver_copies, 1u);
    EXPECT_TRUE(signal_reaches_after_view_work(slots.read_signal, 2));
    ASSERT_TRUE(r.pacing.meter.has_value());
    EXPECT_EQ(r.pacing.meter->position, static_cast<double>(kPublishedStep));
}

TEST_F(TwoDeviceFrameTest, WithoutABoundCopyTheFrameDrawsNoFlow) {
    start_two_device_run();  // nothing published yet
    const auto error = draw();
    EXPECT_FALSE(error.has_value()) << error->message;
    EXPECT_FALSE(handle_->bound.has_value());
    EXPECT_FALSE(state_.view_renderer) << "no batch, no flow renderer";
    EXPECT_EQ(state_.frame_stats->new_solver_copies, 0u);
}

// What the scope catches: the one-device path handed the solver device's buffers.
TEST_F(TwoDeviceFrameTest, TheSolversOwnBuffersWouldFailOnTheViewDevice) {
    const auto error = draw();
    EXPECT_TRUE(error.has_value());
}

}  // namespace
}  // namespace kestrum
