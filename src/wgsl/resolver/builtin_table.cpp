/*
 * Maps a built-in function's name to its family and argument range, which the resolver uses to
 * choose a typing rule. The table is built once from the name lists in the header plus the entries
 * added here, and later calls share it unchanged. pack_info() instead scans the packing list
 * directly for the extra facts those functions need.
 */
#include "wgsl/resolver/builtin_table.hpp"

#include <unordered_map>

namespace kestrum::wgsl {

namespace {

using Table = std::unordered_map<std::string_view, BuiltinSignature>;

// Keys are views into the header's name sets and string literals, so no name is copied and those
// sets must outlive the table. emplace keeps the first entry if a name is added twice.
Table make_table() {
    Table t;
    auto add = [&](std::initializer_list<std::string_view> names, BuiltinFamily family, uint8_t lo, uint8_t hi) {
        for (auto n : names) t.emplace(n, BuiltinSignature{family, lo, hi});
    };
    for (const auto& n : kFloatUnary) t.emplace(n, BuiltinSignature{BuiltinFamily::FloatUnary, 1, 1});
    for (const auto& n : kIntUnary) t.emplace(n, BuiltinSignature{BuiltinFamily::IntUnary, 1, 1});
    for (const auto& n : kAtomicRmw) t.emplace(n, BuiltinSignature{BuiltinFamily::Atomic, 2, 2});
    for (const auto& p : kPacks) t.emplace(p.name, BuiltinSignature{BuiltinFamily::Pack, 1, 1});
    // The checker skips the range test for this family, so these bounds do not limit a texture
    // call.
    for (const char* n : kTextureFunctions) t.emplace(n, BuiltinSignature{BuiltinFamily::Texture, 1, 8});
    add({"abs", "sign"}, BuiltinFamily::AbsSign, 1, 1);
    add({"min", "max", "pow", "step", "atan2"}, BuiltinFamily::NumericPair, 2, 2);
    add({"clamp", "smoothstep", "fma"}, BuiltinFamily::NumericTriple, 3, 3);
    add({"mix"}, BuiltinFamily::Mix, 3, 3);
    add({"modf", "frexp"}, BuiltinFamily::ModfFrexp, 1, 1);
    add({"length", "normalize"}, BuiltinFamily::LengthNormalize, 1, 1);
    add({"distance", "dot", "reflect", "cross"}, BuiltinFamily::VectorPair, 2, 2);
    add({"faceForward"}, BuiltinFamily::FaceForward, 3, 3);
    add({"refract"}, BuiltinFamily::Refract, 3, 3);
    add({"determinant", "transpose"}, BuiltinFamily::MatrixUnary, 1, 1);
    add({"ldexp"}, BuiltinFamily::Ldexp, 2, 2);
    add({"all", "any"}, BuiltinFamily::AllAny, 1, 1);
    add({"select"}, BuiltinFamily::Select, 3, 3);
    add({"extractBits"}, BuiltinFamily::BitField, 3, 3);
    add({"insertBits"}, BuiltinFamily::BitField, 4, 4);
    add({"arrayLength"}, BuiltinFamily::ArrayLength, 1, 1);
    add({"atomicLoad"}, BuiltinFamily::Atomic, 1, 1);
    add({"atomicStore"}, BuiltinFamily::Atomic, 2, 2);
    add({"atomicCompareExchangeWeak"}, BuiltinFamily::Atomic, 3, 3);
    add({"workgroupBarrier", "storageBarrier", "textureBarrier"}, BuiltinFamily::Barrier, 0, 0);
    add({"workgroupUniformLoad"}, BuiltinFamily::WorkgroupUniformLoad, 1, 1);
    add({"bitcast"}, BuiltinFamily::Bitcast, 1, 1);
    return t;
}

}  // namespace

const BuiltinSignature* builtin_signature(std::string_view name) {
    static const Table table = make_table();
    auto it = table.find(name);
    return it == table.end() ? nullptr : &it->second;
}

// The pointer leads into a constant array and stays valid for the whole run.
const PackInfo* pack_info(std::string_view name) {
    for (const auto& p : kPacks)
        if (name == p.name) return &p;
    return nullptr;
}

}  // namespace kestrum::wgsl
