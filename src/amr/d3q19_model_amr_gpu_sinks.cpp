/*
 * Encodes a step's passes in one of two ways and can time them. The encoding sink records into a
 * given encoder, through the profiler if it has one, which brackets each pass with two timestamps
 * and later sums them by label. The chunked submitter packs passes into a shared compute pass and
 * submits the encoder once the finished levels' cost exceeds a budget. Whatever is left after the
 * last submission must be fetched with take_encoder, since the destructor does not submit it.
 */
#include "amr/d3q19_model_amr_gpu_sinks.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>

#include "gpu/readback.hpp"
#include "lbm/d3q19_model_gpu.hpp"

namespace kestrum {

// ---- pass profiler -----------------------------------------------------------------------------

PassProfiler::PassProfiler(const gpu::Device& device)
    : queries_(device.create_query_set({"AMR kernel timer", gpu::QueryType::Timestamp, kQueries})) {}

// Pass i owns queries 2i and 2i + 1, so the label's position is the link to its ticks. Once the
// set is full, passes are still encoded but get neither label nor timestamps.
void PassProfiler::encode_pass(gpu::CommandEncoder& encoder, const PassLabel& label,
                               const gpu::ComputePipeline& pipeline, const gpu::BindGroup& group,
                               std::uint32_t invocations) {
    std::string text = label.text();
    const auto i = static_cast<std::uint32_t>(labels_.size());
    if (2 * std::uint64_t{i} + 2 > kQueries) {
        encode_model_pass(encoder, pipeline, group, invocations);
        return;
    }
    labels_.push_back(std::move(text));
    encode_model_pass(encoder, pipeline, group, invocations, PassTimestamps{queries_, 2 * i, 2 * i + 1});
}

// The 64 queries kept free are enough for 32 passes; after that the step count stands still.
void PassProfiler::count_coarse_step() {
    // Room for the passes of one more coarse step of a typical model.
    if (2 * labels_.size() + 64 <= kQueries) ++profiled_steps_;
}

// Sums by label in order of first appearance. With a period of 1 ns, ticks 1000000 and 3000000 add
// 2 ms to their label.
std::vector<ProfileEntry> profile_totals(std::span<const std::string> labels, std::span<const std::uint64_t> ticks,
                                         double period_ns) {
    const double ms_per_tick = period_ns * 1e-6;
    std::vector<ProfileEntry> entries;
    // Stops at the last label with a complete pair of ticks, so a short tick span is not read past
    // its end.
    for (std::size_t i = 0; i < labels.size() && 2 * i + 1 < ticks.size(); ++i) {
        // Converted before subtracting, because an end tick below its start would wrap round in
        // unsigned arithmetic.
        const double ms = (static_cast<double>(ticks[2 * i + 1]) - static_cast<double>(ticks[2 * i])) * ms_per_tick;
        auto found = std::ranges::find(entries, labels[i], &ProfileEntry::label);
        if (found == entries.end()) {
            entries.push_back({labels[i], ms});
        } else {
            found->total_ms += ms;
        }
    }
    return entries;
}

// Divides without a check, so coarse_steps must not be zero; the report line passes at least 1.
std::vector<std::string> format_profile_entries(std::span<const ProfileEntry> entries, double coarse_steps) {
    std::vector<std::string> texts;
    texts.reserve(entries.size());
    for (const ProfileEntry& entry : entries)
        texts.push_back(fmt::format("{} {:.3f}", entry.label, entry.total_ms / coarse_steps));
    return texts;
}

std::string profile_report_line(std::span<const ProfileEntry> entries, std::uint32_t profiled_steps) {
    const double steps = std::max<std::uint32_t>(profiled_steps, 1);
    double sum = 0.0;
    for (const ProfileEntry& entry : entries) sum += entry.total_ms;
    return fmt::format("AMR kernel profile ({} coarse steps, ms per coarse step): {}; sum {:.3f}", profiled_steps,
                       fmt::join(format_profile_entries(entries, steps), ", "), sum / steps);
}

// Blocks until the ticks are mapped. They go through two buffers, since a mappable read buffer
// cannot also be the target of a query resolve. With no labelled passes it returns without
// printing.
std::expected<void, std::string> PassProfiler::report(const gpu::Device& device, const gpu::Queue& queue) const {
    const auto t = static_cast<std::uint32_t>(2 * labels_.size());
    if (t == 0) return {};
    const std::uint64_t bytes = std::max<std::uint64_t>(8ull * t, 16);
    const gpu::Buffer resolve = device.create_buffer(
        {"AMR timer resolve", bytes, gpu::BufferUsage::QUERY_RESOLVE | gpu::BufferUsage::COPY_SRC});
    const gpu::Buffer read =
        device.create_buffer({"AMR timer readback", bytes, gpu::BufferUsage::MAP_READ | gpu::BufferUsage::COPY_DST});
    gpu::CommandEncoder encoder = device.create_command_encoder();
    encoder.resolve_query_set(queries_, 0, t, resolve, 0);
    encoder.copy_buffer_to_buffer(resolve, 0, read, 0, 8ull * t);
    queue.submit(encoder.finish());
    auto image = gpu::read_buffer_blocking(device, {read, 0, 0});
    if (!image) return std::unexpected(gpu::message(image.error()));
    std::vector<std::uint64_t> ticks(t);
    std::memcpy(ticks.data(), image->data(), 8ull * t);
    const auto entries = profile_totals(labels_, ticks, queue.get_timestamp_period());
    fmt::print("{}\n", profile_report_line(entries, profiled_steps_));
    return {};
}

// ---- sinks -------------------------------------------------------------------------------------

void EncodingSink::pass(const PassLabel& label, const gpu::ComputePipeline& pipeline, const gpu::BindGroup& group,
                        std::uint32_t invocations) {
    if (profiler_ != nullptr) {
        profiler_->encode_pass(encoder_, label, pipeline, group, invocations);
    } else {
        encode_model_pass(encoder_, pipeline, group, invocations);
    }
}

ChunkedSubmitter::ChunkedSubmitter(const gpu::Device& device, const gpu::Queue& queue, GpuStepTimer& timer,
                                   gpu::CommandEncoder encoder, std::uint64_t budget)
    : device_(device), queue_(queue), timer_(timer), encoder_(std::move(encoder)), budget_(budget) {}

// An encoder still held here is dropped unsubmitted.
ChunkedSubmitter::~ChunkedSubmitter() { end_pass(); }

// The open pass must end before its encoder can be finished; calling this with no open pass does
// nothing.
void ChunkedSubmitter::end_pass() {
    if (open_pass_) open_pass_->end();
    open_pass_.reset();
}

// Opens the encoder and the compute pass on first use, then keeps adding dispatches to that pass
// until a submission or take_encoder ends it. The label is not used.
void ChunkedSubmitter::pass(const PassLabel&, const gpu::ComputePipeline& pipeline, const gpu::BindGroup& group,
                            std::uint32_t invocations) {
    if (!open_pass_) {
        if (!encoder_) encoder_ = device_.create_command_encoder();
        open_pass_ = encoder_->begin_compute_pass();
    }
    open_pass_->set_pipeline(pipeline);
    open_pass_->set_bind_group(0, group);
    const auto [x, y] = model_dispatch_size(invocations);
    open_pass_->dispatch_workgroups(x, y, 1);
}

// Submits only between levels. With a budget of 100, costs of 60 and 50 reach 110 and cause a
// submission, while a total of exactly 100 does not.
void ChunkedSubmitter::level_done(std::uint64_t cost) {
    work_ += cost;
    if (work_ <= budget_) return;
    end_pass();
    if (encoder_) {
        const gpu::SubmissionIndex index = queue_.submit(encoder_->finish());
        encoder_.reset();
        ++pieces_;
        if (submission_time_budget_us.load(std::memory_order_relaxed) != 0) {
            measure_gpu_throughput(timer_, device_, index, work_);
        } else {
            // Without a pacing budget at most two pieces are in flight.
            if (previous_) (void)device_.poll(gpu::Maintain::wait_for(*previous_));
            previous_ = index;
        }
    }
    // Reset even when no encoder was held, so the next piece is measured from zero.
    work_ = 0;
}

// Hands the unsubmitted rest to the caller, or a fresh encoder if nothing is held, so the result
// can be recorded into either way.
gpu::CommandEncoder ChunkedSubmitter::take_encoder() {
    end_pass();
    gpu::CommandEncoder encoder = encoder_ ? std::move(*encoder_) : device_.create_command_encoder();
    // Moving out of the optional leaves it engaged, so without this a later pass would record into
    // a moved-from encoder.
    encoder_.reset();
    return encoder;
}

}  // namespace kestrum
