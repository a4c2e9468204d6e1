/*
 * Maps WGSL float values, built-in input names, texel formats and texture dimensions to their GLSL
 * spellings. The functions hold no changing state. An unknown built-in yields a null pointer,
 * which input_value reports as an error, while unknown formats and dimensions fall back to a
 * default.
 */
#include <fmt/format.h>

#include <map>

#include "wgsl/writer/emitter.hpp"

namespace kestrum::wgsl {

std::string float_text(double v, bool f16) {
    // Nine significant digits are enough to bring a 32-bit float back exactly.
    std::string s = fmt::format("{:.9g}", v);
    // The value 3 prints as "3", which GLSL would read as an int, so it becomes 3.0. The n in the
    // set matches nan and inf, which get no suffix.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    // The parentheses keep a preceding minus from joining with the sign into a decrement operator.
    if (v < 0) s = "(" + s + ")";
    return f16 ? "float16_t(" + s + ")" : s;
}

const char* builtin_input(const std::string& b) {
    if (b == "global_invocation_id") return "gl_GlobalInvocationID";
    if (b == "local_invocation_id") return "gl_LocalInvocationID";
    if (b == "local_invocation_index") return "gl_LocalInvocationIndex";
    if (b == "workgroup_id") return "gl_WorkGroupID";
    if (b == "num_workgroups") return "gl_NumWorkGroups";
    // GLSL's vertex index is an int while WGSL's is a u32, hence the cast; the instance and sample
    // values below are treated alike.
    if (b == "vertex_index") return "uint(gl_VertexIndex)";
    if (b == "instance_index") return "uint(gl_InstanceIndex)";
    if (b == "position") return "gl_FragCoord";
    if (b == "front_facing") return "gl_FrontFacing";
    if (b == "sample_index") return "uint(gl_SampleID)";
    if (b == "sample_mask") return "uint(gl_SampleMaskIn[0])";
    return nullptr;
}

const char* image_format(const std::string& f) {
    static const std::map<std::string, const char*, std::less<>> m = {
        {"rgba8unorm", "rgba8"},     {"rgba8snorm", "rgba8_snorm"}, {"rgba8uint", "rgba8ui"},
        {"rgba8sint", "rgba8i"},     {"rgba16uint", "rgba16ui"},    {"rgba16sint", "rgba16i"},
        {"rgba16float", "rgba16f"},  {"r32uint", "r32ui"},          {"r32sint", "r32i"},
        {"r32float", "r32f"},        {"rg32uint", "rg32ui"},        {"rg32sint", "rg32i"},
        {"rg32float", "rg32f"},      {"rgba32uint", "rgba32ui"},    {"rgba32sint", "rgba32i"},
        {"rgba32float", "rgba32f"},  {"bgra8unorm", "rgba8"},       {"r8unorm", "r8"},
        {"r16float", "r16f"},        {"rg16float", "rg16f"},        {"rg8unorm", "rg8"}};
    auto it = m.find(f);
    return it == m.end() ? "rgba8" : it->second;
}

const char* texture_dim_glsl(int dim) {
    switch (dim) {
        case 1: return "1D";
        case 2: return "2D";
        case 3: return "2DArray";
        case 4: return "Cube";
        case 5: return "CubeArray";
        case 6: return "3D";
        default: return "2D";
    }
}

}  // namespace kestrum::wgsl
