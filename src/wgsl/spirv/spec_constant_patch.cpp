/*
 * Rewrites compiled SPIR-V according to two kinds of comment line in the GLSL. remap_spec_ids
 * replaces SpecId numbers through a table, and apply_workgroup_size_programs turns small postfix
 * programs into specialization-constant instructions that feed the workgroup size composite. For
 * the latter, Patcher scans for insertion points, compiles the programs into side lists, and
 * splices the lists in while copying the words. Without a matching line the words come back
 * unchanged. remap_spec_ids rewrites the SpecId decorations that Patcher adds too, so the order of
 * the two passes matters.
 */
#include "wgsl/spirv/spec_constant_patch.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <sstream>

namespace kestrum::wgsl {

namespace {

enum Op : uint32_t {
    OpTypeBool = 20,
    OpTypeInt = 21,
    OpConstant = 43,
    OpSpecConstantFalse = 49,
    OpSpecConstant = 50,
    OpSpecConstantComposite = 51,
    OpSpecConstantOp = 52,
    OpDecorate = 71,
    OpIAdd = 128,
    OpISub = 130,
    OpIMul = 132,
    OpUDiv = 134,
    OpSDiv = 135,
    OpUMod = 137,
    OpSRem = 138,
    OpSelect = 169,
    OpShiftRightLogical = 194,
    OpShiftRightArithmetic = 195,
    OpShiftLeftLogical = 196,
    OpBitwiseOr = 197,
    OpBitwiseXor = 198,
    OpBitwiseAnd = 199,
};
constexpr uint32_t kDecorationSpecId = 1;
constexpr uint32_t kDecorationBuiltIn = 11;
constexpr uint32_t kBuiltInWorkgroupSize = 25;
constexpr const char* kProgramPrefix = "// kx_workgroup_size ";

struct Instruction {
    size_t at;  // word index of the first word
    uint32_t opcode;
    uint32_t count;
};

// The first word of a SPIR-V instruction holds its length in words, itself included, in the high
// half and the opcode in the low half. OpTypeBool with one operand starts with (2 << 16) | 20 =
// 0x00020014.
std::vector<uint32_t> instruction(uint32_t opcode, std::initializer_list<uint32_t> operands) {
    std::vector<uint32_t> w{(static_cast<uint32_t>(operands.size() + 1) << 16) | opcode};
    w.insert(w.end(), operands);
    return w;
}

// The suffix i picks the signed operation, as in /i for OpSDiv. The tokens +, -, * and << need no
// such form, since two's complement gives the same bits either way.
std::optional<uint32_t> binary_opcode(const std::string& t) {
    static const std::map<std::string, uint32_t> ops = {
        {"+", OpIAdd}, {"-", OpISub}, {"*", OpIMul}, {"/", OpUDiv}, {"/i", OpSDiv}, {"%", OpUMod}, {"%i", OpSRem},
        {"<<", OpShiftLeftLogical}, {">>", OpShiftRightLogical}, {">>i", OpShiftRightArithmetic},
        {"&", OpBitwiseAnd}, {"|", OpBitwiseOr}, {"^", OpBitwiseXor}};
    auto it = ops.find(t);
    return it == ops.end() ? std::nullopt : std::optional<uint32_t>(it->second);
}

// Serves one module and one run. The positions found by scan refer to the original words, so w_
// may be edited in place but must not change its length before run has copied it out.
class Patcher {
public:
    explicit Patcher(std::vector<uint32_t> words) : w_(std::move(words)) {}

    std::expected<std::vector<uint32_t>, std::string> run(const std::vector<std::pair<int, std::string>>& programs) {
        if (w_.size() < 5) return std::unexpected("the SPIR-V is too short");
        if (auto r = scan(); !r) return std::unexpected(r.error());
        // Word 3 of the five-word header is the bound that all ids stay below. New ids are taken
        // from there upward, and the raised bound goes back into the header at the end.
        bound_ = w_[3];
        // SPIR-V ids are never 0, so 0 marks an axis without a program, which keeps the constant
        // it already has. If two programs name the same axis, the later one wins.
        std::vector<uint32_t> results(3, 0);
        for (const auto& [axis, program] : programs) {
            auto id = compile(program);
            if (!id) return std::unexpected(id.error());
            results[axis] = *id;
        }
        // The composite's words are its opcode, type and id, then x, y and z: axis 1 sits at
        // composite_at_ + 4.
        for (int k = 0; k < 3; ++k)
            if (results[k]) w_[composite_at_ + 3 + k] = results[k];
        std::vector<uint32_t> out;
        out.reserve(w_.size() + decorations_.size() + leaves_.size() + operations_.size());
        // Positions are those of the old words. Decorations join the decoration section, leaves
        // follow the uint type they use, and operations come right before the composite that uses
        // them, so each new id is defined before its use. If the composite directly follows the
        // uint type, both lists land at the same place, and the leaves must still be inserted
        // first.
        for (size_t at = 0; at < w_.size(); ++at) {
            if (at == decorate_end_) out.insert(out.end(), decorations_.begin(), decorations_.end());
            if (at == uint_end_) out.insert(out.end(), leaves_.begin(), leaves_.end());
            if (at == composite_at_) out.insert(out.end(), operations_.begin(), operations_.end());
            // OpTypeBool is two words long. The old copy is dropped because leaves_ already holds
            // the type. The test comes after the insertions, so a list due at this very position
            // is still written.
            if (moved_bool_at_ && at >= moved_bool_at_ && at < moved_bool_at_ + 2) continue;
            out.push_back(w_[at]);
        }
        out[3] = bound_;
        return out;
    }

private:
    // The decoration gives only the id of the workgroup size composite, so a second walk looks for
    // the instruction that defines that id and, on the way, for the uint and bool types.
    std::expected<void, std::string> scan() {
        std::optional<uint32_t> composite;
        std::vector<Instruction> all;
        for (size_t at = 5; at < w_.size();) {
            uint32_t count = w_[at] >> 16;
            // A count of 0 would keep the loop in place forever, and one past the end would lead
            // to reads outside the words.
            if (count == 0 || at + count > w_.size()) return std::unexpected("the SPIR-V is damaged");
            all.push_back({at, w_[at] & 0xffff, count});
            at += count;
        }
        for (const auto& i : all)
            if (i.opcode == OpDecorate && i.count == 4 && w_[i.at + 2] == kDecorationBuiltIn && w_[i.at + 3] == kBuiltInWorkgroupSize) {
                composite = w_[i.at + 1];
                decorate_end_ = i.at + i.count;
            }
        if (!composite) return std::unexpected("the SPIR-V has no workgroup size constant");
        for (const auto& i : all) {
            // Width 32 and signedness 0 mean a 32-bit unsigned integer. The first one found is
            // used for all new integer constants.
            if (i.opcode == OpTypeInt && i.count == 4 && w_[i.at + 2] == 32 && w_[i.at + 3] == 0 && !uint_) {
                uint_ = w_[i.at + 1];
                uint_end_ = i.at + i.count;
            }
            if (i.opcode == OpTypeBool) {
                bool_ = w_[i.at + 1];
                bool_at_ = i.at;
            }
            if (i.opcode == OpSpecConstantComposite && i.count == 6 && w_[i.at + 2] == *composite) composite_at_ = i.at;
        }
        // Index 0 lies in the header, so it can stand for not found. The uint type has to come
        // before the composite because the new constants need the one and are needed by the other.
        if (!uint_ || !composite_at_ || uint_end_ > composite_at_) return std::unexpected("the SPIR-V workgroup size has an unexpected form");
        return {};
    }

    uint32_t fresh() { return bound_++; }

    // The bool type, defined before the new constants: made, or moved up from where glslang
    // put it (a type depends on nothing).
    uint32_t bool_type() {
        // A bool type ahead of the insertion point serves as it stands. Once the type has been
        // made or moved, bool_at_ is 0, so later calls return here too.
        if (bool_ && bool_at_ < uint_end_) return *bool_;
        if (!bool_) bool_ = fresh();
        if (bool_at_) moved_bool_at_ = bool_at_;
        bool_at_ = 0;
        // A moved type keeps its id, so the instructions that already refer to it stay valid.
        auto t = instruction(OpTypeBool, {*bool_});
        leaves_.insert(leaves_.begin(), t.begin(), t.end());
        return *bool_;
    }

    void add(std::vector<uint32_t>& to, const std::vector<uint32_t>& words) { to.insert(to.end(), words.begin(), words.end()); }

    // If the same id and default came up before, on this axis or another, the earlier constant is
    // returned and nothing is added.
    uint32_t spec_constant(uint32_t spec_id, uint32_t default_bits) {
        auto key = std::make_pair(spec_id, default_bits);
        if (auto it = specs_.find(key); it != specs_.end()) return it->second;
        uint32_t id = fresh();
        add(leaves_, instruction(OpSpecConstant, {*uint_, id, default_bits}));
        add(decorations_, instruction(OpDecorate, {id, kDecorationSpecId, spec_id}));
        return specs_[key] = id;
    }

    // OpSpecConstantFalse carries no value word: the constant is false until the pipeline supplies
    // a value for spec_id.
    uint32_t flag(uint32_t spec_id) {
        uint32_t type = bool_type();
        uint32_t id = fresh();
        add(leaves_, instruction(OpSpecConstantFalse, {type, id}));
        add(decorations_, instruction(OpDecorate, {id, kDecorationSpecId, spec_id}));
        return id;
    }

    // Runs a postfix program on a stack of SPIR-V ids, not numbers. In "s3:8 c2 *", s3:8 pushes a
    // specialization constant with id 3 and default 8, c2 pushes the constant 2, and * pops both
    // and pushes the id of a new multiply operation. That last id is the result. A program with a
    // single leaf adds no operation.
    std::expected<uint32_t, std::string> compile(const std::string& program) {
        std::vector<uint32_t> stack;
        std::istringstream in(program);
        std::string t;
        auto pop = [&]() {
            uint32_t v = stack.back();
            stack.pop_back();
            return v;
        };
        while (in >> t) {
            if (t[0] == 'c' && t.size() > 1) {
                uint32_t id = fresh();
                add(leaves_, instruction(OpConstant, {*uint_, id, static_cast<uint32_t>(std::stoul(t.substr(1)))}));
                stack.push_back(id);
            } else if (t[0] == 's' && t.find(':') != std::string::npos) {
                // For "s12:64" the colon is at index 3, so the id is 12 and the default 64.
                size_t colon = t.find(':');
                stack.push_back(spec_constant(static_cast<uint32_t>(std::stoul(t.substr(1, colon - 1))),
                                              static_cast<uint32_t>(std::stoul(t.substr(colon + 1)))));
            } else if (t[0] == 'b' && t.size() > 1) {
                stack.push_back(flag(static_cast<uint32_t>(std::stoul(t.substr(1)))));
            } else if (t == "?") {
                if (stack.size() < 3) return std::unexpected("bad workgroup size program");
                // Operands come off in reverse. In "b5 c8 c4 ?" the top value 4 is taken when the
                // flag is false, 8 when it is true, and the flag itself comes off last.
                uint32_t otherwise = pop(), given = pop(), cond = pop();
                uint32_t id = fresh();
                add(operations_, instruction(OpSpecConstantOp, {*uint_, id, OpSelect, cond, given, otherwise}));
                stack.push_back(id);
            } else if (auto op = binary_opcode(t)) {
                if (stack.size() < 2) return std::unexpected("bad workgroup size program");
                // The right operand was pushed last, so b is popped first: "c8 c2 -" computes 8 -
                // 2.
                uint32_t b = pop(), a = pop();
                uint32_t id = fresh();
                add(operations_, instruction(OpSpecConstantOp, {*uint_, id, *op, a, b}));
                stack.push_back(id);
            } else {
                return std::unexpected(fmt::format("bad workgroup size token '{}'", t));
            }
        }
        // An empty program leaves no value, and one with too few operators leaves several. Neither
        // names a single result.
        if (stack.size() != 1) return std::unexpected("bad workgroup size program");
        return stack[0];
    }

    std::vector<uint32_t> w_;
    uint32_t bound_ = 0;
    std::optional<uint32_t> uint_, bool_;
    // Word indices into the original w_, with 0 for not found. moved_bool_at_ stays 0 unless an
    // existing bool type has to move.
    size_t uint_end_ = 0, decorate_end_ = 0, composite_at_ = 0, bool_at_ = 0, moved_bool_at_ = 0;
    std::vector<uint32_t> decorations_, leaves_, operations_;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> specs_;
};

// The real id of every GLSL constant id, from the "// kx_spec_ids" line.
std::vector<uint32_t> real_spec_ids(const std::string& glsl) {
    constexpr const char* prefix = "// kx_spec_ids";
    std::vector<uint32_t> ids;
    // Only the first such line counts. "// kx_spec_ids 7 300" gives {7, 300}, and reading stops at
    // the first thing that is not a number.
    size_t at = glsl.find(prefix);
    if (at == std::string::npos) return ids;
    size_t end = glsl.find('\n', at);
    std::istringstream in(glsl.substr(at + std::char_traits<char>::length(prefix), end == std::string::npos ? std::string::npos : end - at));
    for (uint32_t id; in >> id;) ids.push_back(id);
    return ids;
}

}  // namespace

std::expected<std::vector<uint32_t>, std::string> remap_spec_ids(std::vector<uint32_t> words, const std::string& glsl) {
    auto ids = real_spec_ids(glsl);
    if (ids.empty()) return words;
    // Starts after the five-word header. Ids are replaced one word for one word, so no instruction
    // moves and the walk can edit in place.
    for (size_t at = 5; at < words.size();) {
        uint32_t count = words[at] >> 16;
        if (count == 0 || at + count > words.size()) return std::unexpected("the SPIR-V is damaged");
        if ((words[at] & 0xffff) == OpDecorate && count == 4 && words[at + 2] == kDecorationSpecId) {
            // The old id is an index into the table: with {7, 300}, id 1 becomes 300, while id 2
            // is an error.
            if (words[at + 3] >= ids.size()) return std::unexpected("a specialization constant id has no real id");
            words[at + 3] = ids[words[at + 3]];
        }
        at += count;
    }
    return words;
}

std::expected<std::vector<uint32_t>, std::string> apply_workgroup_size_programs(std::vector<uint32_t> words,
                                                                                const std::string& glsl) {
    std::vector<std::pair<int, std::string>> programs;
    // "// kx_workgroup_size 1 s3:8 c2 *" gives axis 1 and the program " s3:8 c2 *", whose leading
    // space the token reader skips.
    for (size_t at = glsl.find(kProgramPrefix); at != std::string::npos; at = glsl.find(kProgramPrefix, at + 1)) {
        size_t start = at + std::char_traits<char>::length(kProgramPrefix);
        size_t end = glsl.find('\n', start);
        std::string line = glsl.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // The axis indexes the three result slots in Patcher::run, so only 0, 1 and 2 may pass.
        if (line.empty() || line[0] < '0' || line[0] > '2') return std::unexpected("bad workgroup size line");
        programs.emplace_back(line[0] - '0', line.substr(1));
    }
    if (programs.empty()) return words;
    return Patcher(std::move(words)).run(programs);
}

}  // namespace kestrum::wgsl
