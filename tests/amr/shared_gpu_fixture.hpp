#pragma once
// One test device per test process, opened on first use: GPU tests of the models build
// their pipelines once against it.
#include <stdexcept>

#include <gtest/gtest.h>

#include <optional>

#include "support/gpu_test_device.hpp"

namespace kestrum::test {

// The device is closed when the tests end, before the process exits: at exit the driver's
// compiler drops static state of its own that it set up after this device was opened, and a
// device torn down then had the driver's queue thread free compiled kernels into that
// dropped state ("free(): invalid pointer" after every test had passed). Test statics that
// own GPU objects on it are dropped at the end of their suite, before the device.
inline std::optional<TestGpu>& process_test_gpu_slot() {
    static std::optional<TestGpu>& slot = *new std::optional<TestGpu>();
    return slot;
}

inline TestGpu& process_test_gpu() {
    std::optional<TestGpu>& slot = process_test_gpu_slot();
    if (!slot) {
        auto opened = open_test_device();
        if (!opened) throw std::runtime_error("no test device: " + opened.error().message);
        slot.emplace(std::move(*opened));
    }
    return *slot;
}

struct CloseProcessTestGpu : testing::Environment {
    void TearDown() override { process_test_gpu_slot().reset(); }
};
inline testing::Environment* const close_process_test_gpu =
    testing::AddGlobalTestEnvironment(new CloseProcessTestGpu);

}  // namespace kestrum::test
