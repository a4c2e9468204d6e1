// What the plain D3Q19 step spends its time on: variants of the plain kernel, one change a rung,
// each timed in one process alternated with the plain kernel as it is (the yardstick, never
// edited). Every rung first steps the same start as the yardstick and must give the same
// 16-bit populations: a rung that computes something else is reported and not timed. Each
// figure is the best of the rounds, with the median ratio to the yardstick run just before it.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/plain_d3q19_pairs_wgsl.hpp"
#include "bench/plain_d3q19_quads_wgsl.hpp"
#include "bench/plain_d3q19_wgsl.hpp"
#include "core/binary16.hpp"
#include "gpu/gpu.hpp"
#include "gpu/readback.hpp"
#include "gpu/software_driver.hpp"
#include "support/bench_gpu.hpp"
#include "support/bench_options.hpp"
#include "support/kernel_ladder.hpp"
#include "support/memory_bandwidth.hpp"

namespace {

using namespace kestrum;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage = R"(bench_plain_d3q19_ladder: the plain D3Q19 step's variants against the plain step.

Options:
  --size N      cells along each edge of the periodic box (default 128; a multiple of 128)
  --steps N     steps a timing, in one submission (default 16, even)
  --rounds N    alternated rounds (default 3)
  --only K      the yardstick and rung K alone
  --help        this text
)";

struct Options {
    std::uint32_t size = 128;
    std::uint32_t steps = 16;
    std::uint32_t rounds = 3;
    // Counts from 1, as the rungs are printed. Unset runs them all; a number that matches no rung
    // leaves the yardstick alone.
    std::optional<std::size_t> only;
};

// How a rung's threads cover the box: a flat list of `cells_per_thread` cells each in
// workgroups of `workgroup` threads, or one thread a cell on an (x, y, z) grid of dispatches.
enum class Cover { Flat, Grid };

// One variant of the step. encode_step sizes the dispatch from workgroup, cells_per_thread and
// cover, so these must agree with what the kernel text says once it has been edited; changing one
// without the other makes the threads cover the wrong cells.
struct Rung {
    std::string_view name;
    std::string_view text;
    std::vector<bench::TextEdit> edits;
    std::string_view entry = "plain_step";
    std::uint32_t workgroup = 64;
    std::uint32_t cells_per_thread = 1;
    Cover cover = Cover::Flat;
    // Applied by build_rung after the edits, so it sees the edited text; null leaves that text as
    // it is.
    std::string (*rewrite)(std::string) = nullptr;  // a change edits cannot say
};

// The search side of the edits that swap the step's head, so it has to match the kernel text to
// the character, line break and indentation included.
constexpr std::string_view kStepHead =
    "@compute @workgroup_size(64)\nfn plain_step(@builtin(global_invocation_id) gid: vec3u, @builtin(num_workgroups) "
    "nwg: vec3u) {\n    let i = plain_item(gid, nwg);";

// Builds a replacement for kStepHead with another workgroup size and another way to find the cell
// index. The doubled brace is how fmt writes a single one.
std::string step_head(std::uint32_t workgroup, std::string_view index) {
    return fmt::format("@compute @workgroup_size({})\nfn plain_step(@builtin(global_invocation_id) gid: vec3u, "
                       "@builtin(num_workgroups) nwg: vec3u) {{\n    let i = {};",
                       workgroup, index);
}

// A row of the dispatch holds nwg.x * 128 threads, so the factor in the index must follow the
// workgroup size. At 128^3 there are 16384 groups in one row and gid.y stays 0; at 256^3 there are
// four rows of 32768 groups.
const std::string kWide128 = step_head(128, "gid.x + gid.y * nwg.x * 128u");
const std::string kWide256 = step_head(256, "gid.x + gid.y * nwg.x * 256u");
// Here gid is the cell's own (x, y, z), and the index is put together from it with x running
// fastest. Cell (1, 1, 1) of a 128^3 box gets 1 + (1 + 128) * 128 = 16513.
const std::string kGridHead = step_head(64, "gid.x + (gid.y + gid.z * cfg.dims.y) * cfg.dims.x");
constexpr std::string_view kCoordinates = "    let x = i % nx;\n    let y = (i / nx) % ny;\n    let z = i / plane;";
constexpr std::string_view kGridCoordinates = "    let x = gid.x;\n    let y = gid.y;\n    let z = gid.z;";

// Every read of `source` clamped a second time as our compiler clamps it: what the clamps cost,
// since the kernel cannot go without them.
std::string doubled_read_clamps(std::string text) {
    const std::string_view from = "f32(source[";
    // The search starts at the step function, so reads in the functions before it stay as they
    // are. It ends when no further read is found.
    for (std::size_t at = text.find("fn plain_step"); (at = text.find(from, at)) != std::string::npos;) {
        const std::size_t open = at + from.size();
        // The first "])" after the opening is taken as the end of the index, so an index must not
        // contain that pair itself.
        const std::size_t close = text.find("])", open);
        const std::string index = text.substr(open, close - open);
        // "f32(source[j])" becomes "f32(source[min(j, arrayLength(&source) - 1u)])". An index
        // within the array is unchanged, so the rung can still match the yardstick bit for bit.
        const std::string clamped = "min(" + index + ", arrayLength(&source) - 1u)";
        text.replace(open, close - open, clamped);
        // Resuming past the inserted text moves on to the next read; starting again from the match
        // would find the same read for ever.
        at = open + clamped.size();
    }
    return text;
}

// Coordinates by the quotient through f32 with its remainder corrected, exact for every u32:
// the software driver has no vector integer division and divides lane by lane.
constexpr std::string_view kFeqHead = "fn plain_feq(";
// Ends with the head it replaces, which puts quotient just before plain_feq. The first estimate
// can be off through rounding: for i = 56623103 and d = 384, f32(i) rounds up to 56623104 and q0
// can come out as 147456. The remainder i - q0 * d then wraps, reads as -1 when signed, and its
// floor takes q1 to 147455. The last remainder, 383, lies in 0 to d - 1, so the final step adds
// nothing.
constexpr std::string_view kDivisionFree = R"(fn quotient(i: u32, d: u32) -> u32 {
    let r = 1.0 / f32(d);
    let q0 = u32(f32(i) * r);
    let q1 = u32(i32(q0) + i32(floor(f32(i32(i - q0 * d)) * r)));
    let last = i32(i - q1 * d);
    return u32(i32(q1) + i32(last >= i32(d)) - i32(last < 0));
}

fn plain_feq()";
// Two quotients are enough, as x and y follow by multiplying back. With nx = ny = 128, i = 16513
// gives row 129, z = 1, x = 16513 - 16512 = 1 and y = 129 - 128 = 1.
constexpr std::string_view kDivisionFreeCoordinates =
    "    let row = quotient(i, nx);\n    let z = quotient(row, ny);\n    let x = i - row * nx;\n    let y = row - z * ny;";

// Both population arrays of a length fixed in the text for the 128^3 box: every access is then
// clamped to a constant instead of the binding's length, which the driver reads per access.
std::string fixed_length_arrays(std::string text) {
    // Both declarations have to stand in the kernel text word for word, because the position found
    // is used directly.
    for (const std::string_view binding : {"var<storage, read> source: array<f16>", "var<storage, read_write> target: array<f16>"}) {
        const std::size_t at = text.find(binding);
        // Overwrites the closing angle bracket, so array<f16> becomes array<f16, 39845888>, which
        // is 19 populations for each of 2097152 cells.
        text.replace(at + binding.size() - 1, 1, fmt::format(", {}>", 19u * 128u * 128u * 128u));
    }
    return text;
}

constexpr std::string_view kPairsHead = "@compute @workgroup_size(64)\nfn plain_pairs(@builtin(global_invocation_id) "
                                        "gid: vec3u, @builtin(num_workgroups) nwg: vec3u) {\n    let p = gid.x + gid.y * "
                                        "nwg.x * 64u;";
constexpr std::string_view kPairsWide = "@compute @workgroup_size(256)\nfn plain_pairs(@builtin(global_invocation_id) "
                                        "gid: vec3u, @builtin(num_workgroups) nwg: vec3u) {\n    let p = gid.x + gid.y * "
                                        "nwg.x * 256u;";
// p counts pairs, so a row along x holds half as many items as cells: 64 for a box 128 wide. The
// shift by one is that halving.
constexpr std::string_view kPairsGrid = "@compute @workgroup_size(64)\nfn plain_pairs(@builtin(global_invocation_id) "
                                        "gid: vec3u, @builtin(num_workgroups) nwg: vec3u) {\n    let p = gid.x + (gid.y + "
                                        "gid.z * cfg.dims.y) * (cfg.dims.x >> 1u);";
// The same words as kCoordinates. The edits of the four-cell grid rung search for this text as
// well.
constexpr std::string_view kPairsCoordinates = "    let x = i % nx;\n    let y = (i / nx) % ny;\n    let z = i / plane;";
// gid.x counts pairs, so doubling it gives the x of the pair's first cell.
constexpr std::string_view kPairsGridCoordinates = "    let x = gid.x * 2u;\n    let y = gid.y;\n    let z = gid.z;";

constexpr std::string_view kQuadsHead = "@compute @workgroup_size(64)\nfn plain_quads(@builtin(global_invocation_id) "
                                        "gid: vec3u, @builtin(num_workgroups) nwg: vec3u) {\n    let p = gid.x + gid.y * "
                                        "nwg.x * 64u;";
// The workgroup shrinks to 32 because a thread covers four cells: 32 * 4 = 128 cells fit a row of
// the smallest box exactly, where 64 threads would need 256 and the dispatch would round down to
// no groups at all.
constexpr std::string_view kQuadsGrid = "@compute @workgroup_size(32)\nfn plain_quads(@builtin(global_invocation_id) "
                                        "gid: vec3u, @builtin(num_workgroups) nwg: vec3u) {\n    let p = gid.x + (gid.y + "
                                        "gid.z * cfg.dims.y) * (cfg.dims.x >> 2u);";
constexpr std::string_view kQuadsGridCoordinates = "    let x = gid.x * 4u;\n    let y = gid.y;\n    let z = gid.z;";

// The order here sets the numbers that main prints and --only takes, so a rung put in the middle
// renumbers those after it. Fields left out keep the defaults of Rung: 64 threads a workgroup, one
// cell a thread, a flat cover and no rewrite.
std::vector<Rung> ladder() {
    return {
        {"workgroup 128 along x", kPlainD3q19Text, {{kStepHead, kWide128}}, "plain_step", 128},
        {"workgroup 256 along x", kPlainD3q19Text, {{kStepHead, kWide256}}, "plain_step", 256},
        {"coordinates from an (x, y, z) dispatch, no division",
         kPlainD3q19Text,
         {{kStepHead, kGridHead}, {kCoordinates, kGridCoordinates}},
         "plain_step",
         64,
         1,
         Cover::Grid},
        {"coordinates by f32 quotients, no division",
         kPlainD3q19Text,
         {{kFeqHead, kDivisionFree}, {kCoordinates, kDivisionFreeCoordinates}}},
        {"arrays of a fixed length (128^3 only)", kPlainD3q19Text, {}, "plain_step", 64, 1, Cover::Flat,
         fixed_length_arrays},
        {"every read clamped twice", kPlainD3q19Text, {}, "plain_step", 64, 1, Cover::Flat, doubled_read_clamps},
        {"two cells a thread, 32-bit words", kPlainD3q19PairsText, {}, "plain_pairs", 64, 2},
        {"two cells a thread, workgroup 256", kPlainD3q19PairsText, {{kPairsHead, kPairsWide}}, "plain_pairs", 256, 2},
        {"two cells a thread, (x, y, z) dispatch",
         kPlainD3q19PairsText,
         {{kPairsHead, kPairsGrid}, {kPairsCoordinates, kPairsGridCoordinates}},
         "plain_pairs",
         64,
         2,
         Cover::Grid},
        {"four cells a thread, two 32-bit words", kPlainD3q19QuadsText, {}, "plain_quads", 64, 4},
        {"four cells a thread, (x, y, z) dispatch",
         kPlainD3q19QuadsText,
         {{kQuadsHead, kQuadsGrid}, {kPairsCoordinates, kQuadsGridCoordinates}},
         "plain_quads",
         32,
         4,
         Cover::Grid},
    };
}

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    const bool read = bench::read_bench_options(
        argc, argv, kUsage, [](std::string_view) { return false; },
        [&](std::string_view arg, const std::string& value) {
            // The step count is rounded down to even and is at least 2: 17 becomes 16, and 1
            // becomes 2. An even count ends with the populations back in buffer a, where the next
            // timing starts reading.
            if (arg == "--size") o.size = static_cast<std::uint32_t>(std::stoul(value));
            else if (arg == "--steps") o.steps = std::max(2u, static_cast<std::uint32_t>(std::stoul(value)) / 2 * 2);
            else if (arg == "--rounds") o.rounds = std::max(1u, static_cast<std::uint32_t>(std::stoul(value)));
            else if (arg == "--only") o.only = std::stoul(value);
            else return bench::OptionUse::Unknown;
            return bench::OptionUse::Taken;
        });
    if (!read) return std::nullopt;
    // The grid rungs take up to 128 cells of a row in one workgroup (64 threads of two cells, or
    // 32 of four), so n has to divide by that.
    if (o.size % 128 != 0) {
        fmt::print(stderr, "--size must be a multiple of 128 for every rung's cover\n");
        return std::nullopt;
    }
    return o;
}

// The buffers and the start shared by the yardstick and every rung. gpu is only borrowed, so the
// BenchGpu must outlive the box. Since all rungs step the same a and b, each check has to write
// the start afresh.
struct Box {
    const bench::BenchGpu* gpu = nullptr;
    std::uint32_t n = 0;
    std::uint32_t cells = 0;
    gpu::Buffer config, a, b;
    gpu::ComputePipeline init;
    gpu::BindGroup init_group;
};

// A rung built: its pipeline and its groups reading a and b in turn.
struct Built {
    Rung rung;
    gpu::ComputePipeline pipeline;
    std::array<gpu::BindGroup, 2> groups;
    // One entry for each timing after the warm-up. The yardstick gets one per rung and round,
    // since it runs again before every rung.
    std::vector<double> mlups;
    std::vector<double> ratios;  // to the yardstick timed just before, round by round
    std::vector<double> cpu_ns;  // processor time a cell update, every driver thread counted
};

void encode_step(const Box& box, gpu::CommandEncoder& encoder, const Built& built, std::uint32_t step) {
    const Rung& r = built.rung;
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass({});
    pass.set_pipeline(built.pipeline);
    // Even steps read a and write b, odd steps the reverse.
    pass.set_bind_group(0, built.groups[step % 2]);
    if (r.cover == Cover::Grid) {
        // Only x is divided, because a workgroup extends along x alone: four cells a thread at n =
        // 128 gives 128 / (32 * 4) = 1 group by 128 by 128.
        pass.dispatch_workgroups(box.n / (r.workgroup * r.cells_per_thread), box.n, box.n);
    } else {
        const std::uint32_t groups = box.cells / (r.workgroup * r.cells_per_thread);
        // A flat cover can need more groups than WebGPU's default limit of 65535 in one dimension.
        // At 256^3 with 64 threads of one cell there are 262144 groups, sent as 32768 by 8; the
        // kernel joins the rows again through nwg.x.
        const std::uint32_t x = std::min<std::uint32_t>(groups, 32768);
        pass.dispatch_workgroups(x, groups / x, 1);
    }
    pass.end();
}

// Wall time in seconds of `steps` steps in one submission; `cpu_seconds`, when given, gets the
// processor time the whole process spent on them.
double run_steps(const Box& box, const Built& built, std::uint32_t steps, double* cpu_seconds = nullptr) {
    // The processor clock starts before the commands are encoded, so its figure includes the
    // encoding that the wall time leaves out.
    const std::clock_t cpu_start = std::clock();
    gpu::CommandEncoder encoder = box.gpu->device.create_command_encoder({});
    // The step number starts at 0 on every call, so each call first reads a, whatever the previous
    // one left there.
    for (std::uint32_t s = 0; s < steps; ++s) encode_step(box, encoder, built, s);
    // The wall clock covers finishing the encoder, the submission and the wait for the GPU to be
    // done.
    const auto start = Clock::now();
    (void)box.gpu->device.poll(gpu::Maintain::wait_for(box.gpu->queue.submit(encoder.finish())));
    if (cpu_seconds) *cpu_seconds = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes the starting populations into a and waits for them. b needs no start, because the first
// step reads only a.
void fill_start(const Box& box) {
    gpu::CommandEncoder encoder = box.gpu->device.create_command_encoder({});
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass({});
    pass.set_pipeline(box.init);
    pass.set_bind_group(0, box.init_group);
    // Counts one cell a thread and 64 threads a group, which must agree with the workgroup size of
    // plain_init.
    const std::uint32_t groups = box.cells / 64;
    const std::uint32_t x = std::min<std::uint32_t>(groups, 32768);
    pass.dispatch_workgroups(x, groups / x, 1);
    pass.end();
    (void)box.gpu->device.poll(gpu::Maintain::wait_for(box.gpu->queue.submit(encoder.finish())));
}

std::optional<Box> make_box(const bench::BenchGpu& gpu, std::uint32_t n) {
    Box box;
    box.gpu = &gpu;
    box.n = n;
    // The product is taken in 32 bits, which holds it up to n = 1536 among the multiples of 128.
    box.cells = n * n * n;
    // Two rows of 16 bytes, uploaded byte for byte as the kernel's uniform, so the order and sizes
    // of the members must follow its declaration there.
    const struct {
        std::array<std::uint32_t, 4> dims;
        std::array<float, 4> omega;
    } uniform{{n, n, n, box.cells}, {1.0f / 0.53f, 0.05f, 0.0f, 0.0f}};
    box.config = gpu::create_buffer_with_data(gpu.device, gpu.queue, "plain ladder config",
                                              std::as_bytes(std::span(&uniform, 1)), gpu::BufferUsage::UNIFORM);
    // Nineteen populations of two bytes each: 79691776 bytes a buffer at 128^3. Widening first
    // matters from n = 512, where the product no longer fits 32 bits.
    const std::uint64_t bytes = std::uint64_t{box.cells} * 19u * 2u;
    // COPY_SRC is what lets two_steps copy a out for the comparison.
    const std::uint32_t usage = gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_SRC;
    box.a = gpu.device.create_buffer({"plain ladder a", bytes, usage});
    box.b = gpu.device.create_buffer({"plain ladder b", bytes, usage});
    const gpu::ShaderModule module =
        gpu.device.create_shader_module({"plain D3Q19", std::string(kPlainD3q19Text)});
    if (const auto error = module.compilation_error()) {
        fmt::print(stderr, "plain D3Q19: {}\n", *error);
        return std::nullopt;
    }
    box.init = gpu.device.create_compute_pipeline({"plain_init", std::nullopt, module, "plain_init"});
    // Slot 2 is the one the steps write through, so binding a there makes plain_init fill a. Slot
    // 1 is left out of this group.
    box.init_group = gpu.device.create_bind_group(
        {"plain ladder init", box.init.get_bind_group_layout(0),
         {gpu::buffer_entry(0, box.config), gpu::buffer_entry(2, box.a)}});
    return box;
}

// Edits the kernel text, applies the rewrite, then compiles it and makes the pipeline and both
// bind groups. A failure comes back as text, so main can report one rung and carry on with the
// next.
std::expected<Built, std::string> build_rung(const Box& box, const Rung& rung) {
    auto text = bench::edited_kernel_text(std::string(rung.text), rung.edits, rung.name);
    if (!text) return std::unexpected(text.error());
    if (rung.rewrite) *text = rung.rewrite(std::move(*text));
    const gpu::Device& device = box.gpu->device;
    // Collects validation errors raised while the pipeline and its groups are made, which would
    // otherwise not reach the return value. The scope is popped only after the last group so that
    // it covers them all.
    device.push_error_scope(gpu::ErrorFilter::Validation);
    const gpu::ShaderModule module = device.create_shader_module({std::string(rung.name), *text});
    if (const auto error = module.compilation_error()) return std::unexpected(*error);
    Built built{rung, device.create_compute_pipeline({std::string(rung.name), std::nullopt, module, std::string(rung.entry)}),
                {}, {}, {}, {}};
    // Group 0 reads a and writes b, group 1 the other way round; encode_step relies on this order.
    for (int k = 0; k < 2; ++k)
        built.groups[k] = device.create_bind_group(
            {std::string(rung.name), built.pipeline.get_bind_group_layout(0),
             {gpu::buffer_entry(0, box.config), gpu::buffer_entry(1, k == 0 ? box.a : box.b),
              gpu::buffer_entry(2, k == 0 ? box.b : box.a)}});
    if (const auto error = device.pop_error_scope()) return std::unexpected(error->message);
    return built;
}

// The populations after two steps from the start.
std::expected<std::vector<std::byte>, std::string> two_steps(const Box& box, const Built& built) {
    // Each check begins from a fresh start, so a result does not depend on which rungs ran before.
    fill_start(box);
    // Two steps use both bind groups once and leave the result in a, the buffer copied below. An
    // odd count would leave it in b.
    run_steps(box, built, 2);
    const gpu::Device& device = box.gpu->device;
    // WebGPU lets a mappable read buffer be combined with copy destination only, so the storage
    // buffer cannot be mapped itself and goes through this one.
    const gpu::Buffer staging = device.create_buffer(
        {"plain ladder read-back", box.a.size(), gpu::BufferUsage::MAP_READ | gpu::BufferUsage::COPY_DST});
    gpu::CommandEncoder encoder = device.create_command_encoder({});
    encoder.copy_buffer_to_buffer(box.a, 0, staging, 0, box.a.size());
    box.gpu->queue.submit(encoder.finish());
    auto bytes = gpu::read_buffer_blocking(device, {staging});
    if (!bytes) return std::unexpected(gpu::message(bytes.error()));
    return std::move(*bytes);
}

// Populations that differ from the yardstick's, and the largest difference.
struct Difference {
    std::size_t count = 0;
    double largest = 0.0;
};

// Both spans must have the same length, as they do when both come from two_steps on one box.
Difference compare(std::span<const std::byte> yardstick, std::span<const std::byte> rung) {
    Difference d;
    for (std::size_t k = 0; k + 1 < yardstick.size(); k += 2) {
        std::uint16_t u = 0, v = 0;
        std::memcpy(&u, yardstick.data() + k, 2);
        std::memcpy(&v, rung.data() + k, 2);
        // The bits are compared, not the values: +0 and -0 count as a difference of size 0, while
        // two NaNs with equal bits count as the same.
        if (u == v) continue;
        ++d.count;
        // Neighbours such as 0x3C00 and 0x3C01, which are 1 and 1 + 2^-10, give about 0.000977. A
        // NaN on one side is counted but leaves the largest difference as it was.
        d.largest = std::max(d.largest, std::abs(static_cast<double>(half_bits_to_float(u)) - half_bits_to_float(v)));
    }
    return d;
}

// The first and second dispatch of a pipeline: a software driver that compiles at every dispatch
// shows it in the second.
void print_dispatch_times(const Box& box, const Built& built) {
    // Both calls run step 0, so they read a, write b and do the same work. What a holds does not
    // matter here, as two_steps writes the start again before the check.
    const double first = run_steps(box, built, 1) * 1e3;
    const double second = run_steps(box, built, 1) * 1e3;
    fmt::print("  first dispatch {:.1f} ms, second {:.1f} ms\n", first, second);
}

}  // namespace

int main(int argc, char** argv) {
    gpu::set_software_driver_threads();
    const auto options = parse_options(argc, argv);
    if (!options) return 2;
    auto gpu = bench::open_bench_gpu("plain D3Q19 ladder", bench::kTimedFeatures);
    if (!gpu) {
        fmt::print(stderr, "no GPU device\n");
        return 1;
    }
    // Checked before the box is made, because make_box already compiles the kernel.
    if (!gpu->device.features().contains(gpu::Feature::ShaderF16)) {
        fmt::print(stderr, "the plain kernel needs 16-bit shader floats\n");
        return 1;
    }
    auto box = make_box(*gpu, options->size);
    if (!box) return 1;
    fmt::print("device: {}, {}^3 cells, load {}\n", gpu->adapter_name, box->n, bench::load_average());

    // Goes through build_rung like the others, but without edits or a rewrite, so it differs from
    // them in its text alone.
    const Rung yardstick_rung{"plain step (yardstick)", kPlainD3q19Text, {}};
    auto yardstick = build_rung(*box, yardstick_rung);
    if (!yardstick) {
        fmt::print(stderr, "yardstick: {}\n", yardstick.error());
        return 1;
    }
    const auto reference = two_steps(*box, *yardstick);
    if (!reference) {
        fmt::print(stderr, "yardstick read-back: {}\n", reference.error());
        return 1;
    }
    std::vector<Built> rows;
    // The yardstick is always row 0, and the timing loop counts its rungs from 1. The moved-from
    // object is not to be used after this, which is why the reference is read first.
    rows.push_back(std::move(*yardstick));
    const std::vector<Rung> rungs = ladder();
    for (std::size_t k = 0; k < rungs.size(); ++k) {
        if (options->only && *options->only != k + 1) continue;
        auto built = build_rung(*box, rungs[k]);
        fmt::print("rung {}: {}\n", k + 1, rungs[k].name);
        if (!built) {
            fmt::print("  does not build: {}\n", built.error());
            continue;
        }
        print_dispatch_times(*box, *built);
        const auto result = two_steps(*box, *built);
        if (!result) {
            fmt::print("  read-back: {}\n", result.error());
            continue;
        }
        // Exact equality is asked for, so a rung that differs in a single population is left out
        // of the timings.
        const Difference d = compare(*reference, *result);
        if (d.count > 0) {
            fmt::print("  differs from the plain step in {} populations (largest {:.3g}): not timed\n", d.count, d.largest);
            continue;
        }
        fmt::print("  same 16-bit populations as the plain step after two steps\n");
        rows.push_back(std::move(*built));
    }
    // The checks left a two steps on. From here nothing resets it: the timings carry on from one
    // another, each leaving its result in a because the step count is even.
    fill_start(*box);
    // Round 0 only warms up, so --rounds 3 makes four passes and keeps three.
    for (std::uint32_t round = 0; round <= options->rounds; ++round) {
        for (std::size_t k = 1; k < rows.size(); ++k) {
            double yard_cpu = 0.0, rung_cpu = 0.0;
            // The yardstick is timed again right before each rung, so a change in the machine's
            // load tends to hit both halves of a pair.
            const double yard_seconds = run_steps(*box, rows[0], options->steps, &yard_cpu);
            const double rung_seconds = run_steps(*box, rows[k], options->steps, &rung_cpu);
            if (round == 0) continue;  // warm-up
            // In millions: 128^3 cells over 16 steps are 33.55 million updates, and doing them in
            // 0.1 s gives 335.5 MLUPS.
            const double updates = static_cast<double>(box->cells) * options->steps / 1e6;
            // Seconds times 1e3 over millions of updates gives nanoseconds an update: 1 s of
            // processor time over 33.55 million is 29.8 ns.
            rows[0].cpu_ns.push_back(yard_cpu * 1e3 / updates);
            rows[k].cpu_ns.push_back(rung_cpu * 1e3 / updates);
            rows[0].mlups.push_back(updates / yard_seconds);
            rows[k].mlups.push_back(updates / rung_seconds);
            // Above 1 when the rung is the faster of the two.
            rows[k].ratios.push_back(yard_seconds / rung_seconds);
        }
        if (round > 0) fmt::print("round {} done, load {}\n", round, bench::load_average());
    }
    // The maximum of an empty range is undefined, and the list is empty when no rung got through
    // the checks.
    const auto best = [](const Built& b) { return b.mlups.empty() ? 0.0 : std::ranges::max(b.mlups); };
    const double yard = best(rows[0]);
    // Measured after the last round, so its own memory traffic cannot fall into a rung's timing.
    const bench::MemoryBandwidth bw = bench::measure_memory_bandwidth(std::size_t{128} << 20, 5);
    const double roof = bench::roofline_mlups(bw.triad_gb_s, bench::kD3q19HalfBytes);
    fmt::print("roofline: triad {:.1f} GB/s, {:.0f} bytes a cell update: {:.0f} MLUPS\n", bw.triad_gb_s,
               bench::kD3q19HalfBytes, roof);
    // On a loaded machine the ratio to the yardstick timed just before moves less than either figure.
    const auto median = [](std::vector<double> v) {
        // The yardstick has no ratios of its own, so it prints as 1.00x. The list is taken by
        // value, so sorting leaves the rows in round order; with an even count the upper of the
        // two middle values is returned.
        if (v.empty()) return 1.0;
        std::ranges::sort(v);
        return v[v.size() / 2];
    };
    // Processor time a cell update follows the work done more closely than the wall clock, whose
    // share of the cores changes with the machine's other jobs.
    const double yard_cpu = median(rows[0].cpu_ns);
    // The last figure divides the yardstick's processor time by the row's, so it is above 1 when
    // the rung needs less.
    for (const Built& row : rows)
        fmt::print("{:<56} {:7.1f} MLUPS  {:5.2f}x the plain step (median of adjacent pairs {:5.2f}x)  {:5.3f} of the "
                   "roofline; processor time {:6.1f} ns a cell update ({:5.2f}x less than the plain step)\n",
                   row.rung.name, best(row), best(row) / yard, median(row.ratios), best(row) / roof,
                   median(row.cpu_ns), yard_cpu / median(row.cpu_ns));
    fmt::print("load {}\n", bench::load_average());
    return 0;
}
