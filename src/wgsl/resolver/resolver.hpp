#pragma once
// Resolves names, gives every expression its type (abstract literals included), evaluates
// constant expressions and checks the rules of WGSL that the program relies on.
#include "wgsl/ast.hpp"
#include "wgsl/diagnostics.hpp"

namespace kestrum::wgsl {

void check_module(Program& module, Diagnostics& diags);

// The override constants a checked override expression reads, directly or through the
// initializers of other overrides; each once.
void overrides_read(const Expr* e, std::vector<Decl*>& out);

// Built only from literals, constants and override constants: no variables, no user functions.
bool is_override_expression(const Expr* e);

// The value of an override expression when every override keeps its default; none when an
// override without default is read or the arithmetic fails.
std::optional<ConstValue> value_with_defaults(const Expr* e);

// The built-in structure types of atomicCompareExchangeWeak, modf and frexp carry this
// prefix in their name; the emitter declares them when an entry point uses them.
inline constexpr const char* kBuiltinStructPrefix = "__";

}  // namespace kestrum::wgsl
