#pragma once
// The two ways a coarse step's passes reach the queue: one command encoder per coarse step
// (optionally timing every pass), or budgeted pieces submitted while the step is recorded
// so that the window keeps its frame rate on a busy GPU.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "amr/d3q19_model_amr_gpu_step.hpp"
#include "gpu/gpu.hpp"
#include "lbm/throughput.hpp"

namespace kestrum {

// Times every pass of one batch with two timestamps, up to the query set's size.
class PassProfiler {
public:
    static constexpr std::uint32_t kQueries = 4096;

    explicit PassProfiler(const gpu::Device& device);

    // Its own compute pass with begin and end timestamps while queries are left; after
    // that an untimed pass whose label is dropped.
    void encode_pass(gpu::CommandEncoder& encoder, const PassLabel& label, const gpu::ComputePipeline& pipeline,
                     const gpu::BindGroup& group, std::uint32_t invocations);
    // Counts a finished coarse step while the query set still had room for one more.
    void count_coarse_step();

    const std::vector<std::string>& labels() const { return labels_; }
    std::uint32_t profiled_steps() const { return profiled_steps_; }

    // Resolves the timestamps and prints the profile line; nothing when no pass was timed.
    std::expected<void, std::string> report(const gpu::Device& device, const gpu::Queue& queue) const;

private:
    gpu::QuerySet queries_;
    std::vector<std::string> labels_;
    std::uint32_t profiled_steps_ = 0;
};

// Per-label totals in milliseconds, labels in order of first appearance; `ticks` holds a
// begin and an end tick per label.
struct ProfileEntry {
    std::string label;
    double total_ms = 0.0;
};
std::vector<ProfileEntry> profile_totals(std::span<const std::string> labels, std::span<const std::uint64_t> ticks,
                                         double period_ns);

// "{label} {total / steps:.3}" per entry.
std::vector<std::string> format_profile_entries(std::span<const ProfileEntry> entries, double coarse_steps);

// "AMR kernel profile ({} coarse steps, ms per coarse step): {entries}; sum {:.3}".
std::string profile_report_line(std::span<const ProfileEntry> entries, std::uint32_t profiled_steps);

// Every pass into the coarse step's encoder.
class EncodingSink final : public PassSink {
public:
    EncodingSink(gpu::CommandEncoder& encoder, PassProfiler* profiler) : encoder_(encoder), profiler_(profiler) {}

    void pass(const PassLabel& label, const gpu::ComputePipeline& pipeline, const gpu::BindGroup& group,
              std::uint32_t invocations) override;
    gpu::CommandEncoder* encoder() override { return &encoder_; }
    void level_done(std::uint64_t) override {}

private:
    gpu::CommandEncoder& encoder_;
    PassProfiler* profiler_;
};

// Cuts a coarse step into submissions of about `budget` cell updates, at level-step ends.
// Consecutive passes share one open compute pass. Takes no buffer copies.
class ChunkedSubmitter final : public PassSink {
public:
    ChunkedSubmitter(const gpu::Device& device, const gpu::Queue& queue, GpuStepTimer& timer,
                     gpu::CommandEncoder encoder, std::uint64_t budget);
    ~ChunkedSubmitter() override;
    ChunkedSubmitter(const ChunkedSubmitter&) = delete;
    ChunkedSubmitter& operator=(const ChunkedSubmitter&) = delete;

    void pass(const PassLabel& label, const gpu::ComputePipeline& pipeline, const gpu::BindGroup& group,
              std::uint32_t invocations) override;
    gpu::CommandEncoder* encoder() override { return nullptr; }
    void level_done(std::uint64_t cost) override;

    // Ends the open pass and hands over the encoder holding the unsubmitted rest (a new
    // one when everything went out).
    gpu::CommandEncoder take_encoder();

    std::uint32_t pieces() const { return pieces_; }
    std::uint64_t work() const { return work_; }
    std::uint64_t budget() const { return budget_; }

private:
    void end_pass();

    std::optional<gpu::SubmissionIndex> previous_;
    std::optional<gpu::ComputePassEncoder> open_pass_;
    gpu::Device device_;
    gpu::Queue queue_;
    GpuStepTimer& timer_;
    std::optional<gpu::CommandEncoder> encoder_;
    std::uint64_t work_ = 0;
    std::uint64_t budget_ = 0;
    std::uint32_t pieces_ = 0;
};

}  // namespace kestrum
