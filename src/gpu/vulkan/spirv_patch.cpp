/*
 * Copies a SPIR-V module in one forward pass and rewrites its uninitialized workgroup variables on
 * the way. One pass is enough because SPIR-V declares a type before its users, so the pointee is
 * already recorded when a variable needs it.
 */
#include "gpu/vulkan/spirv_patch.hpp"

#include <unordered_map>

namespace kestrum::gpu {

namespace {

constexpr uint32_t magic = 0x07230203;
constexpr uint32_t op_type_pointer = 32;
constexpr uint32_t op_constant_null = 46;
constexpr uint32_t op_variable = 59;
constexpr uint32_t storage_workgroup = 4;
constexpr size_t header_words = 5;

}  // namespace

std::vector<uint32_t> zero_initialize_workgroup_variables(std::span<const uint32_t> spirv) {
    std::vector<uint32_t> original(spirv.begin(), spirv.end());
    if (spirv.size() < header_words || spirv[0] != magic) return original;
    std::vector<uint32_t> out(spirv.begin(), spirv.begin() + header_words);
    uint32_t bound = spirv[3];
    std::unordered_map<uint32_t, uint32_t> pointee_of;  // pointer type id -> pointee type id
    std::unordered_map<uint32_t, uint32_t> null_of;     // type id -> its OpConstantNull id
    size_t at = header_words;
    while (at < spirv.size()) {
        const uint32_t word_count = spirv[at] >> 16;
        const uint32_t opcode = spirv[at] & 0xffff;
        // A zero count would stall the loop and an oversized one would read past the end; the
        // partial output is dropped.
        if (word_count == 0 || at + word_count > spirv.size()) return original;
        const uint32_t* ins = &spirv[at];
        if (opcode == op_type_pointer && word_count == 4) pointee_of[ins[1]] = ins[3];
        // Four words means no initializer operand; a variable with a fifth word already has one
        // and is copied as it is.
        const bool uninitialised_shared =
            opcode == op_variable && word_count == 4 && ins[3] == storage_workgroup;
        if (uninitialised_shared && pointee_of.count(ins[1])) {
            const uint32_t type = pointee_of[ins[1]];
            auto found = null_of.find(type);
            if (found == null_of.end()) {
                // With a bound of 50, the null takes id 50 and the header ends up with 51. Later
                // variables of the same type share this constant.
                const uint32_t id = bound++;
                out.insert(out.end(), {(3u << 16) | op_constant_null, type, id});
                found = null_of.emplace(type, id).first;
            }
            out.insert(out.end(), {(5u << 16) | op_variable, ins[1], ins[2], ins[3], found->second});
        } else {
            out.insert(out.end(), ins, ins + word_count);
        }
        at += word_count;
    }
    out[3] = bound;
    return out;
}

}  // namespace kestrum::gpu
