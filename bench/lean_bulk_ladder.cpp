// What the Fast bulk pass spends its time on beside the plain D3Q19 step: the production bulk
// kernel with one of its parts taken out a rung (each edit alone on the kernel as built), every
// rung timed in one process right after the plain kernel (the yardstick, never edited), rounds
// alternated. The figures are medians of the rounds with their spread; the ratio is the plain
// kernel's time a cell over the rung's, pair by pair. Both are over every grid cell: the bulk pass
// is dispatched over all of them. The edited kernels compute nonsense: only their time means
// something.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/plain_d3q19_wgsl.hpp"
#include "gpu/gpu.hpp"
#include "gpu/software_driver.hpp"
#include "lbm/d3q19_model.hpp"
#include "lbm/d3q19_model_gpu.hpp"
#include "lbm/d3q19_model_kernels.hpp"
#include "lbm/pop_f32.hpp"
#include "support/bench_gpu.hpp"
#include "support/bench_options.hpp"
#include "support/kernel_ladder.hpp"
#include "support/plain_d3q19.hpp"
#include "wgsl/wgsl.hpp"

namespace {

using namespace kestrum;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage = R"(bench_lean_bulk_ladder: where a Fast bulk cell spends its time beside the plain step.

Options:
  --empty N     an empty N x N x N tunnel (default 128)
  --car         the sample car instead
  --cells N     cells along the car's length (default 24)
  --rounds N    alternated rounds (default 7)
  --repeat N    dispatches of a kernel per timing, in one submission (default 4)
  --only K,L    time these rungs alone (0 is the kernel as built)
  --glsl DIR    write the GLSL the compiler gives the driver for the bulk pass and the plain step
  --help        this text
)";

struct Options {
    std::uint32_t empty = 128;
    bool car = false;
    double cells_across = 24.0;
    std::uint32_t rounds = 7;
    std::uint32_t repeat = 4;
    std::vector<std::size_t> only;
    std::string glsl_dir;
};

using Edit = bench::TextEdit;

struct Rung {
    std::string_view name;
    std::vector<Edit> edits;
};

constexpr Edit kNoBulkBits{"        if (!lean_has_bulk_bit(i)) { return; }\n    } else", "        if (false) { return; }\n    } else"};
constexpr Edit kNoFaceTest{
    "    if ((c.y == 0 && floor_field() != 0u) || (c.z == 0 && has_mode(MODE_SYMMETRY))) { return; }\n", ""};
constexpr Edit kNoOutlet{"    let outlet = ln_outlet(c);", "    let outlet = false;"};
constexpr Edit kNoBorder{"    if (ln_border(c)) { mode = 1u; }\n", ""};
constexpr Edit kNoSponge{"    let sponge = ln_sponge(c);", "    let sponge = 0.0;"};
constexpr Edit kNoSpongeMix{
    "    return h16(flow_residual(q, mix(value, feq(q, 1.0, vec3f(inflow_speed(), 0.0, 0.0)), sponge)));",
    "    return h16(flow_residual(q, value));"};
// The h16 lines the kernel is built with: the software rounding before the device's conversion,
// or, on a device that promises round-to-nearest-even, the conversion alone with the directive
// that declares the rounding mode.
constexpr std::string_view kSoftwareH16 = "fn h16(x: f32) -> f16 { return f16(q16(x)); }";
constexpr std::string_view kDeviceH16 = "fn h16(x: f32) -> f16 { return f16(x); }";
constexpr std::string_view kRoundingEnable = "enable kestrum_f16_round_to_nearest_even;\n";
// The stored code rounded to binary16 without branches and without the overflow test, which its
// clamp makes needless: the normal range by the carry into the kept bits, below 2^-14 by rounding
// to a multiple of 2^-24.
constexpr std::string_view kBranchFreeH16 = R"(fn h16(x: f32) -> f16 {
    let b = bitcast<u32>(x);
    let normal = bitcast<f32>((b + 0xfffu + ((b >> 13u) & 1u)) & 0xffffe000u);
    let tiny = round(x * 16777216.0) * (1.0 / 16777216.0);
    return f16(select(normal, tiny, (b & 0x7fffffffu) < 0x38800000u));
})";
// The same with the subnormal range behind a branch, which the driver skips when no lane of a
// batch takes it.
constexpr std::string_view kNoOverflowTestH16 = R"(fn h16(x: f32) -> f16 {
    let b = bitcast<u32>(x);
    if ((b & 0x7fffffffu) < 0x38800000u) { return f16(round(x * 16777216.0) * (1.0 / 16777216.0)); }
    return f16(bitcast<f32>((b + 0xfffu + ((b >> 13u) & 1u)) & 0xffffe000u));
})";
// Kernels built with the software rounding.
constexpr Edit kNativeHalf{kSoftwareH16, kDeviceH16};
constexpr Edit kBranchFreeRounding{kSoftwareH16, kBranchFreeH16};
constexpr Edit kNoOverflowTest{kSoftwareH16, kNoOverflowTestH16};
// Kernels built with the device's declared rounding.
constexpr Edit kUndeclaredRounding{kRoundingEnable, ""};
constexpr Edit kSoftwareRounding{kDeviceH16, kSoftwareH16};
constexpr Edit kDeviceBranchFreeRounding{kDeviceH16, kBranchFreeH16};
constexpr Edit kNoClamp{"{ return clamp((f - weight(q)) * 32768.0, -65504.0, 65504.0); }",
                        "{ return (f - weight(q)) * 32768.0; }"};
constexpr Edit kNoEddy{"    var tau = 0.5 * (tau0 + sqrt(tau0 * tau0 + 18.0 * 0.18 * 0.18 * norm));",
                       "    var tau = tau0;"};
constexpr Edit kNoThird{"const LN_REG3 = true;", "const LN_REG3 = false;"};
constexpr Edit kBgk{
    "        post[q] = feq(q, rho, u) + weight(q) * kr * contract + weight(q) * third_order_term(q, third);",
    "        post[q] = f[q] + omega * (feq(q, rho, u) - f[q]);"};
// The moments loop of the regularised collision gone with it: density and momentum only.
constexpr Edit kNoStressMoments{"        sxx += f[q] * e * e;\n        sxy += f[q] * cross_terms(e);\n", ""};
// Cell coordinates as the bulk pass finds them, by quotients through f32.
constexpr std::string_view kCoordinates = R"(    let row = f32_quotient(i, d.x);
    let z = f32_quotient(row, d.y);
    return vec3i(i32(i - row * d.x), i32(row - z * d.y), i32(z));)";
// Cell coordinates by shifts: what the coordinates cost at the least.
constexpr Edit kNoDivision{kCoordinates, "    return vec3i(i32(i & 127u), i32((i >> 7u) & 127u), i32(i >> 14u));"};
// Cell coordinates by integer division, as the other passes find them: the software driver divides
// lane by lane.
constexpr Edit kIntegerDivision{"    let c = bulk_cell_coord(i);", "    let c = cell_coord(i);"};
// Every store to the cell itself instead of the neighbour: what the streaming's scatter costs.
constexpr Edit kLocalStores{"neighbour_index(i, n, vec3i(dirs[q]))", "i"};
// Every read from the cell itself: what the gather of the neighbours costs.
constexpr Edit kLocalReads{
    "    return stored_incoming(q, select(i, neighbour_index(i, n, -vec3i(dirs[q])), kept_where_it_leaves(q)));",
    "    return stored_incoming(q, i);"};
// The parity fixed at even in the text: every slot known when the kernel is built.
constexpr Edit kFixedParity{"fn step_odd() -> bool { return flow.dims_parity.w != 0u; }",
                            "fn step_odd() -> bool { return false; }"};
// The step's uniform values as constants of the text (the empty 128^3 tunnel only).
constexpr Edit kConstantDims{"fn flow_dims() -> vec3i { return vec3i(flow.dims_parity.xyz); }",
                             "fn flow_dims() -> vec3i { return vec3i(128); }"};
constexpr Edit kConstantCount{
    "fn cell_count() -> u32 { return flow.dims_parity.x * flow.dims_parity.y * flow.dims_parity.z; }",
    "fn cell_count() -> u32 { return 2097152u; }"};

// Rungs 8 to 10 follow how the kernel rounds its stored codes.
std::vector<Rung> rounding_rungs(PopulationCodec codec) {
    if (codec == PopulationCodec::F16DeviceRounding) {
        return {
            {"rounding to binary16 in software first, rounding mode undeclared",
             {kUndeclaredRounding, kSoftwareRounding}},
            {"device conversion with the rounding mode undeclared", {kUndeclaredRounding}},
            {"software rounding branch-free, no overflow test, mode undeclared",
             {kUndeclaredRounding, kDeviceBranchFreeRounding}},
        };
    }
    return {
        {"f16 conversion without the rounding to binary16 first", {kNativeHalf}},
        {"rounding to binary16 branch-free, no overflow test", {kBranchFreeRounding}},
        {"rounding to binary16 without the overflow test", {kNoOverflowTest}},
    };
}

std::vector<Rung> ladder(PopulationCodec codec) {
    std::vector<Rung> rungs{
        {"as built", {}},
        {"no bulk-bit read", {kNoBulkBits}},
        {"no floor and symmetry test", {kNoFaceTest}},
        {"no outlet test and arrivals", {kNoOutlet}},
        {"no border test", {kNoBorder}},
        {"no sponge (factor 0)", {kNoSponge}},
        {"no sponge mix toward the inflow", {kNoSpongeMix}},
        {"no clamp of the stored residual", {kNoClamp}},
    };
    for (Rung& rung : rounding_rungs(codec)) rungs.push_back(std::move(rung));
    const std::vector<Rung> rest{
        {"no eddy viscosity (tau fixed)", {kNoEddy}},
        {"no third-order terms", {kNoThird}},
        {"BGK collision (no stress, no third order)", {kNoThird, kBgk, kNoStressMoments}},
        {"coordinates by shifts (128^3 only)", {kNoDivision}},
        {"parity fixed in the text", {kFixedParity}},
        {"coordinates by integer division", {kIntegerDivision}},
        {"dims and cell count fixed in the text (128^3 only)", {kConstantDims, kConstantCount}},
        {"all cell-kind tests out (bits, faces, outlet, border, sponge)",
         {kNoBulkBits, kNoFaceTest, kNoOutlet, kNoBorder, kNoSponge, kNoSpongeMix}},
        {"all tests out and BGK", {kNoBulkBits, kNoFaceTest, kNoOutlet, kNoBorder, kNoSponge, kNoSpongeMix, kNoClamp,
                                   kNoThird, kBgk, kNoStressMoments}},
        {"stores to the cell itself", {kLocalStores}},
        {"reads from the cell itself", {kLocalReads}},
    };
    rungs.insert(rungs.end(), rest.begin(), rest.end());
    return rungs;
}

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    const bool read = bench::read_bench_options(
        argc, argv, kUsage,
        [&](std::string_view arg) {
            if (arg != "--car") return false;
            o.car = true;
            return true;
        },
        [&](std::string_view arg, const std::string& value) {
            if (arg == "--empty") o.empty = static_cast<std::uint32_t>(std::stoul(value));
            else if (arg == "--rounds") o.rounds = std::max(1u, static_cast<std::uint32_t>(std::stoul(value)));
            else if (arg == "--cells") o.cells_across = std::stod(value);
            else if (arg == "--only") {
                for (std::size_t at = 0; at < value.size();) {
                    const std::size_t comma = std::min(value.find(',', at), value.size());
                    o.only.push_back(std::stoul(value.substr(at, comma - at)));
                    at = comma + 1;
                }
            }
            else if (arg == "--glsl") o.glsl_dir = value;
            else if (arg == "--repeat") o.repeat = std::max(1u, static_cast<std::uint32_t>(std::stoul(value)));
            else return bench::OptionUse::Unknown;
            return bench::OptionUse::Taken;
        });
    if (!read) return std::nullopt;
    return o;
}

// Wall and processor time of one submission, in ns a cell update.
struct Timing {
    double wall_ns = 0.0;
    double cpu_ns = 0.0;
};

template <class Encode>
Timing time_submission(const gpu::Device& device, const gpu::Queue& queue, double updates, const Encode& encode) {
    gpu::CommandEncoder encoder = device.create_command_encoder({"lean bulk ladder"});
    encode(encoder);
    const std::clock_t cpu_start = std::clock();
    const auto start = Clock::now();
    (void)device.poll(gpu::Maintain::wait_for(queue.submit(encoder.finish())));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    return {wall * 1e9 / updates, cpu * 1e9 / updates};
}

struct Row {
    std::string name;
    std::optional<bench::LadderKernel> kernel;  // none: the plain kernel
    std::vector<double> wall_ns, cpu_ns, ratios;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::ranges::sort(v);
    return v[v.size() / 2];
}

std::string spread(const std::vector<double>& v) {
    if (v.empty()) return "-";
    return fmt::format("{:.1f}-{:.1f}", std::ranges::min(v), std::ranges::max(v));
}

// The GLSL of one entry point of the text into dir/entry.glsl.
bool write_entry_glsl(const std::string& text, std::string_view entry, const std::string& dir) {
    const auto compiled = wgsl::compile_module(text);
    if (!compiled) return false;
    for (const auto& point : compiled->entry_points) {
        if (point.name != entry) continue;
        const std::string path = fmt::format("{}/{}.glsl", dir, entry);
        std::FILE* file = std::fopen(path.c_str(), "w");
        if (!file) return false;
        std::fwrite(point.glsl.data(), 1, point.glsl.size(), file);
        std::fclose(file);
        fmt::print("wrote {}\n", path);
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    gpu::set_software_driver_threads();
    const auto options = parse_options(argc, argv);
    if (!options) return 2;
    auto ladder_model = bench::stepped_ladder_model("lean bulk ladder", [&](const bench::BenchGpu& gpu) {
        return bench::ladder_case_model(gpu, {options->car, options->empty, options->cells_across, false,
                                              SolverMode::Fast});
    });
    if (!ladder_model) return 1;
    const bench::BenchGpu& gpu = ladder_model->gpu;
    D3q19Model& model = *ladder_model->model;
    if (!model.kernels.lean) {
        fmt::print(stderr, "the model has no Fast lean family\n");
        return 1;
    }
    const bool f16 = gpu.device.features().contains(gpu::Feature::ShaderF16);
    if (!f16) {
        fmt::print(stderr, "the plain kernel needs 16-bit shader floats\n");
        return 1;
    }
    const bool cube128 = model.dims.nx == 128 && model.dims.ny == 128 && model.dims.nz == 128;
    auto plain = bench::make_plain_d3q19(gpu.device, gpu.queue, 128);
    if (!plain) {
        fmt::print(stderr, "plain kernel: {}\n", plain.error());
        return 1;
    }
    fmt::print("device {}, grid {} x {} x {} ({} cells), plain box 128^3, load {}\n", gpu.adapter_name, model.dims.nx,
               model.dims.ny, model.dims.nz, model.cells, bench::load_average());

    const PopulationCodec codec = population_codec(gpu.device);
    const std::string base = population_shader_text(assemble_model_wgsl(), codec);
    const std::vector<Rung> rungs = ladder(codec);
    if (!options->glsl_dir.empty()) {
        const bool written = write_entry_glsl(base, "lean_bulk", options->glsl_dir) &&
                             write_entry_glsl(std::string(kPlainD3q19Text), "plain_step", options->glsl_dir);
        if (!written) {
            fmt::print(stderr, "could not write the GLSL into {}\n", options->glsl_dir);
            return 1;
        }
    }
    const auto grid_cells = static_cast<std::uint32_t>(model.cells);
    std::vector<Row> rows;
    rows.push_back({"plain step (yardstick)", std::nullopt, {}, {}, {}});
    for (std::size_t r = 0; r < rungs.size(); ++r) {
        if (!options->only.empty() && std::ranges::find(options->only, r) == options->only.end()) continue;
        const bool needs_cube = rungs[r].name.find("128^3 only") != std::string_view::npos;
        if (needs_cube && !cube128) continue;
        const auto text = bench::edited_kernel_text(base, rungs[r].edits, rungs[r].name);
        if (!text) {
            fmt::print(stderr, "{}\n", text.error());
            return 1;
        }
        auto kernel = bench::lean_ladder_kernel(model, *text, "lean_bulk", {{"LN_OUTPUT", 0.0}, {"LN_EXACT_BITS", 1.0}},
                                                std::nullopt, grid_cells);
        if (!kernel) {
            fmt::print(stderr, "rung \"{}\": {}\n", rungs[r].name, kernel.error());
            return 1;
        }
        rows.push_back({fmt::format("{:2} {}", r, rungs[r].name), std::move(*kernel), {}, {}, {}});
    }

    const double plain_updates = static_cast<double>(plain->cells) * options->repeat;
    const auto time_plain = [&] {
        return time_submission(gpu.device, gpu.queue, plain_updates, [&](gpu::CommandEncoder& encoder) {
            for (std::uint32_t k = 0; k < options->repeat; ++k, ++plain->steps_done)
                encode_model_pass(encoder, plain->step, plain->steps_done % 2 == 0 ? plain->forward : plain->backward,
                                  plain->cells);
        });
    };
    const auto time_rung = [&](const bench::LadderKernel& kernel, std::uint32_t repeat) {
        return time_submission(gpu.device, gpu.queue, static_cast<double>(grid_cells) * repeat,
                               [&](gpu::CommandEncoder& encoder) {
                                   for (std::uint32_t k = 0; k < repeat; ++k)
                                       encode_model_pass(encoder, kernel.pipeline, kernel.group, grid_cells);
                               });
    };
    // The software driver compiles a kernel at its first dispatch, and again at every dispatch when
    // putting the uniform values into its code removes much of it.
    for (const Row& row : rows) {
        if (!row.kernel) continue;
        const double first = time_rung(*row.kernel, 1).wall_ns * grid_cells / 1e6;
        const double second = time_rung(*row.kernel, 1).wall_ns * grid_cells / 1e6;
        fmt::print("{:<64} first dispatch {:7.1f} ms, second {:7.1f} ms\n", row.name, first, second);
    }
    bench::alternated_rounds(options->rounds, rows.size() - 1, [&](std::size_t rung_row, bool keep) {
        Row& row = rows[rung_row + 1];
        const Timing yard = time_plain();
        const Timing rung = time_rung(*row.kernel, options->repeat);
        if (!keep) return;
        rows[0].wall_ns.push_back(yard.wall_ns);
        rows[0].cpu_ns.push_back(yard.cpu_ns);
        row.wall_ns.push_back(rung.wall_ns);
        row.cpu_ns.push_back(rung.cpu_ns);
        row.ratios.push_back(yard.wall_ns / rung.wall_ns);
    });
    const double plain_cpu = median(rows[0].cpu_ns);
    fmt::print("{:<64} {:>9} {:>11} {:>9} {:>11} {:>9}\n", "rung", "ns/cell", "spread", "x plain", "spread",
               "cpu ns");
    for (const Row& row : rows) {
        const std::string ratio = row.kernel ? fmt::format("{:.2f}", median(row.ratios)) : "1";
        const std::string ratio_spread =
            row.kernel ? fmt::format("{:.2f}-{:.2f}", std::ranges::min(row.ratios), std::ranges::max(row.ratios)) : "";
        fmt::print("{:<64} {:9.2f} {:>11} {:>9} {:>11} {:9.1f} ({:.2f}x plain)\n", row.name, median(row.wall_ns),
                   spread(row.wall_ns), ratio, ratio_spread, median(row.cpu_ns), plain_cpu / median(row.cpu_ns));
    }
    fmt::print("load {}\n", bench::load_average());
    return 0;
}
