#pragma once
// Recursive-descent parser from WGSL tokens to the syntax tree.
#include <string_view>

#include "wgsl/ast.hpp"
#include "wgsl/reader/lexer.hpp"

namespace kestrum::wgsl {

// Fills `module` with the declarations of `source`; the first error goes to `diags`.
void parse_module(std::string_view source, Program& module, Diagnostics& diags);

}  // namespace kestrum::wgsl
