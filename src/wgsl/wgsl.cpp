#include "wgsl/wgsl.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "wgsl/checker.hpp"
#include "wgsl/glsl_emitter.hpp"
#include "wgsl/parser.hpp"
#include "wgsl/reflection.hpp"

namespace kestrum::wgsl {

namespace {

std::string source_line(std::string_view source, uint32_t line) {
    uint32_t current = 1;
    size_t start = 0;
    for (size_t i = 0; i < source.size() && current < line; ++i) {
        if (source[i] == '\n') {
            ++current;
            start = i + 1;
        }
    }
    if (current != line || start > source.size()) return {};
    size_t end = source.find('\n', start);
    std::string s(source.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!s.empty() && s.back() == '\r') s.pop_back();
    return s;
}

CompileError make_error(std::string_view source, const Diagnostics& d) {
    CompileError e;
    e.line = d.pos ? d.pos->line : 0;
    e.column = d.pos ? d.pos->column : 0;
    e.source_line = source_line(source, e.line);
    e.message = d.message;
    return e;
}

}  // namespace

std::string CompileError::text() const {
    std::string caret;
    for (uint32_t k = 1; k < column && k - 1 < source_line.size(); ++k) caret += source_line[k - 1] == '\t' ? '\t' : ' ';
    if (line == 0) return message;
    return fmt::format("{}:{}: {}\n  {}\n  {}^", line, column, message, source_line, caret);
}

std::expected<Module, CompileError> compile_module(std::string_view source) {
    Program program;
    Diagnostics diags;
    parse_module(source, program, diags);
    if (!diags.failed()) check_module(program, diags);
    if (diags.failed()) return std::unexpected(make_error(source, diags));
    Module out;
    out.overrides = module_overrides(program);
    out.enables_f16 = std::find(program.enables.begin(), program.enables.end(), "f16") != program.enables.end();
    for (auto& d : program.decls) {
        if (d->kind != DeclKind::Function || d->stage < 0) continue;
        EntryPoint ep = emit_entry_point(program, *d, diags);
        if (diags.failed()) return std::unexpected(make_error(source, diags));
        out.entry_points.push_back(std::move(ep));
    }
    return out;
}

}  // namespace kestrum::wgsl
