#include "wgsl/spirv_compiler.hpp"

#include <shaderc/shaderc.h>

#include <cstring>
#include <memory>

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

}  // namespace

std::expected<std::vector<uint32_t>, std::string> glsl_to_spirv(const std::string& glsl, Stage stage,
                                                                 const std::string& entry_name) {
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
    std::vector<uint32_t> words(n / 4);
    std::memcpy(words.data(), bytes, words.size() * 4);
    return words;
}

}  // namespace kestrum::wgsl
