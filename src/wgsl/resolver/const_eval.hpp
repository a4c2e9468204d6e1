#pragma once
// Evaluation of WGSL constant expressions on ConstValue trees.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "wgsl/ast.hpp"

namespace kestrum::wgsl {

// Composite values larger than this are refused rather than built element by element.
inline constexpr uint64_t kMaxConstElements = 1u << 16;

// Converts a value to `target` (same shape), checking that integers fit.
std::expected<ConstValue, std::string> convert_value(const ConstValue& v, const Type* target);
// Explicit conversions (`i32(x)`, `u32(x)`): floats saturate, i32 and u32 keep their bits.
std::expected<ConstValue, std::string> convert_value_explicit(const ConstValue& v, const Type* target);
std::expected<ConstValue, std::string> zero_value(const Type* t);
std::expected<ConstValue, std::string> fold_unary(const std::string& op, const ConstValue& v, const Type* result);
// `a` and `b` already have the operand types the checker chose; vector-scalar mixes are allowed.
std::expected<ConstValue, std::string> fold_binary(const std::string& op, const ConstValue& a, const ConstValue& b,
                                                   const Type* result);
// min, max, abs, clamp, select on scalars and vectors; an empty result when not foldable.
std::optional<ConstValue> fold_builtin(const std::string& name, const std::vector<const ConstValue*>& args,
                                       const Type* result);
ConstValue splat(const ConstValue& scalar, const Type* vec_type);

}  // namespace kestrum::wgsl
