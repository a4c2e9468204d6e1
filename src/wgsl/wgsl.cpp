#include "wgsl/wgsl.hpp"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "wgsl/checker.hpp"
#include "wgsl/glsl_emitter.hpp"
#include "wgsl/parser.hpp"
#include "wgsl/spirv_compiler.hpp"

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

// Compiled modules and SPIR-V of the process, keyed by the WGSL text. Entries are kept
// for the life of the process: the program compiles a bounded set of shader texts.
struct CachedSource {
    std::string source;
    std::optional<std::expected<Module, CompileError>> module;
    std::unordered_map<std::string, std::vector<uint32_t>> spirv;
    std::mutex lock;  // held while this text is compiled, so each text is compiled once
};

class SpirvCache {
public:
    std::shared_ptr<CachedSource> entry(std::string_view source) {
        size_t h = std::hash<std::string_view>{}(source);
        std::lock_guard g(lock_);
        auto range = entries_.equal_range(h);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second->source == source) return it->second;
        auto e = std::make_shared<CachedSource>();
        e->source = std::string(source);
        entries_.emplace(h, e);
        return e;
    }

private:
    std::mutex lock_;
    std::unordered_multimap<size_t, std::shared_ptr<CachedSource>> entries_;
};

SpirvCache& spirv_cache() {
    static SpirvCache cache;
    return cache;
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
    out.enables_f16 = std::find(program.enables.begin(), program.enables.end(), "f16") != program.enables.end();
    for (auto& d : program.decls) {
        if (d->kind != DeclKind::Function || d->stage < 0) continue;
        EntryPoint ep = emit_entry_point(program, *d, diags);
        if (diags.failed()) return std::unexpected(make_error(source, diags));
        out.entry_points.push_back(std::move(ep));
    }
    return out;
}

std::expected<std::vector<uint32_t>, CompileError> compile_entry_point_spirv(std::string_view source,
                                                                             std::string_view entry_point) {
    auto cached = spirv_cache().entry(source);
    std::lock_guard g(cached->lock);
    std::string name(entry_point);
    auto hit = cached->spirv.find(name);
    if (hit != cached->spirv.end()) return hit->second;
    if (!cached->module) cached->module = compile_module(source);
    const auto& module = *cached->module;
    if (!module) return std::unexpected(module.error());
    for (const EntryPoint& ep : module->entry_points) {
        if (ep.name != name) continue;
        auto words = glsl_to_spirv(ep.glsl, ep.stage, ep.name);
        if (!words) {
            CompileError e;
            e.message = fmt::format("internal error: the GLSL made for entry point '{}' was rejected: {}", name, words.error());
            return std::unexpected(e);
        }
        cached->spirv.emplace(name, *words);
        return *words;
    }
    CompileError e;
    e.message = fmt::format("entry point '{}' not found", name);
    return std::unexpected(e);
}

}  // namespace kestrum::wgsl
