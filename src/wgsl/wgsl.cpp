/*
 * Turns WGSL text into a Module by parsing it, checking it and emitting an entry point for each
 * function that has a stage. The steps share one Program and one Diagnostics, and the first step
 * that fails ends the compilation.
 */
#include "wgsl/wgsl.hpp"

#include "wgsl/resolver/resolver.hpp"
#include "wgsl/diagnostics.hpp"
#include "wgsl/writer/glsl_writer.hpp"
#include "wgsl/reader/parser.hpp"
#include "wgsl/reflection.hpp"

namespace kestrum::wgsl {

std::expected<Module, CompileError> compile_module(std::string_view source) {
    Program program;
    Diagnostics diags;
    parse_module(source, program, diags);
    // Checking is skipped after a failed parse, and the parse errors are returned below.
    if (!diags.failed()) check_module(program, diags);
    if (diags.failed()) return std::unexpected(make_compile_error(source, diags));
    Module out;
    out.overrides = module_overrides(program);
    out.enables_f16 = program.has_enable("f16");
    out.enables_f16_round_to_nearest_even = program.has_enable(kF16RoundToNearestEvenExtension);
    for (auto& d : program.decls) {
        // A negative stage marks a function that is not an entry point.
        if (d->kind != DeclKind::Function || d->stage < 0) continue;
        EntryPoint ep = emit_entry_point(program, *d, diags);
        // Emitting can fail too, and then the entry points made so far are dropped.
        if (diags.failed()) return std::unexpected(make_compile_error(source, diags));
        out.entry_points.push_back(std::move(ep));
    }
    return out;
}

}  // namespace kestrum::wgsl
