#pragma once
// Splits WGSL text into tokens with their line and column.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wgsl/ast.hpp"

namespace kestrum::wgsl {

enum class TokenKind { Ident, Int, Float, Punct, End };

struct Token {
    TokenKind kind = TokenKind::End;
    std::string text;
    SourcePos pos;
};

// The first error found while reading a module; later errors are dropped because they
// usually follow from the first.
struct Diagnostics {
    std::optional<SourcePos> pos;
    std::string message;
    bool failed() const { return pos.has_value(); }
    void error(SourcePos p, std::string msg) {
        if (pos) return;
        pos = p;
        message = std::move(msg);
    }
};

std::vector<Token> tokenize(std::string_view source, Diagnostics& diags);

}  // namespace kestrum::wgsl
