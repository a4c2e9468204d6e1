#pragma once
// A GPU device for tests on the machine's Vulkan driver. Tests skip only when the
// machine has no Vulkan device at all; a device that exists but cannot be made
// fails the test.
#include <gtest/gtest.h>

#include <expected>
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
};

struct TestDeviceProblem {
    bool no_vulkan_device = false;  // skip rather than fail
    std::string message;
};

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

#define KESTRUM_INSTANTIATE_PRECISIONS(suite) \
    INSTANTIATE_TEST_SUITE_P(Precision, suite, ::testing::Values(true, false), ::kestrum::test::precision_name)
