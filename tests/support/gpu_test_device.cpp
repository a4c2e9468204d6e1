/*
 * Opens Vulkan devices for the GPU fixtures. One instance serves the whole process, while each
 * call to open_test_device requests an adapter and a device of its own. Its error says whether
 * there was no device at all, which the fixtures may turn into a skip, or whether creating one
 * failed, which always fails the test.
 */
#include "support/gpu_test_device.hpp"

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <optional>

namespace kestrum::test {

namespace {

// One Vulkan instance per test process.
const std::expected<gpu::Instance, std::string>& shared_instance() {
    // Initialised once, on first use; a failed creation is kept as well, so later tests get the
    // same error without another try.
    static const std::expected<gpu::Instance, std::string> instance = gpu::Instance::create();
    return instance;
}

}  // namespace

bool missing_gpu_allowed() {
    const char* allow = std::getenv("KESTRUM_ALLOW_NO_GPU");
    // Only the exact text "1" allows skipping; unset, empty or "true" does not.
    return allow != nullptr && std::string_view(allow) == "1";
}

std::expected<TestGpu, TestDeviceProblem> open_test_device(const TestDeviceOptions& options) {
    const auto& instance = shared_instance();
    if (!instance) return std::unexpected(TestDeviceProblem{true, "no Vulkan instance: " + instance.error()});
    auto adapter = instance->request_adapter();
    if (!adapter) return std::unexpected(TestDeviceProblem{true, "no Vulkan device on this machine"});
    gpu::DeviceDescriptor descriptor;
    descriptor.label = options.label;
    const gpu::Features offered = adapter->features();
    // Optional features are requested only when offered, so their absence is no error here; a test
    // that needs one must check the device's features.
    if (options.shader_f16 && offered.contains(gpu::Feature::ShaderF16))
        descriptor.required_features.insert(gpu::Feature::ShaderF16);
    if (options.timestamps) {
        for (auto f : {gpu::Feature::TimestampQuery, gpu::Feature::TimestampQueryInsideEncoders,
                       gpu::Feature::TimestampQueryInsidePasses})
            if (offered.contains(f)) descriptor.required_features.insert(f);
    }
    if (options.pipeline_cache && offered.contains(gpu::Feature::PipelineCache))
        descriptor.required_features.insert(gpu::Feature::PipelineCache);
    descriptor.required_limits = options.limits;
    descriptor.memory_hint = options.memory_hint;
    auto device = adapter->request_device(descriptor);
    if (!device) return std::unexpected(TestDeviceProblem{false, "device creation failed: " + device.error()});
    return TestGpu{*adapter, *device, device->queue()};
}

void GpuTest::SetUp() {
    auto opened = open_test_device(device_options());
    // The macro skips or fails by returning from the function it stands in, so it has to be
    // expanded in SetUp itself.
    if (!opened && opened.error().no_vulkan_device) KESTRUM_MISSING_GPU(opened.error().message);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    gpu = *opened;
}

void GpuPrecisionTest::SetUp() {
    TestDeviceOptions options;
    options.shader_f16 = GetParam();
    auto opened = open_test_device(options);
    if (!opened && opened.error().no_vulkan_device) KESTRUM_MISSING_GPU(opened.error().message);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    // Without this check the f16 run would go ahead on a device lacking the feature.
    if (GetParam() && !opened->device.features().contains(gpu::Feature::ShaderF16))
        GTEST_SKIP() << "the adapter offers no shader-f16";
    gpu = *opened;
}

// Ends the test's name, as in "Precision/Suite.Body/f16".
std::string precision_name(const ::testing::TestParamInfo<bool>& info) { return info.param ? "f16" : "f32"; }

}  // namespace kestrum::test
