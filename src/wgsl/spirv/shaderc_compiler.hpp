#pragma once
// GLSL 4.50 to SPIR-V for Vulkan through libshaderc. The compiler and glslang's built-in
// tables are set up once per process; calls may run on several threads at once.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "wgsl/wgsl.hpp"

namespace kestrum::wgsl {

// On failure returns shaderc's messages.
std::expected<std::vector<uint32_t>, std::string> glsl_to_spirv(const std::string& glsl, Stage stage,
                                                                 const std::string& entry_name);

// What else than the GLSL decides the SPIR-V: the options and the versions of glslang and
// of the SPIR-V it writes. Part of every disk-cache key.
const std::string& spirv_compiler_fingerprint();

}  // namespace kestrum::wgsl
