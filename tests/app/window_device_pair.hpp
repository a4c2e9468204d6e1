#pragma once
// The window's two devices as the two-device set-up opens them, over the test adapter: the
// view's device through the queue-family hook and the solver's over the same VkDevice, on
// queue family 0 (the software driver has no other).
#include <expected>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "app/shell/window_setup.hpp"
#include "app/sim/dual_device.hpp"
#include "gpu/gpu.hpp"
#include "gpu/vulkan/native_access.hpp"

namespace kestrum::test {

inline std::expected<std::shared_ptr<GpuDevices>, std::string> open_window_device_pair(const gpu::Adapter& adapter) {
    gpu::DeviceDescriptor descriptor;
    descriptor.label = "kestrum";
    descriptor.required_features = requested_features(adapter.features(), false);
    descriptor.required_limits = requested_limits(adapter.limits());
    return open_device_pair(adapter, descriptor, 0);
}

// The view's guard on the newest finished publication of the slots, once the solver's device
// is idle. The queue may report a copy done a moment before its timeline signal lands, and a
// guard never waits, so the last publication's signal is waited for first.
inline std::optional<SlotReadGuard> finished_publication_guard(const GpuDevices& devices,
                                                               const std::shared_ptr<SharedSlotsState>& state) {
    EXPECT_TRUE(devices.solver_device().poll(gpu::Maintain::wait()).has_value());
    std::uint64_t last_value = 0;
    {
        std::lock_guard lock(state->state_lock);
        if (state->protocol.pending) last_value = state->protocol.pending->value;
    }
    EXPECT_EQ(gpu::wait_for_timeline(state->native, state->publish_signal, last_value, 5'000'000'000ull), VK_SUCCESS);
    return acquire_slot_guard(state);
}

}  // namespace kestrum::test
