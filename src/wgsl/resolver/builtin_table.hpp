#pragma once
// What the resolver knows of WGSL's built-in functions and texture types, by name.
#include <set>
#include <cstdint>
#include <string>
#include <string_view>

#include "wgsl/ast.hpp"

namespace kestrum::wgsl {

// Built-in functions by the rule that types their arguments and result; the resolver has one
// branch per family.
enum class BuiltinFamily {
    FloatUnary, AbsSign, IntUnary, NumericPair, NumericTriple, Mix, ModfFrexp, LengthNormalize, VectorPair,
    FaceForward, Refract, MatrixUnary, Ldexp, AllAny, Select, BitField, Pack, ArrayLength, Atomic, Barrier,
    WorkgroupUniformLoad, Texture, Bitcast,
};

struct BuiltinSignature {
    BuiltinFamily family;
    uint8_t min_args;
    uint8_t max_args;  // texture functions check their own arguments
};

// The signature of a built-in function, or null for a name that is none.
const BuiltinSignature* builtin_signature(std::string_view name);

inline const std::set<std::string, std::less<>> kFloatUnary = {
    "acos", "acosh", "asin", "asinh", "atan", "atanh", "ceil", "cos", "cosh", "degrees", "exp", "exp2",
    "floor", "fract", "inverseSqrt", "log", "log2", "quantizeToF16", "radians", "round", "saturate", "sin",
    "sinh", "sqrt", "tan", "tanh", "trunc", "dpdx", "dpdxCoarse", "dpdxFine", "dpdy", "dpdyCoarse",
    "dpdyFine", "fwidth", "fwidthCoarse", "fwidthFine"};
inline const std::set<std::string, std::less<>> kIntUnary = {"countOneBits", "countLeadingZeros", "countTrailingZeros",
                                                      "firstLeadingBit", "firstTrailingBit", "reverseBits"};
inline const std::set<std::string, std::less<>> kAtomicRmw = {"atomicAdd", "atomicSub", "atomicMax", "atomicMin",
                                                       "atomicAnd", "atomicOr", "atomicXor", "atomicExchange"};

struct PackInfo {
    const char* name;
    bool pack;
    int comps;  // vector size of the unpacked side
    TypeKind comp;
};
inline constexpr PackInfo kPacks[] = {
    {"pack4x8snorm", true, 4, TypeKind::F32},    {"pack4x8unorm", true, 4, TypeKind::F32},
    {"pack2x16snorm", true, 2, TypeKind::F32},   {"pack2x16unorm", true, 2, TypeKind::F32},
    {"pack2x16float", true, 2, TypeKind::F32},   {"unpack4x8snorm", false, 4, TypeKind::F32},
    {"unpack4x8unorm", false, 4, TypeKind::F32}, {"unpack2x16snorm", false, 2, TypeKind::F32},
    {"unpack2x16unorm", false, 2, TypeKind::F32}, {"unpack2x16float", false, 2, TypeKind::F32},
    {"pack4xI8", true, 4, TypeKind::I32},        {"pack4xU8", true, 4, TypeKind::U32},
    {"unpack4xI8", false, 4, TypeKind::I32},     {"unpack4xU8", false, 4, TypeKind::U32},
};

inline constexpr const char* kTextureFunctions[] = {
    "textureSample", "textureSampleLevel", "textureSampleBias", "textureSampleGrad", "textureSampleCompare",
    "textureSampleCompareLevel", "textureSampleBaseClampToEdge", "textureLoad", "textureStore",
    "textureDimensions", "textureNumLevels", "textureNumLayers", "textureNumSamples", "textureGather",
    "textureGatherCompare"};

// The packing built-in of this name; null for other names.
const PackInfo* pack_info(std::string_view name);

inline bool is_texture_function(const std::string& n) {
    for (auto* f : kTextureFunctions)
        if (n == f) return true;
    return false;
}

inline int dim_from_suffix(const std::string& s) {
    if (s == "1d") return 1;
    if (s == "2d") return 2;
    if (s == "2d_array") return 3;
    if (s == "cube") return 4;
    if (s == "cube_array") return 5;
    if (s == "3d") return 6;
    return 0;
}

inline int coord_count(int dim) {
    switch (dim) {
        case 1: return 1;
        case 2: case 3: return 2;
        default: return 3;
    }
}

inline bool is_array_dim(int dim) { return dim == 3 || dim == 5; }

inline const std::set<std::string, std::less<>> kTexelFormats = {
    "rgba8unorm", "rgba8snorm", "rgba8uint", "rgba8sint", "rgba16uint", "rgba16sint", "rgba16float",
    "r32uint", "r32sint", "r32float", "rg32uint", "rg32sint", "rg32float", "rgba32uint", "rgba32sint",
    "rgba32float", "bgra8unorm", "r8unorm", "r16float", "rg16float", "rg8unorm"};

inline TypeKind texel_channel(const std::string& f) {
    if (f.find("uint") != std::string::npos) return TypeKind::U32;
    if (f.find("sint") != std::string::npos) return TypeKind::I32;
    return TypeKind::F32;
}

// Built only from literals, constants and override constants: no variables, no user functions.

}  // namespace kestrum::wgsl
