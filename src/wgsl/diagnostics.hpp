#pragma once
// Where a compile error is and how it is shown: a range of the source, the offending text and
// the source line, with control characters escaped so that a file cannot drive the terminal.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::wgsl {

struct CompileError;

struct SourcePos {
    uint32_t line = 0;    // 1-based
    uint32_t column = 0;  // 1-based, in bytes
};

struct SourceRange {
    SourcePos start;
    SourcePos end;  // just past the last character
};

// The first error found while compiling a module; later errors are dropped because they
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

// The range of the token that starts at `pos` (one character when none does).
SourceRange token_range(std::string_view source, SourcePos pos);

// The error as the compiler reports it, with its range, offending text and source line.
CompileError make_compile_error(std::string_view source, const Diagnostics& diags);

// A source line as it can be shown on a terminal: control characters and bytes that are not
// UTF-8 written as escapes (tabs stay, so that a caret lines up), and a line longer than
// `width` cut to `width` characters around `column` with "..." where it was cut. `caret` is
// set to the 0-based display column of `column`.
std::string displayable_line(std::string_view line, uint32_t column, size_t width, size_t& caret);

}  // namespace kestrum::wgsl
