// Where a cell of the Fast rest pass spends its time. Builds one model (an empty N³ tunnel or
// the sample car), steps it once, then times the rest kernel stripped down step by step (each
// rung keeps the edits of the rungs before it) against the bulk pass, rounds alternated in one
// process; each figure is the least of the rounds. Each kernel is dispatched over its list and
// over one workgroup; the difference, divided by the cells the workgroup did not step, is the
// time of a cell net of the dispatch's fixed cost. The whole rest pass (the model's own pipelines
// and lists, snapshot included) is timed the same way over all its cells, and also with its
// dispatches' fixed cost. The stripped kernels compute nonsense: only their time means something.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "amr/single_grid_model.hpp"
#include "gpu/gpu.hpp"
#include "gpu/software_driver.hpp"
#include "lbm/d3q19_model.hpp"
#include "lbm/d3q19_model_buffers.hpp"
#include "lbm/d3q19_model_families.hpp"
#include "lbm/d3q19_model_gpu.hpp"
#include "lbm/d3q19_model_kernels.hpp"
#include "lbm/d3q19_model_step.hpp"
#include "lbm/pop_f32.hpp"
#include "support/bench_gpu.hpp"
#include "support/bench_options.hpp"
#include "support/kernel_ladder.hpp"
#include "support/tunnel_run.hpp"
#include "wgsl/wgsl.hpp"

namespace {

using namespace kestrum;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage = R"(bench_lean_rest_ladder: where a Fast rest cell spends its time.

Options:
  --empty N     an empty N x N x N tunnel (default 128)
  --car         the sample car instead
  --cells N     cells along the car's length (default 24)
  --plain       the plain rest cells' ladder where the model has cells with links too
  --symmetry    the plain cells of the symmetry plane instead of the floor row
  --symmetric   a half model with the symmetry plane
  --rounds N    alternated rounds (default 3)
  --repeat N    dispatches of a kernel per timing (default 8)
  --only K      time the bulk pass and rung K alone (0 is the kernel as built)
  --help        this text
)";

struct Options {
    std::uint32_t empty = 128;
    bool car = false;
    double cells_across = 24.0;
    bool plain = false;
    bool symmetry_list = false;
    bool symmetric = false;
    std::uint32_t rounds = 3;
    std::uint32_t repeat = 8;
    std::optional<std::size_t> only;
};

using Edit = bench::TextEdit;

// A rung: its edits come on top of those of the rungs before it in its ladder.
struct Rung {
    std::string_view name;
    std::vector<Edit> edits;
    bool generic = false;  // the rest pipeline of every kind instead of the list's own
    bool live_links = false;  // the link pipeline that tests the mask itself
};

// Plain rest cells of the floor row.
const std::vector<Rung> kPlainLadder{
    {"as built", {}},
    {"no floor shear", {{"    if (floor_field() >= 2u) { add_floor_shear(&f); }\n", ""}}},
    {"bulk pulls for every direction (the mask still read)",
     {{"    let mirror = floor_field() >= 2u && (q == 3u || !solid_cell(p));",
       "    let mirror = floor_field() >= 2u && (q == 3u || !solid_cell(p));\n    if (mirror || !mirror) { return cell_incoming(q, i, n) + f32(mirror); }"}}},
    {"consecutive cells instead of the list",
     {{"    let i = lean_rest_list[k + 1u];\n    // The floor", "    let i = lean_rest_list[1u] + k;\n    // The floor"}}},
};
// Plain rest cells of the symmetry plane.
const std::vector<Rung> kSymmetryLadder{{"as built", {}}};

// The kernels as they were, each edit alone on the kernels as built.
const std::vector<Rung> kPlainBefore{
    {"before: the rest pipeline of every kind", {}, true},
    // The rest pipeline of every kind with its solid, border and link paths taken out: the plain
    // pipeline as it was before the floor row and the symmetry plane had pipelines of their own.
    {"before: the plain pipeline as it was",
     {{"    if (LN_REST_PLAIN == 0u && !LN_REST_LINKS && m == 1u) {", "    if (false) {"},
      {"    if (LN_REST_PLAIN == 0u && !LN_REST_LINKS && ln_border(c)) {", "    if (false) {"},
      {"        f = lean_link_pulls(c, i, m, known, &links, &exchange);",
       "        f[0] = model_incoming(0u, c);\n        for (var q = 1u; q < 19u; q++) { f[q] = pull_mirrored(q, c); }"}},
     true},
};
constexpr Edit kRecordLookups{"fn solid_at(c: vec3i) -> bool { return solid_cell(flow_index(c)); }",
                               "fn solid_at(c: vec3i) -> bool { return mm_at(flow_index(c)) == 1u; }"};
// A `continue` in the interpolation loop, as it was: our compiler then leaves the loop rolled.
constexpr Edit kRolledLoop{"        if (((*links >> q) & 1u) != 0u) {",
                           "        if (((*links >> q) & 1u) == 0u) { continue; }\n        {"};
const std::vector<Rung> kLinkBefore{
    {"before: link tests in the kernel", {}, false, true},
    {"before: generic pipeline, record look-ups, rolled loop", {kRecordLookups, kRolledLoop}, true},
    {"before: generic pipeline", {}, true},
};

// Cells with links to the body.
const std::vector<Rung> kLinkLadder{
    {"as built", {}},
    {"no interpolation loop", {{"    if (*links == 0u) { return f; }", "    if (true) { return f; }"}}},
    {"no floor shear", {{"        lean_floor_force(&f, c, links);\n", ""}}},
    {"bulk pulls for every direction",
     {{"            if (listed_mirrorable(q)) { f[q] = pull_streamed(q, c, link); }",
       "            if (false) { f[q] = pull_streamed(q, c, link); }"}}},
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    const bool read = bench::read_bench_options(
        argc, argv, kUsage, [&](std::string_view arg) {
            if (arg == "--car") o.car = true;
            else if (arg == "--plain") o.plain = true;
            else if (arg == "--symmetry") o.symmetry_list = o.plain = true;
            else if (arg == "--symmetric") o.symmetric = true;
            else return false;
            return true;
        },
        [&](std::string_view arg, const std::string& value) {
            if (arg == "--empty") o.empty = static_cast<std::uint32_t>(std::stoul(value));
            else if (arg == "--rounds") o.rounds = std::max(1u, static_cast<std::uint32_t>(std::stoul(value)));
            else if (arg == "--cells") o.cells_across = std::stod(value);
            else if (arg == "--only") o.only = std::stoul(value);
            else if (arg == "--repeat") o.repeat = std::max(1u, static_cast<std::uint32_t>(std::stoul(value)));
            else return bench::OptionUse::Unknown;
            return bench::OptionUse::Taken;
        });
    if (!read) return std::nullopt;
    return o;
}

// What a row times: its passes over their full lists or over one workgroup each.
using EncodePasses = std::function<void(gpu::CommandEncoder&, bool one_workgroup)>;

// Mean wall time of the passes, `repeat` times in one submission.
double passes_ms(const D3q19Model& model, const EncodePasses& encode, bool one_workgroup, std::uint32_t repeat) {
    gpu::CommandEncoder encoder = model.device.create_command_encoder({"lean rest ladder"});
    for (std::uint32_t r = 0; r < repeat; ++r) encode(encoder, one_workgroup);
    const auto start = Clock::now();
    (void)model.device.poll(gpu::Maintain::wait_for(model.queue.submit(encoder.finish())));
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / repeat;
}

// `cells` is what the per-cell figure divides by; `in_one_workgroup` of them are stepped by the
// one-workgroup dispatches too.
struct Row {
    std::string name;
    EncodePasses encode;
    double cells = 0.0;
    double in_one_workgroup = 0.0;
    std::optional<bench::LadderKernel> kept;
    std::vector<double> full_ms, one_ms;
};

// A row of one kernel over `items` items (its list's cells, or every cell for the bulk pass).
Row kernel_row(std::string name, bench::LadderKernel timed, std::uint32_t items, bool list) {
    Row row{std::move(name), {}, static_cast<double>(timed.cells),
            list ? std::min(64.0, static_cast<double>(timed.cells)) : 0.0, std::move(timed), {}, {}};
    row.encode = [kernel = *row.kept, items](gpu::CommandEncoder& encoder, bool one) {
        encode_model_pass(encoder, kernel.pipeline, kernel.group, one ? 1 : items);
    };
    return row;
}

// The Fast rest step as the model runs it on a step without output: the snapshot, the cells with
// links, the plain cells and edges, the border cells.
Row whole_rest_row(const FastLeanFamily& lean) {
    struct Pass {
        const gpu::ComputePipeline* pipeline;
        const gpu::BindGroup* group;
        std::uint32_t items;
    };
    std::vector<Pass> passes{{&lean.snap, &lean.snap_groups[0], lean.snap_count},
                             {&lean.link_rest_quiet, &lean.rest_groups[0], lean.rest_count}};
    for (const ListedRestPass* listed : {&lean.floor_rest, &lean.symmetry_rest, &lean.edge_rest})
        passes.push_back({&listed->quiet, &listed->groups[0], listed->count});
    passes.push_back({&lean.rest_quiet, &lean.border_rest_groups[0], lean.border_rest_count});
    Row row{"whole rest pass (its cells, snapshot included)", {}, 0.0, 0.0, std::nullopt, {}, {}};
    for (std::size_t k = 1; k < passes.size(); ++k) {
        row.cells += passes[k].items;
        row.in_one_workgroup += std::min<std::uint32_t>(passes[k].items, 64);
    }
    std::erase_if(passes, [](const Pass& pass) { return pass.items == 0; });
    row.encode = [passes](gpu::CommandEncoder& encoder, bool one) {
        for (const Pass& pass : passes) encode_model_pass(encoder, *pass.pipeline, *pass.group, one ? 1 : pass.items);
    };
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    gpu::set_software_driver_threads();
    const auto options = parse_options(argc, argv);
    if (!options) return 2;
    auto ladder_model = bench::stepped_ladder_model(
        "lean rest ladder", [&](const bench::BenchGpu& gpu) {
            return bench::ladder_case_model(gpu, {options->car, options->empty, options->cells_across,
                                                  options->symmetric, SolverMode::Fast});
        });
    if (!ladder_model) return 1;
    const bench::BenchGpu* gpu = &ladder_model->gpu;
    D3q19Model& model = *ladder_model->model;
    if (!model.kernels.lean) {
        fmt::print(stderr, "the model has no Fast lean family\n");
        return 1;
    }
    const FastLeanFamily& lean = *model.kernels.lean;
    std::uint64_t solid = 0;
    for (const std::uint8_t s : model.solid) solid += s;
    const std::uint64_t bulk_cells =
        model.cells - solid - lean.rest_count - lean.plain_rest_count - lean.border_rest_count;
    fmt::print("grid {} x {} x {}: {} bulk cells, {} cells with links, plain rest cells {} on the floor row and {} on "
               "the symmetry plane, {} outlet and edge cells, {} border cells\n",
               model.dims.nx, model.dims.ny, model.dims.nz, bulk_cells, lean.rest_count, lean.floor_rest.count,
               lean.symmetry_rest.count, lean.edge_rest.count, lean.border_rest_count);

    const std::string base = population_shader_text(assemble_model_wgsl(), population_codec(gpu->device));
    const bool links = lean.rest_count > 0 && !options->plain;
    const ListedRestPass& plain = options->symmetry_list ? lean.symmetry_rest : lean.floor_rest;
    const std::vector<Rung>& ladder = links ? kLinkLadder : options->symmetry_list ? kSymmetryLadder : kPlainLadder;
    const gpu::Buffer& list = links ? lean.rest_list : plain.list;
    const std::uint32_t listed = links ? lean.rest_count : plain.count;
    if (listed == 0) {
        fmt::print(stderr, "the model has no cells in the list the ladder times\n");
        return 1;
    }
    const double plain_kind = options->symmetry_list ? 2.0 : 1.0;
    // The kernels that test the mask themselves read the link list as cells only.
    if (!model.geometry) {
        fmt::print(stderr, "the model keeps no level geometry\n");
        return 1;
    }
    const FastLeanRestSplit split = split_fast_lean_rest(
        model.dims, model.geometry->mask,
        fast_lean_rest_lists(model.dims, model.geometry->mask, {true, model.symmetry, has_floor(model.floor_kind), true},
                             std::nullopt));
    const gpu::Buffer linked_cells = create_words_buffer(model.device, model.queue, "link cells",
                                                         counted_list(split.linked), gpu::BufferUsage::STORAGE);
    const std::vector<gpu::ConstantEntry> rest_constants =
        links ? std::vector<gpu::ConstantEntry>{{"LN_REST_LINKS", 1.0}, {"LN_LINK_BITS", 1.0}, {"LN_OUTPUT", 0.0}}
              : std::vector<gpu::ConstantEntry>{{"LN_REST_PLAIN", plain_kind}, {"LN_OUTPUT", 0.0}};
    std::vector<Row> rows;
    {
        const auto bulk_cells_u32 = static_cast<std::uint32_t>(bulk_cells);
        auto bulk = bench::lean_ladder_kernel(model, base, "lean_bulk", {{"LN_OUTPUT", 0.0}, {"LN_EXACT_BITS", 1.0}},
                                 std::nullopt, bulk_cells_u32);
        if (!bulk) {
            fmt::print(stderr, "bulk: {}\n", bulk.error());
            return 1;
        }
        // The bulk pass runs over every cell; its first workgroup is the grid's first row, never
        // bulk cells.
        rows.push_back(kernel_row("bulk pass (per bulk cell)", std::move(*bulk), static_cast<std::uint32_t>(model.cells),
                                  false));
    }
    rows.push_back(whole_rest_row(lean));
    for (const Rung& before : links ? kLinkBefore : kPlainBefore) {
        const auto text = bench::edited_kernel_text(base, before.edits, before.name);
        if (!text) {
            fmt::print(stderr, "{}\n", text.error());
            return 1;
        }
        std::vector<gpu::ConstantEntry> constants = rest_constants;
        if (before.generic) constants = {{"LN_OUTPUT", 0.0}};
        if (before.live_links) constants = {{"LN_REST_LINKS", 1.0}, {"LN_OUTPUT", 0.0}};
        auto timed = bench::lean_ladder_kernel(model, *text, "lean_rest", constants,
                                  links && (before.generic || before.live_links) ? linked_cells : list, listed);
        if (!timed) {
            fmt::print(stderr, "\"{}\": {}\n", before.name, timed.error());
            return 1;
        }
        rows.push_back(kernel_row(std::string(before.name), std::move(*timed), listed, true));
    }
    for (std::size_t r = 0; r < ladder.size(); ++r) {
        if (options->only && *options->only != r) continue;
        const auto text = bench::text_up_to_rung(base, ladder, r);
        if (!text) {
            fmt::print(stderr, "{}\n", text.error());
            return 1;
        }
        auto timed = bench::lean_ladder_kernel(model, *text, "lean_rest", rest_constants, list, listed);
        if (!timed) {
            fmt::print(stderr, "rung \"{}\": {}\n", ladder[r].name, timed.error());
            return 1;
        }
        rows.push_back(kernel_row(fmt::format("{}{}", r == 0 ? "" : "+ ", ladder[r].name), std::move(*timed), listed,
                                  true));
    }

    // One workgroup a dispatch stands for the dispatches' fixed cost.
    bench::alternated_rounds(options->rounds, rows.size(), [&](std::size_t k, bool keep) {
        Row& row = rows[k];
        const double full = passes_ms(model, row.encode, false, options->repeat);
        const double one = passes_ms(model, row.encode, true, options->repeat);
        if (!keep) return;
        row.full_ms.push_back(full);
        row.one_ms.push_back(one);
    });
    const auto net_ns = [&](const Row& row) {
        return bench::net_ns_a_cell(row.full_ms, row.one_ms, row.cells - row.in_one_workgroup);
    };
    const double bulk_ns = net_ns(rows.front());
    for (const Row& row : rows) {
        const double per_cell = net_ns(row);
        fmt::print("{:<48} {:8.3f} ms, one workgroup {:6.3f} ms: {:8.1f} ns a cell ({:.2f}x a bulk cell)\n", row.name,
                   bench::least(row.full_ms), bench::least(row.one_ms), per_cell, per_cell / bulk_ns);
    }
    // The software driver compiles a pipeline again at every dispatch once it finds that putting the
    // uniform values into its code removes at least half of it: a dispatch of one workgroup then
    // costs about ten milliseconds.
    for (const Row& row : rows)
        if (bench::least(row.one_ms) > 4.0)
            fmt::print("\"{}\": compiled again at every dispatch (one workgroup {:.1f} ms)\n", row.name,
                       bench::least(row.one_ms));
    const Row& whole = rows[1];
    const double gross_ns = 1e6 * bench::least(whole.full_ms) / std::max(whole.cells, 1.0);
    fmt::print("whole rest pass over {} cells with its dispatches' fixed cost: {:.1f} ns a cell ({:.2f}x a bulk cell)\n",
               whole.cells, gross_ns, gross_ns / bulk_ns);
    fmt::print("load {}\n", bench::load_average());
    return 0;
}
