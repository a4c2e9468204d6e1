#pragma once
// GLSL 4.50 to SPIR-V for Vulkan through libshaderc.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "wgsl/wgsl.hpp"

namespace kestrum::wgsl {

// On failure returns shaderc's messages.
std::expected<std::vector<uint32_t>, std::string> glsl_to_spirv(const std::string& glsl, Stage stage,
                                                                 const std::string& entry_name);

}  // namespace kestrum::wgsl
