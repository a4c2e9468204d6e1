#pragma once
// Workgroup sizes computed from overrides (`@workgroup_size(WGB * 2u)`). GLSL can tie a
// workgroup dimension only to one specialization constant, so the GLSL writer ties it to a
// placeholder and describes the computation in a comment line; this stage writes that
// computation into the SPIR-V as specialization-constant operations and puts it in the
// placeholder's place.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace kestrum::wgsl {

// Gives the specialization constants the ids the GLSL's "// kx_spec_ids" line names
// (glslang itself takes only small ids).
std::expected<std::vector<uint32_t>, std::string> remap_spec_ids(std::vector<uint32_t> words, const std::string& glsl);

std::expected<std::vector<uint32_t>, std::string> apply_workgroup_size_programs(std::vector<uint32_t> words,
                                                                                const std::string& glsl);

}  // namespace kestrum::wgsl
