#pragma once
// One coarse step of a multi-level model as GPU work: level L steps once and every finer
// level twice per step of its parent, with the transfers between them. The step only hands
// passes (and, where the sink takes them, buffer copies) to a sink; the batch decides how
// they reach the queue.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "amr/d3q19_model_amr_gpu_kernels.hpp"
#include "amr/d3q19_model_amr_gpu_levels.hpp"
#include "amr/d3q19_model_amr_gpu_pairs.hpp"
#include "gpu/gpu.hpp"
#include "gpu/readback.hpp"

namespace kestrum {

// A pass label that costs nothing until a sink asks for its text: "L{level} {name}", or
// the name alone when no level is shown. Names are static texts.
struct PassLabel {
    std::optional<std::uint32_t> level;
    std::string_view name;

    std::string text() const;
};

// The name of a level pass by its pass pipeline index; "step" beyond the named ones.
std::string_view level_pass_name(std::uint64_t pipeline);

// Where a level step's passes go.
class PassSink {
public:
    virtual ~PassSink() = default;
    // One compute pass binding `group` as group 0 over `invocations` items.
    virtual void pass(const PassLabel& label, const gpu::ComputePipeline& pipeline, const gpu::BindGroup& group,
                      std::uint32_t invocations) = 0;
    // The encoder that takes buffer copies, or null when this sink takes none.
    virtual gpu::CommandEncoder* encoder() = 0;
    // After each level step's own work, with the level's cell count.
    virtual void level_done(std::uint64_t cost) = 0;
};

// Per level: the two bind groups of the impulse gather (slot 0, slot 1) and its count.
struct LevelImpulseGather {
    const std::array<gpu::BindGroup, 2>* groups = nullptr;
    std::uint32_t count = 0;
};

struct ImpulseGather {
    const gpu::ComputePipeline* pipeline = nullptr;
    std::span<const LevelImpulseGather> levels;
};

// What every level step of one coarse step reads.
struct LevelStepContext {
    std::span<const AmrLevel> levels;
    std::span<const AmrLevelPair> pairs;  // pair L couples level L with level L + 1
    // Per level the read-back offsets of impulse slot 0 and slot 1.
    std::span<const std::array<std::uint64_t, 2>> impulse_slots;
    std::optional<ImpulseGather> impulse_gather;
    const AmrTransferPipelines* pipelines = nullptr;
    std::span<const gpu::ReadbackSegment> readback;
    bool read_back_step = false;  // the batch's last coarse step
    bool is_mid = false;
    bool near_end_or_output = false;  // one of the batch's last two coarse steps, or an output step
    bool output_step = false;
    bool skip_ghost_init = false;
};

// The read-back segment that starts at `offset`; none is a programming fault ("readback
// copies start at a segment").
const gpu::ReadbackSegment& readback_segment_at(std::span<const gpu::ReadbackSegment> segments, std::uint64_t offset);

// The impulse slot a level step fills: level 0 its only step (slot 0), a finer level its
// last two of the coarse step (slots 0 and 1); none for its earlier steps.
std::optional<std::uint32_t> level_impulse_slot(std::uint32_t level, std::uint64_t sub_step);

// Advances level L by one of its steps and each finer level by two per step of its parent.
// `step_counters` and `sub_steps` hold one entry per level. An index outside the context's
// lists is a programming fault (FatalError).
void amr_step_level(const LevelStepContext& context, std::uint32_t level, PassSink& sink,
                    std::span<std::uint64_t> step_counters, std::span<std::uint64_t> sub_steps, bool ends_batch);

}  // namespace kestrum
