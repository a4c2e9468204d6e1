#pragma once
// Splits WGSL text into tokens with their line and column.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wgsl/ast.hpp"
#include "wgsl/diagnostics.hpp"

namespace kestrum::wgsl {

enum class TokenKind { Ident, Int, Float, Punct, End };

// A token's text points into the source, which must outlive the tokens.
struct Token {
    TokenKind kind = TokenKind::End;
    std::string_view text;
    SourcePos pos;
};

std::vector<Token> tokenize(std::string_view source, Diagnostics& diags);

}  // namespace kestrum::wgsl
