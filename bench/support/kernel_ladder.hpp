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

// The bindings an entry point of the text reaches; "{entry}: the edited text does not compile".
std::expected<std::vector<std::uint32_t>, std::string> reached_bindings(const std::string& text,
                                                                        std::string_view entry);

// Mean wall time in ms of one dispatch of `items` items, `repeat` of them in one submission.
double dispatch_ms(const gpu::Device& device, const gpu::Queue& queue, const gpu::ComputePipeline& pipeline,
                   const gpu::BindGroup& group, std::uint32_t items, std::uint32_t repeat);

// The least of the rounds: the time with the least interference from the machine's other work.
double least(const std::vector<double>& rounds);

// A ladder's model on the timed device, stepped twice so that every buffer holds a flow.
struct LadderModel {
    BenchGpu gpu;
    std::unique_ptr<D3q19Model> model;
};
using BuildLadderModel = std::function<std::expected<std::unique_ptr<D3q19Model>, std::string>(const BenchGpu&)>;
// None, after a line on standard error, without a device or when the build or the steps fail.
std::optional<LadderModel> stepped_ladder_model(const std::string& label, const BuildLadderModel& build);

// The 1, 5 and 15 minute load averages as /proc/loadavg gives them, "?" without it.
std::string load_average();

}  // namespace kestrum::bench
