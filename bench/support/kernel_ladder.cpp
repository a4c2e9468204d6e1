/*
 * Times compute kernels made from edited shader text against the buffers of a real, already
 * stepped model. stepped_ladder_model opens the device and prepares the model, edited_kernel_text
 * alters the shader text, and lean_ladder_kernel compiles the result and binds it to the model's
 * buffers. dispatch_ms then gives one wall-clock figure, alternated_rounds sets the order in which
 * rows are timed, and least and net_ns_a_cell reduce the kept figures. Failures travel as strings
 * in std::expected, except in stepped_ladder_model, which prints them and returns nothing.
 */
#include "support/kernel_ladder.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "amr/single_grid_model.hpp"
#include "lbm/d3q19_model_families.hpp"
#include "lbm/d3q19_model_gpu.hpp"
#include "lbm/d3q19_model_kernels.hpp"
#include "lbm/model_bind_groups.hpp"
#include "lbm/d3q19_model_step.hpp"
#include "support/tunnel_run.hpp"
#include "wgsl/wgsl.hpp"
#include "shared/fixture_paths.hpp"

namespace kestrum::bench {

std::expected<std::string, std::string> edited_kernel_text(std::string text, std::span<const TextEdit> edits,
                                                           std::string_view name) {
    // Each edit searches the text left by the edits before it, from the start, so order matters: a
    // later edit can match text that an earlier one put in.
    for (const TextEdit& edit : edits) {
        const std::size_t at = text.find(edit.from);
        if (at == std::string::npos) return std::unexpected(fmt::format("\"{}\": text not found", name));
        text.replace(at, edit.from.size(), edit.to);
    }
    return text;
}

std::expected<std::vector<std::uint32_t>, std::string> reached_bindings(const std::string& text,
                                                                        std::string_view entry) {
    const auto compiled = wgsl::compile_module(text);
    if (!compiled) return std::unexpected(fmt::format("{}: the edited text does not compile", entry));
    std::vector<std::uint32_t> reached;
    // A name that matches no entry point gives an empty list, not an error.
    for (const auto& point : compiled->entry_points)
        if (point.name == entry)
            for (const auto& binding : point.bindings) reached.push_back(binding.binding);
    return reached;
}

double dispatch_ms(const gpu::Device& device, const gpu::Queue& queue, const gpu::ComputePipeline& pipeline,
                   const gpu::BindGroup& group, std::uint32_t items, std::uint32_t repeat) {
    gpu::CommandEncoder encoder = device.create_command_encoder({"kernel ladder"});
    for (std::uint32_t r = 0; r < repeat; ++r) encode_model_pass(encoder, pipeline, group, items);
    // The clock starts after the passes are encoded, so the figure covers finishing, submitting
    // and waiting. The division spreads that fixed cost over the passes: 20 ms for 10 repeats
    // gives 2 ms. `repeat` must be at least 1.
    const auto start = std::chrono::steady_clock::now();
    (void)device.poll(gpu::Maintain::wait_for(queue.submit(encoder.finish())));
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / repeat;
}

std::expected<std::unique_ptr<D3q19Model>, std::string> ladder_case_model(const BenchGpu& gpu, const LadderCase& c) {
    TunnelRunOptions run;
    run.model = kestrum::test::assets_dir() + "/car.stl";
    run.cells_across = c.cells_across;
    run.symmetry = c.symmetry;
    run.mode = c.mode;
    auto tunnel = default_tunnel_run(run);
    if (!tunnel) return std::unexpected(tunnel.error());
    std::optional<std::vector<LevelGeometry>> prepared;
    // An empty tunnel still takes its settings and setup from the run options above; only its
    // level geometry is supplied here. With the car, `prepared` stays empty.
    if (!c.car) prepared = empty_tunnel_level(tunnel->setup, c.empty);
    return build_d3q19_model(std::nullopt, std::move(prepared), gpu.device, gpu.queue, tunnel->settings, tunnel->setup,
                             nullptr, true, c.mode);
}

std::optional<LadderModel> stepped_ladder_model(const std::string& label, const BuildLadderModel& build) {
    auto gpu = open_bench_gpu(label, kTimedFeatures);
    if (!gpu) {
        fmt::print(stderr, "no GPU device\n");
        return std::nullopt;
    }
    auto built = build(*gpu);
    if (!built) {
        fmt::print(stderr, "build: {}\n", built.error());
        return std::nullopt;
    }
    if (auto stepped = step_uniform_model(**built, 2); !stepped) {
        fmt::print(stderr, "step: {}\n", stepped.error());
        return std::nullopt;
    }
    // Device and model leave together. Members are destroyed in reverse order of declaration, so
    // the model goes before the device it was built on.
    return LadderModel{std::move(*gpu), std::move(*built)};
}

std::expected<LadderKernel, std::string> lean_ladder_kernel(const D3q19Model& model, const std::string& text,
                                                            std::string_view entry,
                                                            std::vector<gpu::ConstantEntry> constants,
                                                            const std::optional<gpu::Buffer>& list, std::uint32_t cells) {
    // This comes before the error scope is pushed, so a text that does not compile returns without
    // leaving a scope open.
    const auto reached = reached_bindings(text, entry);
    if (!reached) return std::unexpected(reached.error());
    // One scope covers the module, the pipeline and the bind group; the pop below reports a
    // validation error from any of them.
    model.device.push_error_scope(gpu::ErrorFilter::Validation);
    const gpu::ShaderModule module = model.device.create_shader_module({"lean kernel ladder", text});
    LadderKernel kernel;
    kernel.cells = cells;
    kernel.pipeline = create_lean_pipeline(model.device, module, entry, false, std::move(constants));
    const LeanBindingInputs inputs =
        fast_lean_binding_inputs(model_buffer_set(model.buffers, model.eddy, model.ghost), *model.kernels.lean);
    std::vector<ModelBindingEntry> entries;
    // An edit can remove the last use of a binding, and a bind group must match its layout
    // exactly. If the text reaches only 0 and 2, the entries for other bindings are dropped.
    for (const ModelBindingEntry& e : lean_binding_entries(inputs, 0, list))
        if (std::ranges::find(*reached, e.binding) != reached->end()) entries.push_back(e);
    kernel.group = create_model_bind_group(model.device, kernel.pipeline, entries);
    if (const auto error = model.device.pop_error_scope()) return std::unexpected(error->message);
    return kernel;
}

// The empty case is handled apart because std::ranges::min needs at least one element.
double least(const std::vector<double>& rounds) { return rounds.empty() ? 0.0 : std::ranges::min(rounds); }

void alternated_rounds(std::uint32_t rounds, std::size_t rows,
                       const std::function<void(std::size_t row, bool keep)>& time_row) {
    // The bound is inclusive because round 0 is the warm-up: 3 rounds of 2 rows make 8 calls, the
    // first 2 with `keep` false.
    for (std::uint32_t round = 0; round <= rounds; ++round) {
        for (std::size_t row = 0; row < rows; ++row) time_row(row, round > 0);
        if (round > 0) fmt::print("round {} done, load {}\n", round, load_average());
    }
}

// The factor 1e6 turns ms into ns: least times of 5 ms and 1 ms over 2,000,000 cells give 2 ns a
// cell. Noise can make the result negative when the two times are close.
double net_ns_a_cell(const std::vector<double>& full_ms, const std::vector<double>& one_ms, double cells) {
    return 1e6 * (least(full_ms) - least(one_ms)) / std::max(cells, 1.0);
}

std::string load_average() {
    std::FILE* file = std::fopen("/proc/loadavg", "r");
    if (!file) return "?";
    char buffer[64] = {};
    const std::size_t read = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    const std::string text(buffer, read);
    // The first three fields.
    std::size_t end = 0;
    // After the first field the search starts one past the last space. For "0.52 0.58 0.59 1/467
    // 99" `end` goes 4, 9, 14, which keeps the three averages; with too few spaces it becomes npos
    // and the whole text is returned.
    for (int field = 0; field < 3 && end != std::string::npos; ++field) end = text.find(' ', end + (field > 0));
    return text.substr(0, end);
}

}  // namespace kestrum::bench
