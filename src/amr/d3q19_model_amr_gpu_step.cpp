/*
 * Records one coarse step of a refined grid as a recursive walk over the levels: a level does its
 * own step, then drives the next finer level twice, collecting after each of those steps and
 * restricting once at the end. All GPU work leaves through the sink, so the walk owns neither a
 * queue nor an encoder. Two caller-held counters per level steer it: the running step counter
 * picks bind groups by parity, and the sub-step counter tells which steps leave an impulse for
 * read-back.
 */
#include "amr/d3q19_model_amr_gpu_step.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/fatal_error.hpp"

namespace kestrum {

std::string PassLabel::text() const {
    if (!level) return std::string(name);
    return fmt::format("L{} {}", *level, name);
}

std::string_view level_pass_name(std::uint64_t pipeline) {
    // An entry's position is its pipeline index, so the order here is tied to the order of the
    // pipeline list. The names only reach labels and select no work.
    static constexpr std::array<std::string_view, 7> kNames{
        "collide",   "scatter", "boundary", "lean rest / mid snap", "lean bulk / mid bulk", "mid wall / lean snap",
        "mid border"};
    return pipeline < kNames.size() ? kNames[pipeline] : "step";
}

const gpu::ReadbackSegment& readback_segment_at(std::span<const gpu::ReadbackSegment> segments, std::uint64_t offset) {
    // Only an exact start matches; an offset inside a segment counts as not found.
    const auto found = std::ranges::find(segments, offset, &gpu::ReadbackSegment::offset);
    if (found == segments.end()) throw FatalError("readback copies start at a segment");
    return *found;
}

std::optional<std::uint32_t> level_impulse_slot(std::uint32_t level, std::uint64_t sub_step) {
    if (level == 0) return 0;
    const std::uint64_t steps = std::uint64_t{1} << level;
    // Level 2 takes 4 steps: sub-steps 0 and 1 give nothing, 2 gives slot 0 and 3 gives slot 1.
    // The check also keeps the unsigned subtraction below from wrapping. The counter has to
    // restart at zero for each coarse step, otherwise the slot grows past 1 and the read-back
    // throws.
    if (sub_step + 2 < steps) return std::nullopt;
    return static_cast<std::uint32_t>(sub_step + 2 - steps);
}

namespace {

const AmrLevelPair& pair_at(const LevelStepContext& context, std::uint32_t index) {
    if (index >= context.pairs.size()) throw FatalError(fmt::format("AMR level step: no level pair {}", index));
    return context.pairs[index];
}

const gpu::ComputePipeline& pass_pipeline(const LevelStepContext& context, std::uint64_t index) {
    if (index >= context.pipelines->passes.size())
        throw FatalError(fmt::format("AMR level step: no pass pipeline {}", index));
    return context.pipelines->passes[index];
}

// Takes one of two routes: with an impulse gather configured it records a compute pass, otherwise
// it copies the level's whole impulse buffer into the read-back segment of this slot.
void read_back_impulse(const LevelStepContext& context, std::uint32_t level, std::uint32_t slot, PassSink& sink) {
    if (slot > 1) throw FatalError(fmt::format("AMR level step: impulse slot {}", slot));
    if (context.impulse_gather) {
        const ImpulseGather& gather = *context.impulse_gather;
        if (level >= gather.levels.size() || gather.levels[level].groups == nullptr)
            throw FatalError(fmt::format("AMR level step: no impulse gather for level {}", level));
        const LevelImpulseGather& own = gather.levels[level];
        // A level with a count of zero still dispatches one invocation.
        sink.pass({std::nullopt, "impulse gather"}, *gather.pipeline, (*own.groups)[slot],
                  std::max<std::uint32_t>(1, own.count));
        return;
    }
    gpu::CommandEncoder* encoder = sink.encoder();
    // A sink that takes no buffer copies gets no impulse on this route, and that is not an error.
    if (encoder == nullptr) return;
    if (level >= context.impulse_slots.size())
        throw FatalError(fmt::format("AMR level step: no impulse slots for level {}", level));
    const gpu::Buffer& impulse = context.levels[level].impulse;
    const gpu::ReadbackSegment& segment = readback_segment_at(context.readback, context.impulse_slots[level][slot]);
    encoder->copy_buffer_to_buffer(impulse, 0, segment.buffer, 0, impulse.size());
}

// Chooses the cheapest transfer that still supplies what is needed. A lean pair moves only its
// edge, except near the batch end or on an output step. A Mid model leaves the fields out until
// the step that ends the batch, apart from output steps. Everything else gathers the fine level
// and restricts with fields.
void restrict_into(const LevelStepContext& context, std::uint32_t level, PassSink& sink, std::uint64_t parity,
                   bool ends_batch) {
    const AmrLevelPair& pair = pair_at(context, level);
    const AmrTransferPipelines& kernels = *context.pipelines;
    const AmrPairGroups& groups = pair.groups;
    const std::uint32_t box = pair.counts.box_cells;
    if (pair.lean != 0 && !context.near_end_or_output) {
        sink.pass({level, "restrictEdge"}, kernels.restrict, groups.restrict_edge[parity], pair.counts.restrict_edge);
        return;
    }
    if (!ends_batch && context.is_mid) {
        // A Mid parent reads its fields from the fine level only where the view needs them.
        if (context.output_step) {
            sink.pass({level + 1, "gather (output)"}, kernels.gather, groups.gather, box);
            sink.pass({level, "restrict field (output)"}, kernels.restrict, groups.restrict_fields_only[parity], box);
        }
        sink.pass({level, "restrictQ"}, kernels.restrict, groups.restrict_without_fields[parity], box);
        return;
    }
    sink.pass({level + 1, "gather"}, kernels.gather, groups.gather, box);
    sink.pass({level, "restrict"}, kernels.restrict, groups.restrict_with_fields[parity], box);
}

void collect_sub_step(const LevelStepContext& context, std::uint32_t level, PassSink& sink, std::uint32_t k) {
    const AmrLevelPair& pair = pair_at(context, level);
    const AmrTransferPipelines& kernels = *context.pipelines;
    // The special collect needs both its pipeline and this pair's groups; if either is absent, the
    // general one runs over the whole fine surface.
    if (kernels.collect_q && pair.groups.collect_q) {
        sink.pass({level + 1, "collectQ"}, *kernels.collect_q, (*pair.groups.collect_q)[k], pair.counts.collect_q);
    } else {
        sink.pass({level + 1, "collect"}, kernels.collect, pair.groups.collect[k], pair.counts.fine_surface);
    }
}

}  // namespace

void amr_step_level(const LevelStepContext& context, std::uint32_t level, PassSink& sink,
                    std::span<std::uint64_t> step_counters, std::span<std::uint64_t> sub_steps, bool ends_batch) {
    const std::size_t n = context.levels.size();
    if (level >= n || level >= step_counters.size() || level >= sub_steps.size())
        throw FatalError(fmt::format("AMR level step: no level {}", level));
    const AmrLevel& own = context.levels[level];
    const AmrTransferPipelines& kernels = *context.pipelines;
    // Read before the counter advances, so explode, save and the level's passes share one parity.
    // The restriction at the end reads the counter afterwards and gets the other: a counter of 6
    // gives 0 here and 1 there.
    const std::uint64_t p0 = step_counters[level] % 2;
    const bool finest = level + 1 == n;

    if (level > 0) {
        const AmrLevelPair& parent = pair_at(context, level - 1);
        sink.pass({level, "explode"}, kernels.explode, parent.groups.explode[p0], parent.counts.fine_surface);
    }
    if (!finest) {
        const AmrLevelPair& pair = pair_at(context, level);
        sink.pass({level, "save"}, kernels.save, pair.groups.save[p0], pair.counts.shell);
    }
    // Runs only while the level's counter is zero, ahead of the level passes of that first step.
    if (step_counters[level] == 0 && own.ghost_init && !context.skip_ghost_init) {
        if (kernels.passes.size() < 8) throw FatalError("AMR level step: ghost initialisation needs eight pipelines");
        sink.pass({level, "ghost init"}, kernels.passes[AmrPass::ghost_init], *own.ghost_init, own.ghost_cells);
    }
    for (const PassEntry& entry : own.passes[p0])
        sink.pass({level, level_pass_name(entry.pipeline)}, pass_pipeline(context, entry.pipeline), entry.group,
                  entry.invocations);
    // Must stay ahead of the increments below, because the slot is derived from the number of the
    // step just recorded.
    if (context.read_back_step)
        if (const auto slot = level_impulse_slot(level, sub_steps[level])) read_back_impulse(context, level, *slot, sink);
    // Reported before the finer levels run, so a sink may cut a submission between a level's own
    // work and that of its children.
    sink.level_done(own.cells);
    step_counters[level] += 1;
    sub_steps[level] += 1;
    if (finest) return;

    for (std::uint32_t k = 0; k < 2; ++k) {
        // Only the second child step inherits the flag. With three levels, level 1 sees it in its
        // second step alone, so just that restriction into level 1 counts as ending the batch.
        amr_step_level(context, level + 1, sink, step_counters, sub_steps, k == 1 && ends_batch);
        collect_sub_step(context, level, sink, k);
    }
    restrict_into(context, level, sink, step_counters[level] % 2, ends_batch);
}

}  // namespace kestrum
