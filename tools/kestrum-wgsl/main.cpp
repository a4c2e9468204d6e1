// Compiles a WGSL file and prints its errors (exit 1), or per entry point the reflection
// and the generated GLSL; with --spirv also runs every entry point through shaderc.
#include <fmt/format.h>

#include <cstring>

#include "platform/regular_file.hpp"
#include "wgsl/wgsl.hpp"

namespace {

using namespace kestrum::wgsl;

// Drives the WGSL compiler from the command line: main reads one source file, compile_module turns
// it into a module, and print_entry_point writes the reflection and GLSL of each entry point, with
// the name functions turning enum values into text. With --spirv, the same source text is compiled
// again for each entry point, right after that entry point is printed. Results go to the standard
// output and errors to the standard error, with status 2 for a wrong command line and 1 for a file
// that cannot be read or compiled.
const char* stage_name(Stage s) {
    switch (s) {
        case Stage::Compute: return "compute";
        case Stage::Vertex: return "vertex";
        case Stage::Fragment: return "fragment";
    }
    // Reached only by a value outside the cases above. Without a default label, a compiler that
    // warns about unhandled enumerators can point out a newly added one.
    return "?";
}

const char* kind_name(BindingKind k) {
    switch (k) {
        case BindingKind::UniformBuffer: return "uniform";
        case BindingKind::StorageBufferRead: return "storage, read";
        case BindingKind::StorageBufferReadWrite: return "storage, read_write";
        case BindingKind::Sampler: return "sampler";
        case BindingKind::ComparisonSampler: return "sampler_comparison";
        case BindingKind::SampledTexture: return "texture";
        case BindingKind::DepthTexture: return "depth texture";
        case BindingKind::StorageTexture: return "storage texture";
    }
    return "?";
}

const char* scalar_name(ScalarType t) {
    switch (t) {
        case ScalarType::Bool: return "bool";
        case ScalarType::I32: return "i32";
        case ScalarType::U32: return "u32";
        case ScalarType::F32: return "f32";
        case ScalarType::F16: return "f16";
    }
    return "?";
}

void print_entry_point(const EntryPoint& ep) {
    fmt::print("entry point {} ({})", ep.name, stage_name(ep.stage));
    if (ep.stage == Stage::Compute)
        fmt::print(" workgroup_size({}, {}, {})", ep.workgroup_size[0], ep.workgroup_size[1], ep.workgroup_size[2]);
    fmt::print("{}\n", ep.uses_f16 ? " uses f16" : "");
    for (const auto& b : ep.bindings) {
        fmt::print("  @group({}) @binding({}) {}: {}", b.group, b.binding, b.name, kind_name(b.kind));
        // Zero stands for no minimum size, so nothing is printed for it.
        if (b.min_binding_size) fmt::print(", min size {}", b.min_binding_size);
        if (!b.storage_format.empty()) fmt::print(", {} {}", b.storage_format, b.storage_access);
        fmt::print("\n");
    }
    for (const auto& o : ep.overrides) {
        fmt::print("  override {} @id({}): {}", o.name, o.id, scalar_name(o.type));
        // Tests whether a default is present, not its value: a default of zero is still printed.
        if (o.default_value) fmt::print(" = {}", *o.default_value);
        fmt::print("\n");
    }
    for (const auto& v : ep.inputs) fmt::print("  in @location({}) {}: {}x{}\n", v.location, v.name, scalar_name(v.component_type), v.components);
    for (const auto& v : ep.outputs) fmt::print("  out @location({}) {}: {}x{}\n", v.location, v.name, scalar_name(v.component_type), v.components);
    fmt::print("--- GLSL ---\n{}\n", ep.glsl);
}

constexpr const char* kUsage =
    "usage: kestrum-wgsl [--spirv] file.wgsl\n"
    "Compiles a WGSL file and prints, for every entry point, its reflection and GLSL;\n"
    "errors go to the standard error with their line and column (exit status 1).\n"
    "  --spirv   also compile every entry point to SPIR-V\n"
    "  --help    print this text\n";

}  // namespace

int main(int argc, char** argv) {
    bool spirv = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            fmt::print("{}", kUsage);
            return 0;
        }
        // An option is a dash followed by at least one more character, so a lone "-" is taken as a
        // path. When several paths are given, the last one wins.
        if (std::strcmp(argv[i], "--spirv") == 0) spirv = true;
        else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            fmt::print(stderr, "kestrum-wgsl: unknown option '{}'\n{}", argv[i], kUsage);
            return 2;
        } else path = argv[i];
    }
    if (!path) {
        fmt::print(stderr, "{}", kUsage);
        return 2;
    }
    // 64 * 1048576 = 67108864 bytes. The shift is done in unsigned int before widening, so 4096u
    // << 20 would wrap to 0 where that type has 32 bits.
    constexpr std::uint64_t source_limit_bytes = 64u << 20;  // far above any shader of the program
    auto bytes = kestrum::platform::read_regular_file(path, source_limit_bytes);
    if (!bytes) {
        fmt::print(stderr, "kestrum-wgsl: cannot read {}: {}\n", path, message(bytes.error()));
        return 1;
    }
    // Kept for the whole run, because the SPIR-V step below needs the text again and not just the
    // module.
    const std::string source(bytes->begin(), bytes->end());
    auto module = compile_module(source);
    if (!module) {
        fmt::print(stderr, "{}:{}\n", path, module.error().text());
        return 1;
    }
    for (const auto& ep : module->entry_points) {
        print_entry_point(ep);
        // The first failure ends the run: if the second of three entry points fails, its
        // reflection and GLSL are already printed, and the third is never reached.
        if (spirv) {
            auto words = compile_entry_point_spirv(source, ep.name);
            if (!words) {
                fmt::print(stderr, "{}: {}\n", ep.name, words.error().text());
                return 1;
            }
            fmt::print("SPIR-V: {} words\n", words->size());
        }
    }
    return 0;
}
