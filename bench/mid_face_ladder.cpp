// Where a cell of the Mid face passes spends its time. Builds an empty N³ Mid tunnel (or the
// sample car), steps it twice, then times each face pipeline over its own list, as built and
// stripped down rung by rung (each rung keeps the edits of the rungs before it), against the bulk
// pass, in rounds alternated in one process; each figure is the least of the rounds. A kernel is
// timed over its list and over one item: the difference over the list's cells is the time of a
// cell net of the dispatch's fixed cost. Stripped kernels compute nonsense: only their time counts.
#include <algorithm>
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

namespace {

using namespace kestrum;

constexpr const char* kUsage = R"(bench_mid_face_ladder: where a cell of the Mid face passes spends its time.

Options:
  --empty N     an empty N x N x N tunnel (default 128)
  --car         the sample car instead
  --cells N     cells along the car's length (default 24)
  --rounds N    alternated rounds (default 3)
  --repeat N    dispatches of a kernel per timing (default 8)
  --help        this text
)";

struct Options {
    std::uint32_t empty = 128;
    bool car = false;
    double cells_across = 24.0;
    std::uint32_t rounds = 3;
    std::uint32_t repeat = 8;
};

using bench::TextEdit;

struct Step {
    std::string_view name;
    std::vector<TextEdit> edits;
};

// One face pipeline: its constants, its list's length in the family, the other forms of it
// (each alone on the kernels as built) and the steps that strip it.
struct FaceLadder {
    std::string_view name;
    std::vector<gpu::ConstantEntry> constants;
    std::uint32_t MidBaseFamily::*cells;
    std::vector<Step> alone;
    std::vector<Step> steps;
};

// The generic path over a kind's list: what the kind's cells cost before their pipeline.
const Step kGenericPath{
    "generic path over the same cells",
    {{"if (!MB_REST_OPEN && !mb_listed_kind()) { return base; }",
      "if (!MB_REST_OPEN && !(MB_REST_FLOOR || MB_REST_PLANE || MB_REST_OUTLET)) { return base; }"},
     {"fn mb_listed_kind() -> bool { return MB_REST_FLOOR || MB_REST_PLANE || MB_REST_OUTLET; }",
      "fn mb_listed_kind() -> bool { return false; }"},
     {"    if (!MB_REST_FLOOR && !MB_REST_PLANE) { mb_faces(&f, c); }", "    mb_faces(&f, c);"},
     {"    if (MB_REST_OPEN || mb_listed_kind()) { return true; }\n", ""}}};

// The field and the exchange every face cell stores.
const Step kNoFieldStore{"no field or exchange store",
                         {{"    mb_fput(i, vec4f(u, rho));\n    store_exchange(i, vec4f(0.0, 0.0, 0.0, tau));\n}", "}"}}};

// A kind's pipeline stripped: every store by index steps (none to the ghost layer), then neither
// the field nor the exchange.
std::vector<Step> listed_kind(std::vector<Step> middle) {
    std::vector<Step> steps{{"as built", {}}};
    steps.insert(steps.end(), middle.begin(), middle.end());
    steps.push_back({"every store by index steps", {{"} else if (dot(e, mb_listed_out()) > 0) {", "} else if (false) {"}}});
    steps.push_back(kNoFieldStore);
    return steps;
}

const std::vector<FaceLadder> kLadders{
    {"floor row inside its edges",
     {{"MB_REST_FLOOR", 1.0}},
     &MidBaseFamily::floor_face_cells,
     {{"as built", {}}, kGenericPath},
     listed_kind({{"no floor rule", {{"    if (MB_REST_FLOOR) { return mb_floor_pull(q, c, c - e); }\n", ""}}}})},
    {"symmetry plane inside its edges",
     {{"MB_REST_PLANE", 1.0}},
     &MidBaseFamily::plane_face_cells,
     {{"as built", {}}, kGenericPath},
     listed_kind({})},
    {"outlet",
     {{"MB_REST_OUTLET", 1.0}},
     &MidBaseFamily::outlet_face_cells,
     {{"as built", {}}, kGenericPath},
     listed_kind({{"no outlet extrapolation", {{"    if (c.x == d.x - 1) {", "    if (false) {"}}}})},
    {"other pulled cells (edges, closed walls)",
     {},
     &MidBaseFamily::face_cells,
     {},
     {{"as built", {}},
      {"plain pulls", {{"for (var q = 0u; q < 19u; q++) { f[q] = mb_pull(q, c); }",
                        "for (var q = 0u; q < 19u; q++) { f[q] = mb_incoming(q, c); }"}}},
      kNoFieldStore}},
    {"open faces",
     {{"MB_REST_OPEN", 1.0}},
     &MidBaseFamily::open_face_cells,
     {},
     {{"as built", {}},
      {"stores without the ghost test",
       {{"    if (mb_in_ghost(c)) {\n        ghost_pops[s * ghost_count() + ghost_index(c)] = value;\n    } else {\n"
         "        store_slot(s, flow_index(c), value);\n    }",
         "    store_slot(s, flow_index(c), value);"}}},
      kNoFieldStore}},
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    const bool read = bench::read_bench_options(
        argc, argv, kUsage, [&](std::string_view arg) {
            if (arg != "--car") return false;
            o.car = true;
            return true;
        },
        [&](std::string_view arg, const std::string& value) {
            if (arg == "--empty") o.empty = static_cast<std::uint32_t>(std::stoul(value));
            else if (arg == "--rounds") o.rounds = std::max(1u, static_cast<std::uint32_t>(std::stoul(value)));
            else if (arg == "--cells") o.cells_across = std::stod(value);
            else if (arg == "--repeat") o.repeat = std::max(1u, static_cast<std::uint32_t>(std::stoul(value)));
            else return bench::OptionUse::Unknown;
            return bench::OptionUse::Taken;
        });
    if (!read) return std::nullopt;
    return o;
}

struct Kernel {
    std::string name;
    gpu::ComputePipeline pipeline;
    gpu::BindGroup group;
    std::uint32_t items = 0;  // what the timed dispatch covers
    std::uint32_t cells = 0;  // the cells it steps
    std::vector<double> full_ms, one_ms;
};

// A pipeline of the edited text with a group of exactly the bindings its entry point reaches.
std::expected<Kernel, std::string> make_kernel(const D3q19Model& model, const std::string& text,
                                               std::string_view entry, std::vector<gpu::ConstantEntry> constants) {
    const auto reached = bench::reached_bindings(text, entry);
    if (!reached) return std::unexpected(reached.error());
    model.device.push_error_scope(gpu::ErrorFilter::Validation);
    const gpu::ShaderModule module = model.device.create_shader_module({"mid face ladder", text});
    Kernel kernel;
    kernel.pipeline = create_lean_pipeline(model.device, module, entry, false, std::move(constants));
    const ModelBufferSet set =
        mid_base_buffer_set(model_buffer_set(model.buffers, model.eddy, model.ghost), *model.kernels.base);
    std::vector<ModelBindingEntry> entries;
    for (ModelBindingEntry& e : model_pass_entries(kMidBaseBindings, set, 0))
        if (std::ranges::find(*reached, e.binding) != reached->end()) entries.push_back(std::move(e));
    kernel.group = create_model_bind_group(model.device, kernel.pipeline, entries);
    if (const auto error = model.device.pop_error_scope()) return std::unexpected(error->message);
    return kernel;
}

}  // namespace

int main(int argc, char** argv) {
    gpu::set_software_driver_threads();
    const auto options = parse_options(argc, argv);
    if (!options) return 2;
    auto ladder = bench::stepped_ladder_model(
        "mid face ladder", [&](const bench::BenchGpu& gpu) {
            return bench::ladder_case_model(gpu,
                                            {options->car, options->empty, options->cells_across, false, SolverMode::Mid});
        });
    if (!ladder) return 1;
    const D3q19Model& model = *ladder->model;
    if (!model.kernels.base) {
        fmt::print(stderr, "the model has no Mid base family\n");
        return 1;
    }
    const MidBaseFamily& base = *model.kernels.base;
    std::uint64_t solid = 0;
    for (const std::uint8_t s : model.solid) solid += s;
    const std::uint64_t faces = std::uint64_t{base.face_cells} + base.open_face_cells + base.outlet_face_cells +
                                base.floor_face_cells + base.plane_face_cells;
    const auto bulk_cells = static_cast<std::uint32_t>(model.cells - solid - faces - base.wall_count);
    fmt::print("grid {} x {} x {}: {} bulk cells, {} wall cells, face cells: {} floor row, {} symmetry plane, {} "
               "outlet, {} other pulled, {} open\n",
               model.dims.nx, model.dims.ny, model.dims.nz, bulk_cells, base.wall_count, base.floor_face_cells,
               base.plane_face_cells, base.outlet_face_cells, base.face_cells, base.open_face_cells);

    const std::string text = population_shader_text(assemble_model_wgsl(), population_codec(model.device));
    std::vector<Kernel> kernels;
    {
        auto bulk = make_kernel(model, text, "mid_base_bulk", {{"LN_EXACT_BITS", 1.0}});
        if (!bulk) {
            fmt::print(stderr, "bulk: {}\n", bulk.error());
            return 1;
        }
        bulk->name = "bulk pass (per bulk cell)";
        bulk->items = static_cast<std::uint32_t>(model.cells);
        bulk->cells = bulk_cells;
        kernels.push_back(std::move(*bulk));
    }
    for (const FaceLadder& ladder : kLadders) {
        const std::uint32_t cells = base.*ladder.cells;
        if (cells == 0) continue;
        // Each form alone first (the first is the kernel as built), then the ladder's rungs.
        const std::size_t rows = ladder.alone.size() + ladder.steps.size();
        for (std::size_t r = 0; r < rows; ++r) {
            const bool alone = r < ladder.alone.size();
            const std::size_t rung = alone ? r : r - ladder.alone.size();
            const auto edited = alone ? bench::edited_kernel_text(text, ladder.alone[r].edits, ladder.alone[r].name)
                                      : bench::text_up_to_rung(text, ladder.steps, rung);
            if (!alone && rung == 0 && !ladder.alone.empty()) continue;  // as built, timed above
            auto kernel = edited ? make_kernel(model, *edited, "mid_base_rest", ladder.constants)
                                 : std::expected<Kernel, std::string>(std::unexpected(edited.error()));
            if (!kernel) {
                fmt::print(stderr, "{}: {}\n", ladder.name, kernel.error());
                return 1;
            }
            const std::string_view step = alone ? ladder.alone[r].name : ladder.steps[rung].name;
            kernel->name = r == 0 ? fmt::format("{}: {}", ladder.name, step)
                                  : fmt::format("  {} {}", alone ? "or" : "+", step);
            kernel->items = kernel->cells = cells;
            kernels.push_back(std::move(*kernel));
        }
    }

    bench::alternated_rounds(options->rounds, kernels.size(), [&](std::size_t k, bool keep) {
        Kernel& kernel = kernels[k];
        const auto time = [&](std::uint32_t items) {
            return bench::dispatch_ms(model.device, model.queue, kernel.pipeline, kernel.group, items, options->repeat);
        };
        const double full = time(kernel.items);
        const double one = time(1);
        if (!keep) return;
        kernel.full_ms.push_back(full);
        kernel.one_ms.push_back(one);
    });
    // The bulk pass's first workgroup is the grid's first row, never bulk cells; a list's first
    // 64 cells are in the one-item dispatch's workgroup.
    const auto net_ns = [](const Kernel& k, bool list) {
        return bench::net_ns_a_cell(k.full_ms, k.one_ms, k.cells - (list ? std::min(64.0, k.cells * 1.0) : 0.0));
    };
    const double bulk_ns = net_ns(kernels.front(), false);
    for (std::size_t k = 0; k < kernels.size(); ++k) {
        const double ns = net_ns(kernels[k], k != 0);
        fmt::print("{:<58} {:8.3f} ms, one item {:6.3f} ms: {:7.1f} ns a cell ({:.2f}x a bulk cell)\n",
                   kernels[k].name, bench::least(kernels[k].full_ms), bench::least(kernels[k].one_ms), ns, ns / bulk_ns);
    }
    fmt::print("load {}\n", bench::load_average());
    return 0;
}
