#pragma once
// Resolves names, gives every expression its type (abstract literals included), evaluates
// constant expressions and checks the rules of WGSL that the program relies on.
#include "wgsl/ast.hpp"
#include "wgsl/lexer.hpp"

namespace kestrum::wgsl {

void check_module(Program& module, Diagnostics& diags);

// The built-in structure types of atomicCompareExchangeWeak, modf and frexp carry this
// prefix in their name; the emitter declares them when an entry point uses them.
inline constexpr const char* kBuiltinStructPrefix = "__";

}  // namespace kestrum::wgsl
