// SPIR-V of whole modules: each WGSL text goes through the front end once, its entry points
// are compiled side by side on worker threads (or read from the disk cache), and the results
// stay in memory for the life of the process.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/par.hpp"
#include "wgsl/spirv/shaderc_compiler.hpp"
#include "wgsl/spirv/spirv_disk_cache.hpp"
#include "wgsl/spirv/spec_constant_patch.hpp"
#include "wgsl/wgsl.hpp"

namespace kestrum::wgsl {

namespace {

using SpirvResult = std::expected<std::vector<uint32_t>, CompileError>;

struct CachedSource {
    std::string source;
    std::mutex lock;  // held while this text is compiled, so each text is compiled once
    std::optional<std::expected<Module, CompileError>> module;  // the front end's result
    bool compiled = false;                                     // SPIR-V made for every entry point
    std::unordered_map<std::string, SpirvResult> spirv;        // by entry point name
};

// Entries are kept for the life of the process: the program compiles a bounded set of texts.
class SourceCache {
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

SourceCache& source_cache() {
    static SourceCache cache;
    return cache;
}

SpirvResult entry_point_spirv(const EntryPoint& ep, const std::filesystem::path& disk_cache) {
    if (auto hit = load_disk_spirv(disk_cache, ep.glsl, ep.stage)) return std::move(*hit);
    auto words = glsl_to_spirv(ep.glsl, ep.stage, ep.name);
    if (words) words = remap_spec_ids(std::move(*words), ep.glsl);
    if (words) words = apply_workgroup_size_programs(std::move(*words), ep.glsl);
    if (!words) {
        CompileError e;
        e.message = fmt::format("internal error: the GLSL made for entry point '{}' was rejected: {}", ep.name, words.error());
        return std::unexpected(e);
    }
    store_disk_spirv(disk_cache, ep.glsl, ep.stage, *words);
    return std::move(*words);
}

const std::expected<Module, CompileError>& front_end(CachedSource& cached) {
    if (!cached.module) cached.module = compile_module(cached.source);
    return *cached.module;
}

void compile_source(CachedSource& cached) {
    const auto& module = front_end(cached);
    cached.compiled = true;
    if (!module) return;
    const auto& eps = module->entry_points;
    std::vector<std::optional<SpirvResult>> results(eps.size());
    const auto disk_cache = spirv_disk_cache_directory();
    par_dynamic(eps.size(), par_worker_limit(), [&](size_t k) { results[k] = entry_point_spirv(eps[k], disk_cache); },
                "a shader compiler thread failed");
    for (size_t k = 0; k < eps.size(); ++k) cached.spirv.emplace(eps[k].name, std::move(*results[k]));
}

std::shared_ptr<CachedSource> compiled_source(std::string_view source) {
    auto cached = source_cache().entry(source);
    std::lock_guard g(cached->lock);
    if (!cached->compiled) compile_source(*cached);
    return cached;
}

}  // namespace

std::expected<Module, CompileError> compile_module_cached(std::string_view source) {
    auto cached = source_cache().entry(source);
    std::lock_guard g(cached->lock);
    return front_end(*cached);
}

std::expected<void, CompileError> compile_module_spirv(std::string_view source) {
    auto cached = compiled_source(source);
    if (!*cached->module) return std::unexpected(cached->module->error());
    for (const auto& [name, result] : cached->spirv)
        if (!result) return std::unexpected(result.error());
    return {};
}

std::expected<std::vector<uint32_t>, CompileError> compile_entry_point_spirv(std::string_view source,
                                                                             std::string_view entry_point) {
    auto cached = compiled_source(source);
    if (!*cached->module) return std::unexpected(cached->module->error());
    auto hit = cached->spirv.find(std::string(entry_point));
    if (hit != cached->spirv.end()) return hit->second;
    CompileError e;
    e.message = fmt::format("entry point '{}' not found", entry_point);
    return std::unexpected(e);
}

}  // namespace kestrum::wgsl
