#pragma once
// One test device and one object built on it (a renderer, a set of pipelines) shared by
// every test of a suite: building pipelines costs time on the software driver.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "gpu/gpu.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum::test {

// `Suite` derives from SharedGpuSuite<Suite, Built> and gives `static Built build(const
// gpu::Device&)`; the build runs once, inside a validation error scope, and `Built` has
// `valid()`. A missing device, a build error or an invalid result fails every test.
template <class Suite, class Built>
class SharedGpuSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto opened = open_test_device();
        if (!opened) return;
        gpu_ = std::make_unique<TestGpu>(std::move(*opened));
        gpu_->device.push_error_scope(gpu::ErrorFilter::Validation);
        built_ = std::make_unique<Built>(Suite::build(gpu_->device));
        if (auto error = gpu_->device.pop_error_scope()) build_error_ = error->message;
    }
    static void TearDownTestSuite() {
        built_.reset();
        gpu_.reset();
    }
    void SetUp() override {
        if (!gpu_) KESTRUM_MISSING_GPU("no Vulkan device");
        ASSERT_TRUE(build_error_.empty()) << build_error_;
        ASSERT_TRUE(built_->valid());
    }

    static inline std::unique_ptr<TestGpu> gpu_;
    static inline std::unique_ptr<Built> built_;
    static inline std::string build_error_;
};

}  // namespace kestrum::test
