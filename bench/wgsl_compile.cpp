// Compile time of a large WGSL module: a generated ~250 KB text with 26 compute entry points,
// cold (every entry point to SPIR-V through the whole compiler), warm (served by the in-memory
// cache) and from the disk cache in a fresh process (this program started again as a child);
// and cold and warm for the Fast/Mid model module as the device compiles it, with and without
// 16-bit shader floats.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "lbm/d3q19_model_gpu.hpp"
#include "lbm/pop_f32.hpp"
#include "wgsl/wgsl.hpp"

namespace {

constexpr int kEntryPoints = 26;
constexpr size_t kTargetBytes = 250 * 1024;

std::string entry_name(int k) { return fmt::format("kernel_{:02}", k); }

// Helper functions shared by kernels, then one kernel per entry point with a long body.
std::string generate_module() {
    std::string s = R"(enable f16;
struct Config { n: u32, step: u32, scale: f32, bias: f32, origin: vec3<f32>, dt: f32 }
struct Cell { pos: vec3<f32>, mass: f32, vel: vec3<f32>, flags: u32 }
@group(0) @binding(0) var<uniform> config: Config;
@group(0) @binding(1) var<storage, read> cells_in: array<Cell>;
@group(0) @binding(2) var<storage, read_write> cells_out: array<Cell>;
@group(0) @binding(3) var<storage, read_write> counters: array<atomic<u32>>;
@group(0) @binding(4) var<storage, read_write> halves: array<f16>;
override RELAX: f32 = 0.6;
const WEIGHTS = array<f32, 8>(0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8);
var<workgroup> tile: array<f32, 64>;
)";
    for (int h = 0; h < 40; ++h) {
        s += fmt::format(R"(
fn helper_{0}(a: vec3<f32>, b: f32, i: u32) -> vec3<f32> {{
    var acc = a * b;
    for (var k = 0u; k < {1}u; k++) {{
        acc = acc * 0.5 + vec3<f32>(f32(k), f32(i % 7u), WEIGHTS[(i + k) % 8u]) * RELAX;
        if (acc.x > 100.0) {{ acc.x = acc.x - 100.0; }}
    }}
    return select(acc, -acc, vec3<bool>(acc.x < 0.0, acc.y < 0.0, b > {2}.5));
}}
)",
                         h, 2 + h % 5, h % 3);
    }
    size_t per_kernel = (kTargetBytes - s.size()) / kEntryPoints;
    for (int k = 0; k < kEntryPoints; ++k) {
        std::string body;
        int line = 0;
        while (body.size() < per_kernel - 600) {
            body += fmt::format(
                "    v{0} = helper_{1}(v{2} + c.pos * {3}.25, c.mass * config.scale + f32({0}u), i + {0}u) * config.dt;\n"
                "    m = m + dot(v{0}, v{2}) * WEIGHTS[{4}] - f32(i32(m) % 7) + f32(u32(abs(m)) / 3u);\n",
                line % 4, (line * 7 + k) % 40, (line + 1) % 4, line % 9, line % 8);
            ++line;
        }
        s += fmt::format(R"(
@compute @workgroup_size(64)
fn {0}(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(local_invocation_index) li: u32) {{
    let i = gid.x + gid.y * 65535u * 64u;
    if (i >= config.n) {{ return; }}
    let c = cells_in[i];
    var v0 = c.vel;
    var v1 = c.pos;
    var v2 = vec3<f32>(config.bias);
    var v3 = config.origin;
    var m = c.mass;
{1}    tile[li] = m;
    workgroupBarrier();
    var out = c;
    out.vel = v0 + v1 + v2 + v3 + vec3<f32>(tile[(li + 1u) % 64u]);
    out.mass = m;
    cells_out[i] = out;
    halves[i] = f16(m);
    atomicAdd(&counters[{2}], 1u);
}}
)",
                         entry_name(k), body, k);
    }
    return s;
}

const std::string& module_text() {
    static const std::string text = generate_module();
    return text;
}

void compile_all(const std::string& text, benchmark::State& state) {
    for (int k = 0; k < kEntryPoints; ++k) {
        auto words = kestrum::wgsl::compile_entry_point_spirv(text, entry_name(k));
        if (!words) {
            state.SkipWithError(words.error().text().c_str());
            return;
        }
        benchmark::DoNotOptimize(words->data());
    }
}

// Every iteration compiles a text never seen before (a trailing comment differs).
void BM_ColdAllEntryPoints(benchmark::State& state) {
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string text = module_text() + fmt::format("// round {}\n", round++);
        state.ResumeTiming();
        compile_all(text, state);
    }
    state.counters["bytes"] = static_cast<double>(module_text().size());
    state.counters["entry_points"] = kEntryPoints;
}
BENCHMARK(BM_ColdAllEntryPoints)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FrontEndOnly(benchmark::State& state) {
    for (auto _ : state) {
        auto m = kestrum::wgsl::compile_module(module_text());
        if (!m) {
            state.SkipWithError(m.error().text().c_str());
            return;
        }
        benchmark::DoNotOptimize(m->entry_points.data());
    }
}
BENCHMARK(BM_FrontEndOnly)->Unit(benchmark::kMillisecond);

void BM_WarmAllEntryPoints(benchmark::State& state) {
    compile_all(module_text(), state);
    for (auto _ : state) compile_all(module_text(), state);
}
BENCHMARK(BM_WarmAllEntryPoints)->Unit(benchmark::kMicrosecond);

// ---- the Fast/Mid model module ----

kestrum::PopulationCodec codec_of(bool f16) {
    return f16 ? kestrum::PopulationCodec::F16 : kestrum::PopulationCodec::F32;
}

std::string fresh_model_text(bool f16) {
    return kestrum::population_shader_text(kestrum::assemble_model_wgsl(), codec_of(f16));
}

const std::string& model_text(bool f16) {
    static const std::string with_f16 = fresh_model_text(true);
    static const std::string without = fresh_model_text(false);
    return f16 ? with_f16 : without;
}

const std::vector<std::string>& model_entry_points() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        auto module = kestrum::wgsl::compile_module(model_text(true));
        if (module)
            for (const auto& e : module->entry_points) out.push_back(e.name);
        return out;
    }();
    return names;
}

void compile_model(const std::string& text, benchmark::State& state) {
    for (const std::string& entry : model_entry_points()) {
        auto words = kestrum::wgsl::compile_entry_point_spirv(text, entry);
        if (!words) {
            state.SkipWithError(words.error().text().c_str());
            return;
        }
        benchmark::DoNotOptimize(words->data());
    }
}

// Assembly plus every entry point of a text the compiler has not seen.
void BM_ModelModuleCold(benchmark::State& state) {
    const bool f16 = state.range(0) != 0;
    int round = 0;
    for (auto _ : state) {
        std::string text = fresh_model_text(f16);
        state.PauseTiming();
        text += fmt::format("// round {}\n", round++);
        state.ResumeTiming();
        compile_model(text, state);
    }
    state.counters["bytes"] = static_cast<double>(model_text(f16).size());
    state.counters["entry_points"] = static_cast<double>(model_entry_points().size());
}
BENCHMARK(BM_ModelModuleCold)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

// One entry point at a time, to show where the cold time goes.
void BM_ModelEntryCold(benchmark::State& state) {
    const std::string& entry = model_entry_points().at(static_cast<std::size_t>(state.range(0)));
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string text = model_text(true) + fmt::format("// entry round {}\n", round++);
        state.ResumeTiming();
        auto words = kestrum::wgsl::compile_entry_point_spirv(text, entry);
        if (!words) state.SkipWithError(words.error().text().c_str());
    }
    state.SetLabel(entry);
}
BENCHMARK(BM_ModelEntryCold)->DenseRange(0, 25)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ModelModuleWarm(benchmark::State& state) {
    const std::string& text = model_text(state.range(0) != 0);
    compile_model(text, state);
    for (auto _ : state) compile_model(text, state);
}
BENCHMARK(BM_ModelModuleWarm)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_ModelModuleFrontEnd(benchmark::State& state) {
    for (auto _ : state) {
        auto m = kestrum::wgsl::compile_module(model_text(true));
        if (!m) {
            state.SkipWithError(m.error().text().c_str());
            return;
        }
        benchmark::DoNotOptimize(m->entry_points.data());
    }
}
BENCHMARK(BM_ModelModuleFrontEnd)->Unit(benchmark::kMillisecond);

void BM_ModelTextAssembly(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(kestrum::assemble_model_wgsl());
}
BENCHMARK(BM_ModelTextAssembly)->Unit(benchmark::kMicrosecond);

constexpr const char* kChildFlag = "--compile-from-disk-cache";

// CPU time of all threads of this process: on a shared machine the wall time also counts
// the time the threads wait for a processor.
double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The child: compiles the module with the disk cache in `dir` and writes the time it took
// (microseconds) to `result`.
int compile_in_child(const char* dir, const char* result) {
    kestrum::wgsl::set_spirv_cache_directory(dir);
    const std::string& text = module_text();
    auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    auto r = kestrum::wgsl::compile_module_spirv(text);
    const double cpu = process_cpu_seconds() - cpu_start;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    if (!r) return 1;
    std::ofstream(result) << us << ' ' << cpu * 1e6;
    return 0;
}

struct ChildTimes {
    double wall = 0;  // seconds
    double cpu = 0;   // seconds, all threads
};

// Runs this program as a child in `dir`; the child's compile times, or none.
std::optional<ChildTimes> run_child(const std::filesystem::path& dir) {
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string dir_text = dir.string(), result = (dir / "child-time.txt").string();
    std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>(kChildFlag),
                               const_cast<char*>(dir_text.c_str()), const_cast<char*>(result.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    double wall_us = 0, cpu_us = 0;
    if (!(std::ifstream(result) >> wall_us >> cpu_us)) return std::nullopt;
    return ChildTimes{wall_us * 1e-6, cpu_us * 1e-6};
}

// A fresh process that finds every entry point in the disk cache: the front end runs, glslang
// never does. The first child fills the cache and is not timed.
void BM_DiskCacheFreshProcess(benchmark::State& state) {
    if (std::getenv("KESTRUM_SPIRV_CACHE_DIR")) {
        state.SkipWithError("KESTRUM_SPIRV_CACHE_DIR is set: the children would use that folder");
        return;
    }
    auto dir = std::filesystem::temp_directory_path() / fmt::format("kestrum-bench-spirv-{}", ::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (!run_child(dir)) state.SkipWithError("the child that fills the cache failed");
    double cpu = 0;
    for (auto _ : state) {
        auto times = run_child(dir);
        if (!times) {
            state.SkipWithError("a child failed");
            break;
        }
        state.SetIterationTime(times->wall);
        cpu += times->cpu;
    }
    state.counters["child_cpu_ms"] = benchmark::Counter(cpu * 1e3, benchmark::Counter::kAvgIterations);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DiskCacheFreshProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], kChildFlag) == 0) return compile_in_child(argv[2], argv[3]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
