/*
 * Keeps WGSL names from colliding with GLSL's own words and with names the emitter makes up. A
 * name that matches the reserved table or one of a few patterns gets the prefix kx_, and every
 * other name passes unchanged. The mapping keeps no state, so a declaration and its uses get the
 * same spelling as long as both go through it. Two different WGSL names cannot end up alike: an
 * unchanged name never begins with kx_, while a changed one always does and carries its full WGSL
 * spelling behind the prefix.
 */
#include <unordered_set>

#include "wgsl/writer/glsl_writer.hpp"

namespace kestrum::wgsl {

namespace {

// GLSL keywords, reserved words and built-in function names a WGSL identifier may collide with.
const std::unordered_set<std::string> kGlslReserved = {
    "attribute", "const", "uniform", "varying", "buffer", "shared", "coherent", "volatile", "restrict",
    "readonly", "writeonly", "atomic_uint", "layout", "centroid", "flat", "smooth", "noperspective", "patch",
    "sample", "break", "continue", "do", "for", "while", "switch", "case", "default", "if", "else",
    "subroutine", "in", "out", "inout", "float", "double", "int", "void", "bool", "true", "false", "invariant",
    "precise", "discard", "return", "mat2", "mat3", "mat4", "dmat2", "dmat3", "dmat4", "mat2x2", "mat2x3",
    "mat2x4", "mat3x2", "mat3x3", "mat3x4", "mat4x2", "mat4x3", "mat4x4", "vec2", "vec3", "vec4", "ivec2",
    "ivec3", "ivec4", "bvec2", "bvec3", "bvec4", "dvec2", "dvec3", "dvec4", "uint", "uvec2", "uvec3",
    "uvec4", "lowp", "mediump", "highp", "precision", "sampler1D", "sampler2D", "sampler3D", "samplerCube",
    "sampler2DShadow", "texture1D", "texture2D", "texture3D", "textureCube", "texture2DArray", "image1D",
    "image2D", "image3D", "sampler", "samplerShadow", "struct", "common", "partition", "active", "asm",
    "class", "union", "enum", "typedef", "template", "this", "resource", "goto", "inline", "noinline",
    "public", "static", "extern", "external", "interface", "long", "short", "half", "fixed", "unsigned",
    "superp", "input", "output", "hvec2", "hvec3", "hvec4", "fvec2", "fvec3", "fvec4", "filter", "sizeof",
    "cast", "namespace", "using", "main", "float16_t", "f16vec2", "f16vec3", "f16vec4", "int64_t",
    "uint64_t", "int16_t", "uint16_t", "int8_t", "uint8_t", "float64_t", "demote", "texture", "textureLod",
    "textureSize", "texelFetch", "imageLoad", "imageStore", "imageSize", "radians", "degrees", "sin", "cos",
    "tan", "asin", "acos", "atan", "sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "pow", "exp", "log",
    "exp2", "log2", "sqrt", "inversesqrt", "abs", "sign", "floor", "trunc", "round", "roundEven", "ceil",
    "fract", "mod", "modf", "min", "max", "clamp", "mix", "step", "smoothstep", "isnan", "isinf",
    "floatBitsToInt", "floatBitsToUint", "intBitsToFloat", "uintBitsToFloat", "fma", "frexp", "ldexp",
    "packUnorm2x16", "packSnorm2x16", "packUnorm4x8", "packSnorm4x8", "unpackUnorm2x16", "unpackSnorm2x16",
    "unpackUnorm4x8", "unpackSnorm4x8", "packHalf2x16", "unpackHalf2x16", "packDouble2x32",
    "unpackDouble2x32", "length", "distance", "dot", "cross", "normalize", "faceforward", "reflect",
    "refract", "matrixCompMult", "outerProduct", "transpose", "determinant", "inverse", "lessThan",
    "lessThanEqual", "greaterThan", "greaterThanEqual", "equal", "notEqual", "any", "all", "not",
    "uaddCarry", "usubBorrow", "umulExtended", "imulExtended", "bitfieldExtract", "bitfieldInsert",
    "bitfieldReverse", "bitCount", "findLSB", "findMSB", "atomicCounterIncrement", "atomicCounterDecrement",
    "atomicCounter", "atomicAdd", "atomicMin", "atomicMax", "atomicAnd", "atomicOr", "atomicXor",
    "atomicExchange", "atomicCompSwap", "dFdx", "dFdy", "fwidth", "dFdxFine", "dFdyFine", "fwidthFine",
    "dFdxCoarse", "dFdyCoarse", "fwidthCoarse", "barrier", "memoryBarrier", "memoryBarrierShared",
    "memoryBarrierBuffer", "memoryBarrierImage", "groupMemoryBarrier", "textureGather", "textureGrad",
    "textureOffset", "textureQueryLevels", "textureSamples", "emit", "EmitVertex", "EndPrimitive",
    "packFloat2x16", "unpackFloat2x16", "noise1", "noise2", "noise3", "noise4", "interpolateAtCentroid",
    "interpolateAtSample", "interpolateAtOffset", "textureProj", "textureGatherOffset", "imageAtomicAdd",
    "samplerCubeShadow", "sampler2DArray", "sampler2DArrayShadow", "samplerCubeArray", "isampler2D",
    "usampler2D", "image2DArray", "iimage2D", "uimage2D", "texture2DMS", "textureCubeArray", "itexture2D",
    "utexture2D", "atomic", "row_major", "column_major", "packed", "std140", "std430", "location",
    "binding", "set", "offset", "align", "push_constant", "constant_id", "local_size_x", "local_size_y",
    "local_size_z", "callable", "nonuniformEXT", "attribute", "mat2x2", "f16mat2", "f16mat3", "f16mat4"};

// The table is searched for an exact, case-sensitive match, so sample is reserved and Sample is
// not. rfind with position 0 can only match at the start, which makes it a prefix test: gl_
// belongs to GLSL and kx_ to the emitter, for names such as kx_in_0 or kx_div. GLSL also reserves
// names with two underscores in a row. An empty name matches nothing here. A word listed twice in
// the table counts once.
bool is_glsl_reserved(const std::string& n) {
    return kGlslReserved.count(n) || n.rfind("gl_", 0) == 0 || n.rfind("kx_", 0) == 0 ||
           n.find("__") != std::string::npos || n == "_";
}

}  // namespace

// For example, sample becomes kx_sample, color stays color, and a shader's own kx_sample becomes
// kx_kx_sample, so it does not meet the renamed sample. Take care when adding words to the table:
// listing result would turn a shader's result into kx_result, the very name entry_wrapper gives
// its local variable in main().
std::string glsl_identifier(const std::string& wgsl_name) {
    return is_glsl_reserved(wgsl_name) ? "kx_" + wgsl_name : wgsl_name;
}

}  // namespace kestrum::wgsl
