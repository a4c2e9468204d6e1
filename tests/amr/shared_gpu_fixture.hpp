#pragma once
// One test device per test process, opened on first use: GPU tests of the models build
// their pipelines once against it.
#include <stdexcept>

#include "support/gpu_test_device.hpp"

namespace kestrum::test {

inline TestGpu& process_test_gpu() {
    static TestGpu gpu = [] {
        auto opened = open_test_device();
        if (!opened) throw std::runtime_error("no test device: " + opened.error().message);
        return std::move(*opened);
    }();
    return gpu;
}

}  // namespace kestrum::test
