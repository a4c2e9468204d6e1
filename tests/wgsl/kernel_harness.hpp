#pragma once
// Compiles WGSL through the whole pipeline and runs it on the test device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/gpu_test_device.hpp"
#include "vk_runner.hpp"
#include "wgsl/wgsl.hpp"

namespace kestrum::test {

// Fails the calling test when no Vulkan device is present (skips it only when
// KESTRUM_ALLOW_NO_GPU=1).
#define KESTRUM_NEED_DEVICE()                                                                   \
    do {                                                                                        \
        if (!::kestrum::test::VkTestDevice::get()) KESTRUM_MISSING_GPU("no Vulkan device");     \
    } while (0)

// Compiles `source`, runs `entry` and fails the test with the compiler's or driver's message.
inline bool run_wgsl(const std::string& source, const std::string& entry, std::vector<VkTestBuffer>& buffers,
                     uint32_t groups_x, uint32_t groups_y = 1, const std::vector<VkSpecValue>& specialization = {}) {
    auto words = wgsl::compile_entry_point_spirv(source, entry);
    if (!words) {
        ADD_FAILURE() << words.error().text();
        return false;
    }
    auto r = VkTestDevice::get()->run(*words, entry, buffers, groups_x, groups_y, 1, specialization);
    if (!r) {
        ADD_FAILURE() << r.error();
        return false;
    }
    return true;
}

}  // namespace kestrum::test
