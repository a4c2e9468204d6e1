#pragma once
// What the kernel ladders share: a kernel text stripped by edits, the wall time of a dispatch
// repeated in one submission, the least of the rounds and the machine's load.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/gpu.hpp"
#include "core/solver_mode.hpp"
#include "lbm/d3q19_model.hpp"
#include "support/bench_gpu.hpp"

namespace kestrum::bench {

// A text edit of a kernel; `from` must occur in the text.
struct TextEdit {
    std::string_view from;
    std::string_view to;
};

// The text with each edit made at the first place its `from` occurs; "\"{name}\": text not
// found" when one does not.
std::expected<std::string, std::string> edited_kernel_text(std::string text, std::span<const TextEdit> edits,
                                                           std::string_view name);

// The text with the edits of rungs 0 to `upto` made in turn, each rung with `name` and `edits`.
template <class Rung>
std::expected<std::string, std::string> text_up_to_rung(std::string text, const std::vector<Rung>& rungs,
                                                        std::size_t upto) {
    for (std::size_t r = 0; r <= upto; ++r) {
        auto edited = edited_kernel_text(std::move(text), rungs[r].edits, rungs[r].name);
        if (!edited) return edited;
        text = std::move(*edited);
    }
    return text;
}

// The bindings an entry point of the text reaches; "{entry}: the edited text does not compile".
std::expected<std::vector<std::uint32_t>, std::string> reached_bindings(const std::string& text,
                                                                        std::string_view entry);

// Mean wall time in ms of one dispatch of `items` items, `repeat` of them in one submission.
double dispatch_ms(const gpu::Device& device, const gpu::Queue& queue, const gpu::ComputePipeline& pipeline,
                   const gpu::BindGroup& group, std::uint32_t items, std::uint32_t repeat);

// The least of the rounds: the time with the least interference from the machine's other work.
double least(const std::vector<double>& rounds);

// Times every row in turn for a warm-up round, whose figures `time_row(row, keep)` drops, and
// then `rounds` rounds, whose figures it keeps; after each kept round a line gives the machine's
// load. Rows timed in turn within a round see the same load, so their ratios compare.
void alternated_rounds(std::uint32_t rounds, std::size_t rows,
                       const std::function<void(std::size_t row, bool keep)>& time_row);

// ns a cell of a pass without its dispatch's fixed cost: the least time over all its items less
// the least over one workgroup, divided by the cells the one-workgroup dispatch leaves out.
double net_ns_a_cell(const std::vector<double>& full_ms, const std::vector<double>& one_ms, double cells);

// A ladder's model on the timed device, stepped twice so that every buffer holds a flow.
struct LadderModel {
    BenchGpu gpu;
    std::unique_ptr<D3q19Model> model;
};
using BuildLadderModel = std::function<std::expected<std::unique_ptr<D3q19Model>, std::string>(const BenchGpu&)>;
// None, after a line on standard error, without a device or when the build or the steps fail.
std::optional<LadderModel> stepped_ladder_model(const std::string& label, const BuildLadderModel& build);

// The case a ladder times: the sample car at `cells_across` cells along its length, or an empty
// tunnel of `empty` cells a side.
struct LadderCase {
    bool car = false;
    std::uint32_t empty = 128;
    double cells_across = 24.0;
    bool symmetry = false;
    SolverMode mode = SolverMode::Fast;
};
std::expected<std::unique_ptr<D3q19Model>, std::string> ladder_case_model(const BenchGpu& gpu, const LadderCase& c);

// A Fast lean pipeline of an edited model text with its group at parity 0, over `list` (a rest
// list) or, without one, in the bulk form; the group holds exactly the bindings the edited entry
// point still reaches. `cells` is what a per-cell figure divides by.
struct LadderKernel {
    gpu::ComputePipeline pipeline;
    gpu::BindGroup group;
    std::uint32_t cells = 0;
};
std::expected<LadderKernel, std::string> lean_ladder_kernel(const D3q19Model& model, const std::string& text,
                                                            std::string_view entry,
                                                            std::vector<gpu::ConstantEntry> constants,
                                                            const std::optional<gpu::Buffer>& list, std::uint32_t cells);

// The 1, 5 and 15 minute load averages as /proc/loadavg gives them, "?" without it.
std::string load_average();

}  // namespace kestrum::bench
