#pragma once
// Small rewrites of SPIR-V modules before they reach the driver.
#include <cstdint>
#include <span>
#include <vector>

namespace kestrum::gpu {

// Gives every Workgroup-storage variable without an initializer a null (all
// zero) initializer, so the driver clears workgroup memory before the first
// invocation runs (needs the device's zero-initialize-workgroup-memory feature).
// A module it cannot read is returned unchanged.
std::vector<uint32_t> zero_initialize_workgroup_variables(std::span<const uint32_t> spirv);

}  // namespace kestrum::gpu
