#pragma once
// Public face of the WGSL compiler: WGSL text in, per-entry-point GLSL 4.50 and
// SPIR-V out, with the reflection the GPU interface builds layouts from.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrum::wgsl {

enum class Stage { Compute, Vertex, Fragment };

// Our own extension (`enable kestrum_f16_round_to_nearest_even;`, beside `enable f16;`): every
// f32-to-f16 conversion of the module rounds to nearest even, declared to the driver as the
// SPIR-V rounding mode of 16-bit floats. Only for devices that can promise it.
inline constexpr std::string_view kF16RoundToNearestEvenExtension = "kestrum_f16_round_to_nearest_even";

enum class BindingKind {
    UniformBuffer,
    StorageBufferRead,       // var<storage, read>
    StorageBufferReadWrite,  // var<storage, read_write>
    Sampler,
    ComparisonSampler,
    SampledTexture,
    DepthTexture,
    StorageTexture,
};

enum class TextureDimension { None, D1, D2, D2Array, Cube, CubeArray, D3 };
enum class TextureSampleType { None, Float, UnfilterableFloat, Depth, Sint, Uint };

struct Binding {
    std::string name;  // the WGSL name of the module-scope variable
    uint32_t group = 0;
    uint32_t binding = 0;
    BindingKind kind = BindingKind::UniformBuffer;
    // Buffers: the size of the fixed part; for a runtime-sized array the size with
    // one element (WebGPU's minimum binding size).
    uint64_t min_binding_size = 0;
    TextureDimension dimension = TextureDimension::None;
    TextureSampleType sample_type = TextureSampleType::None;
    bool multisampled = false;
    std::string storage_format;  // e.g. "rgba8unorm" for storage textures
    std::string storage_access;  // "read", "write", "read_write" for storage textures
};

enum class ScalarType { Bool, I32, U32, F32, F16 };

struct OverrideConstant {
    std::string name;
    uint32_t id = 0;  // @id(n), or the id the compiler assigned
    ScalarType type = ScalarType::F32;
    std::optional<double> default_value;  // none: the pipeline must supply it
    // For an override whose default is computed from other overrides (`override HALF = WGB / 2u;`):
    // a bool specialization constant the pipeline sets to true when it gives this one a value.
    std::optional<uint32_t> given_flag_id;
};

struct StageVariable {
    std::string name;
    uint32_t location = 0;
    ScalarType component_type = ScalarType::F32;
    uint32_t components = 1;  // 1..4
};

struct EntryPoint {
    std::string name;
    Stage stage = Stage::Compute;
    uint32_t workgroup_size[3] = {1, 1, 1};  // for an override dimension: the constant's default (1 without one)
    // Per dimension, the name of the override constant that sets it (`@workgroup_size(WGB)`),
    // empty when the size is fixed; the pipeline's value for that constant is the size.
    std::string workgroup_size_overrides[3];
    std::vector<Binding> bindings;           // only those this entry point reaches, sorted by (group, binding)
    std::vector<OverrideConstant> overrides; // only those this entry point reaches
    std::vector<StageVariable> inputs;       // vertex inputs / fragment inputs
    std::vector<StageVariable> outputs;      // vertex outputs / fragment outputs
    bool uses_f16 = false;
    std::string glsl;                        // the generated GLSL 4.50 source
};

struct Module {
    std::vector<EntryPoint> entry_points;
    // Every override the module declares, reached by an entry point or not: a pipeline may set
    // any of them.
    std::vector<OverrideConstant> overrides;
    bool enables_f16 = false;
    bool enables_f16_round_to_nearest_even = false;
};

struct CompileError {
    uint32_t line = 0;    // 1-based
    uint32_t column = 0;  // 1-based
    uint32_t end_line = 0, end_column = 0;  // just past the offending text
    std::string offending_text;
    std::string source_line;
    std::string message;
    // "line:column: message\n  source line\n  ^", the source line with control characters
    // escaped and, when long, cut to about 120 characters around the column.
    std::string text() const;
};

// Parses and checks a WGSL module, and produces reflection and GLSL for every entry point.
std::expected<Module, CompileError> compile_module(std::string_view source);

// As compile_module, through the process's cache of texts that compile_entry_point_spirv
// also uses: a text met again (or later compiled to SPIR-V) goes through the front end once.
std::expected<Module, CompileError> compile_module_cached(std::string_view source);



// GLSL of one entry point to SPIR-V words (through shaderc). Override constants are
// specialization constants whose constant_id is OverrideConstant::id (32-bit values; bool as
// VkBool32). Results are served from an in-memory cache keyed by the source text and entry point.
// The SPIR-V entry point is always named "main". Resources live in descriptor set = @group and
// binding = @binding. Workgroup memory is zeroed by the shader itself.
// Vertex positions leave in Vulkan's clip space (y negated), so a positive-height viewport shows
// the WebGPU image with its winding as on the screen: WebGPU front face "ccw" corresponds to
// VK_FRONT_FACE_COUNTER_CLOCKWISE.
// The first call for a text compiles all its entry points at once (see compile_module_spirv).
std::expected<std::vector<uint32_t>, CompileError> compile_entry_point_spirv(
    std::string_view source, std::string_view entry_point);

// Compiles every entry point of the text to SPIR-V, side by side on worker threads, into the
// in-memory cache that compile_entry_point_spirv serves from. Each entry point's SPIR-V is
// first looked for in the disk cache and written there when it had to be compiled.
std::expected<void, CompileError> compile_module_spirv(std::string_view source);

// The folder of the on-disk SPIR-V cache (empty: no disk cache, the default). The environment
// variable KESTRUM_SPIRV_CACHE_DIR, when set, names the folder instead and wins over this call:
// the test suite points all its processes at one folder per build tree.
void set_spirv_cache_directory(const std::filesystem::path& directory);

}  // namespace kestrum::wgsl
