#pragma once
// A GPU device for tests on the machine's Vulkan driver. The software driver is
// always there on the machines the tests run on, so a missing Vulkan device fails
// the test, as a device that cannot be made does; only with KESTRUM_ALLOW_NO_GPU=1
// in the environment do the GPU tests skip on a machine without one.
#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>

#include "gpu/gpu.hpp"

namespace kestrum::test {

struct TestGpu {
    gpu::Adapter adapter;
    gpu::Device device;
    gpu::Queue queue;
};

struct TestDeviceOptions {
    bool shader_f16 = true;  // ask for 16-bit floats when the adapter has them
    bool timestamps = true;  // ask for every timestamp feature the adapter has
    std::string label = "test device";
    std::optional<gpu::Limits> limits{};  // none: the adapter's own
    bool pipeline_cache = true;  // ask for pipeline caches when the adapter has them
    gpu::MemoryHint memory_hint = gpu::MemoryHint::Performance;
};

struct TestDeviceProblem {
    bool no_vulkan_device = false;  // no device at all, rather than one that failed
    std::string message;
};

// Whether KESTRUM_ALLOW_NO_GPU=1 lets GPU tests skip on a machine without a device.
bool missing_gpu_allowed();

std::expected<TestGpu, TestDeviceProblem> open_test_device(const TestDeviceOptions& options = {});

// Per-test fixture: `gpu` holds a fresh device.
class GpuTest : public ::testing::Test {
protected:
    void SetUp() override;
    virtual TestDeviceOptions device_options() const { return {}; }
    TestGpu gpu;
};

// Runs each test twice: with 16-bit shader floats (skipped when the adapter has
// none) and with them hidden. GetParam() is true for the f16 run.
class GpuPrecisionTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override;
    TestGpu gpu;
};

std::string precision_name(const ::testing::TestParamInfo<bool>& info);

}  // namespace kestrum::test

// In a test body: skips when a missing device is allowed, fails otherwise.
#define KESTRUM_MISSING_GPU(message)                                                            \
    do {                                                                                        \
        if (::kestrum::test::missing_gpu_allowed()) GTEST_SKIP() << "GPU test skipped: " << message; \
        FAIL() << message << " (KESTRUM_ALLOW_NO_GPU=1 skips GPU tests on such a machine)";  \
    } while (0)

#define KESTRUM_INSTANTIATE_PRECISIONS(suite) \
    INSTANTIATE_TEST_SUITE_P(Precision, suite, ::testing::Values(true, false), ::kestrum::test::precision_name)
