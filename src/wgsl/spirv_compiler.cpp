/*
 * Compiles WGSL entry points to SPIR-V and remembers the results for the life of the process.
 * compile_entry_point_spirv finds the entry of the source text, takes that entry's lock and, on a
 * miss, compiles the module and passes the named entry point's GLSL to glsl_to_spirv. Two locks
 * share the work: the one in SpirvCache covers only the lookup, the one in CachedSource the
 * compilation. Different texts can thus compile in parallel, while callers with the same text wait
 * for each other.
 */
#include "wgsl/spirv_compiler.hpp"

#include <fmt/format.h>
#include <shaderc/shaderc.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace kestrum::wgsl {

namespace {

shaderc_shader_kind shader_kind(Stage stage) {
    switch (stage) {
        case Stage::Vertex: return shaderc_vertex_shader;
        case Stage::Fragment: return shaderc_fragment_shader;
        default: return shaderc_compute_shader;
    }
}

struct CompilerDeleter {
    void operator()(shaderc_compiler* c) const { shaderc_compiler_release(c); }
};
struct OptionsDeleter {
    void operator()(shaderc_compile_options* o) const { shaderc_compile_options_release(o); }
};
struct ResultDeleter {
    void operator()(shaderc_compilation_result* r) const { shaderc_result_release(r); }
};

// Compiled modules and SPIR-V of the process, keyed by the WGSL text. Entries are kept
// for the life of the process: the program compiles a bounded set of shader texts.
struct CachedSource {
    std::string source;
    // Empty until first use, then either the module or its error, so a text that fails is not
    // compiled again.
    std::optional<std::expected<Module, CompileError>> module;
    // Keyed by entry point name. Only successful results go in.
    std::unordered_map<std::string, std::vector<uint32_t>> spirv;
    std::mutex lock;  // held while this text is compiled, so each text is compiled once
};

class SpirvCache {
public:
    // Different texts can share a hash, so the multimap keeps them all and the full text decides.
    // A new entry is returned uncompiled, and the caller fills it under the entry's own lock.
    std::shared_ptr<CachedSource> entry(std::string_view source) {
        size_t h = std::hash<std::string_view>{}(source);
        std::lock_guard g(lock_);
        auto range = entries_.equal_range(h);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second->source == source) return it->second;
        auto e = std::make_shared<CachedSource>();
        // Set before the entry becomes visible and not changed afterwards, so lookups can compare
        // it without taking the entry's lock.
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

std::expected<std::vector<uint32_t>, std::string> glsl_to_spirv(const std::string& glsl, Stage stage,
                                                                 const std::string& entry_name) {
    // Compiler, options and result belong to this call alone, and their owners release them on
    // every return path.
    std::unique_ptr<shaderc_compiler, CompilerDeleter> compiler(shaderc_compiler_initialize());
    std::unique_ptr<shaderc_compile_options, OptionsDeleter> options(shaderc_compile_options_initialize());
    if (!compiler || !options) return std::unexpected("shaderc could not be initialised");
    shaderc_compile_options_set_source_language(options.get(), shaderc_source_language_glsl);
    shaderc_compile_options_set_target_env(options.get(), shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_1);
    shaderc_compile_options_set_optimization_level(options.get(), shaderc_optimization_level_zero);
    std::unique_ptr<shaderc_compilation_result, ResultDeleter> result(
        shaderc_compile_into_spv(compiler.get(), glsl.data(), glsl.size(), shader_kind(stage), entry_name.c_str(),
                                 "main", options.get()));
    if (!result) return std::unexpected("shaderc returned no result");
    if (shaderc_result_get_compilation_status(result.get()) != shaderc_compilation_status_success)
        return std::unexpected(std::string(shaderc_result_get_error_message(result.get())));
    const char* bytes = shaderc_result_get_bytes(result.get());
    size_t n = shaderc_result_get_length(result.get());
    // The length counts bytes, four to a word. The copy outlives the result object that owns the
    // buffer.
    std::vector<uint32_t> words(n / 4);
    std::memcpy(words.data(), bytes, words.size() * 4);
    return words;
}

std::expected<std::vector<uint32_t>, CompileError> compile_entry_point_spirv(std::string_view source,
                                                                             std::string_view entry_point) {
    auto cached = spirv_cache().entry(source);
    std::lock_guard g(cached->lock);
    std::string name(entry_point);
    auto hit = cached->spirv.find(name);
    // Returns a copy, so the caller may change its words without touching the cache.
    if (hit != cached->spirv.end()) return hit->second;
    if (!cached->module) cached->module = compile_module(source);
    const auto& module = *cached->module;
    if (!module) return std::unexpected(module.error());
    for (const EntryPoint& ep : module->entry_points) {
        if (ep.name != name) continue;
        auto words = glsl_to_spirv(ep.glsl, ep.stage, ep.name);
        // The WGSL has passed its checks by now, so a rejection concerns the generated GLSL and is
        // reported as an internal error. Nothing is stored, and the next call tries again.
        if (!words) {
            CompileError e;
            e.message = fmt::format("internal error: the GLSL made for entry point '{}' was rejected: {}", name, words.error());
            return std::unexpected(e);
        }
        cached->spirv.emplace(name, *words);
        return *words;
    }
    // Reached when the module is valid but has no entry point of this name. The module stays
    // cached for other names.
    CompileError e;
    e.message = fmt::format("entry point '{}' not found", name);
    return std::unexpected(e);
}

}  // namespace kestrum::wgsl
