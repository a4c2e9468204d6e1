#pragma once
// The window's two devices as the two-device set-up opens them, over the test adapter: the
// view's device through the queue-family hook and the solver's over the same VkDevice, on
// queue family 0 (the software driver has no other).
#include <expected>
#include <memory>
#include <string>

#include "app/shell/window_setup.hpp"
#include "gpu/gpu.hpp"

namespace kestrum::test {

inline std::expected<std::shared_ptr<GpuDevices>, std::string> open_window_device_pair(const gpu::Adapter& adapter) {
    gpu::DeviceDescriptor descriptor;
    descriptor.label = "kestrum";
    descriptor.required_features = requested_features(adapter.features(), false);
    descriptor.required_limits = requested_limits(adapter.limits());
    return open_device_pair(adapter, descriptor, 0);
}

}  // namespace kestrum::test
