/*
 * Turns GLSL text into SPIR-V words through shaderc and describes the settings that shape the
 * result. glsl_to_spirv borrows the process-wide compiler, builds its own options and result for
 * each call, and hands back either a copy of the words or an error text.
 * spirv_compiler_fingerprint joins the glslang version, the SPIR-V version, the target and the
 * optimization level into one string that is built once.
 */
#include "wgsl/spirv/shaderc_compiler.hpp"

#include <fmt/format.h>
#include <glslang/build_info.h>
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

struct OptionsDeleter {
    void operator()(shaderc_compile_options* o) const { shaderc_compile_options_release(o); }
};
struct ResultDeleter {
    void operator()(shaderc_compilation_result* r) const { shaderc_result_release(r); }
};

// Releasing the last shaderc compiler tears glslang down, and the next one rebuilds its
// built-in symbol tables (over 100 ms): the process keeps one compiler for its whole life.
shaderc_compiler_t process_compiler() {
    // The static is initialised once even when several threads race to the first call. A null from
    // a failed start is kept as well, which is why glsl_to_spirv tests the pointer on each call.
    static shaderc_compiler_t compiler = shaderc_compiler_initialize();
    return compiler;
}

}  // namespace

const std::string& spirv_compiler_fingerprint() {
    static const std::string text = [] {
        unsigned version = 0, revision = 0;
        shaderc_get_spv_version(&version, &revision);
        // The words vulkan1.1 and O0 repeat by hand the options set in glsl_to_spirv. Change them
        // together, or SPIR-V made with the old options would still match the key.
        return fmt::format("glslang {}.{}.{}{} spirv {:x}.{} vulkan1.1 O0", GLSLANG_VERSION_MAJOR, GLSLANG_VERSION_MINOR,
                           GLSLANG_VERSION_PATCH, GLSLANG_VERSION_FLAVOR, version, revision);
    }();
    return text;
}

std::expected<std::vector<uint32_t>, std::string> glsl_to_spirv(const std::string& glsl, Stage stage,
                                                                 const std::string& entry_name) {
    shaderc_compiler_t compiler = process_compiler();
    std::unique_ptr<shaderc_compile_options, OptionsDeleter> options(shaderc_compile_options_initialize());
    if (!compiler || !options) return std::unexpected("shaderc could not be initialised");
    shaderc_compile_options_set_source_language(options.get(), shaderc_source_language_glsl);
    shaderc_compile_options_set_target_env(options.get(), shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_1);
    shaderc_compile_options_set_optimization_level(options.get(), shaderc_optimization_level_zero);
    std::unique_ptr<shaderc_compilation_result, ResultDeleter> result(
        shaderc_compile_into_spv(compiler, glsl.data(), glsl.size(), shader_kind(stage), entry_name.c_str(), "main",
                                 options.get()));
    if (!result) return std::unexpected("shaderc returned no result");
    if (shaderc_result_get_compilation_status(result.get()) != shaderc_compilation_status_success)
        return std::unexpected(std::string(shaderc_result_get_error_message(result.get())));
    const char* bytes = shaderc_result_get_bytes(result.get());
    size_t n = shaderc_result_get_length(result.get());
    // The length is in bytes, so 20 bytes make 5 words. They are copied because the result object
    // frees its buffer when this function returns.
    std::vector<uint32_t> words(n / 4);
    std::memcpy(words.data(), bytes, words.size() * 4);
    return words;
}

}  // namespace kestrum::wgsl
