/*
 * Checks the order, bind groups, pipelines and dispatch sizes that amr_step_level records for one
 * coarse step. run_coarse_step starts the recursion at level 0 of a HandleModel with one step
 * counter per level, and a RecordingPassSink keeps passes and level ends in a single list. The
 * tests compare labels and also the addresses of bind groups and pipelines, so the model has to
 * outlive the recorded step. The parity of a level's counter selects between the two bind groups
 * of a kind.
 */
#include "amr/d3q19_model_amr_gpu_step.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/fatal_error.hpp"
#include "recording_pass_sink.hpp"

namespace kestrum {
namespace {

using Labels = std::vector<std::string>;

// What one coarse step leaves behind: the recorded passes, the step counters after it, and how
// many steps each level made during it.
struct CoarseStep {
    RecordingPassSink sink;
    std::vector<std::uint64_t> counters;
    std::vector<std::uint64_t> sub_steps;
};

// Runs level 0 and, through the recursion, the finer levels. Without given counters each level
// starts at step 0, which is even parity; sub_steps starts at 0 in either case, so it counts this
// coarse step alone.
CoarseStep run_coarse_step(const HandleModel& model, const LevelStepContext& context, bool ends_batch,
                           std::vector<std::uint64_t> counters = {}) {
    CoarseStep step;
    step.counters = counters.empty() ? std::vector<std::uint64_t>(model.levels.size(), 0) : counters;
    step.sub_steps.assign(model.levels.size(), 0);
    amr_step_level(context, 0, step.sink, step.counters, step.sub_steps, ends_batch);
    return step;
}

TEST(AmrLevelStep, TwoLevelCoarseStepRecordsTheTransfersAroundEachSubStep) {
    // The second argument selects the lean kernels and the third adds the collectQ kernel with its
    // bind groups; both are off here.
    const HandleModel model(2, false, false);
    const CoarseStep step = run_coarse_step(model, model.context(), false);
    // A level's own step comes first, then the two steps of its child. Each child step is explode,
    // own passes, done, collect; gather and restrict follow once after the second. The child's
    // counter is 0 and then 1, hence collide with boundary in the first step and scatter alone in
    // the second.
    const Labels expected{"L0 save",    "L0 collide",  "L0 boundary", "done",       "L1 explode",
                          "L1 collide", "L1 boundary", "done",        "L1 collect", "L1 explode",
                          "L1 scatter", "done",        "L1 collect",  "L1 gather",  "L0 restrict"};
    EXPECT_EQ(step.sink.labels(), expected);
    // Each level end reports that level's own cost: once for level 0 and twice for level 1.
    EXPECT_EQ(step.sink.costs, (std::vector<std::uint64_t>{1000, 2000, 2000}));
    EXPECT_EQ(step.counters, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(step.sub_steps, (std::vector<std::uint64_t>{1, 2}));

    // Bind groups follow the parity at entry (save, explode) or the sub-step (collect);
    // the restrict reads the parity after the parent's own step.
    const AmrPairGroups& g = model.pairs[0].groups;
    // The "done" marks occupy places in this list too, so its indices match those of the expected
    // labels: 4 is the first explode, 8 the first collect, 14 the restrict.
    const auto& p = step.sink.passes;
    EXPECT_EQ(p[0].group, &g.save[0]);
    EXPECT_EQ(p[4].group, &g.explode[0]);
    EXPECT_EQ(p[8].group, &g.collect[0]);
    EXPECT_EQ(p[9].group, &g.explode[1]);
    EXPECT_EQ(p[12].group, &g.collect[1]);
    EXPECT_EQ(p[13].group, &g.gather);
    // Level 0 entered with counter 0 and has stepped once, so the parity read here is 1.
    EXPECT_EQ(p[14].group, &g.restrict_with_fields[1]);
    EXPECT_EQ(p[14].pipeline, &model.kernels.restrict);
    EXPECT_EQ(p[13].pipeline, &model.kernels.gather);
    // Own passes bind the level's list entries with their pipelines and counts.
    EXPECT_EQ(p[1].group, &model.levels[0].passes[0][0].group);
    EXPECT_EQ(p[1].pipeline, &model.kernels.passes[0]);
    EXPECT_EQ(p[10].pipeline, &model.kernels.passes[1]);
    EXPECT_EQ(p[10].invocations, 301u);
    // Counts: save over the shell, explode and collect over the fine edge, gather over the box.
    EXPECT_EQ(p[0].invocations, 14u);
    EXPECT_EQ(p[4].invocations, 13u);
    EXPECT_EQ(p[8].invocations, 13u);
    EXPECT_EQ(p[13].invocations, 15u);
}

TEST(AmrLevelStep, ParityOfLaterStepsSelectsTheOtherBindGroups) {
    const HandleModel model(2, false, false);
    // Level 0 enters with counter 1, so save takes index 1 and the own pass is scatter. After the
    // step the counter is 2, even again, and the restrict takes index 0.
    const CoarseStep step = run_coarse_step(model, model.context(), false, {1, 2});
    const AmrPairGroups& g = model.pairs[0].groups;
    const auto& p = step.sink.passes;
    ASSERT_EQ(p[0].label, "L0 save");
    EXPECT_EQ(p[0].group, &g.save[1]);
    EXPECT_EQ(p[1].label, "L0 scatter");
    EXPECT_EQ(p.back().label, "L0 restrict");
    EXPECT_EQ(p.back().group, &g.restrict_with_fields[0]);
    EXPECT_EQ(step.counters, (std::vector<std::uint64_t>{2, 4}));
}

TEST(AmrLevelStep, CollectQReplacesCollectWhenKernelAndBindGroupsExist) {
    const HandleModel model(2, false, true);
    const CoarseStep step = run_coarse_step(model, model.context(), false);
    const auto& p = step.sink.passes;
    std::vector<const RecordedPass*> collects;
    for (const RecordedPass& r : p)
        if (r.label.starts_with("L1 collect")) collects.push_back(&r);
    ASSERT_EQ(collects.size(), 2u);
    EXPECT_EQ(collects[0]->label, "L1 collectQ");
    EXPECT_EQ(collects[0]->group, &(*model.pairs[0].groups.collect_q)[0]);
    EXPECT_EQ(collects[1]->group, &(*model.pairs[0].groups.collect_q)[1]);
    // The dispatch size changes with the kernel: 11 here, against 13 for the plain collect over
    // the same pair.
    EXPECT_EQ(collects[0]->invocations, 11u);
    EXPECT_EQ(collects[0]->pipeline, &*model.kernels.collect_q);
}

// One row of the restrict rule. lean selects the kernels of the model, the next three flags go
// into the step context, ends_batch is passed to the step call, and restricts lists the labels
// expected after the last collect.
struct RestrictCase {
    const char* name;
    bool lean;
    bool mid;
    bool near_end_or_output;
    bool output_step;
    bool ends_batch;
    Labels restricts;
};

TEST(AmrLevelStep, RestrictRuleByPairAndCoarseStep) {
    // Without lean kernels, Fast gathers and restricts with fields in each row, while Mid does so
    // only when the coarse step ends the batch and otherwise uses restrictQ. With lean kernels a
    // mid-batch step restricts just the edge; the Fast row near the end takes the full path, and
    // the Mid output row adds a separate field restrict before restrictQ.
    const std::vector<RestrictCase> cases{
        {"lean mid-batch", true, false, false, false, false, {"L0 restrictEdge"}},
        {"lean Mid mid-batch", true, true, false, false, false, {"L0 restrictEdge"}},
        {"lean near the end (Fast)", true, false, true, false, false, {"L1 gather", "L0 restrict"}},
        {"lean output step (Mid)",
         true,
         true,
         true,
         true,
         false,
         {"L1 gather (output)", "L0 restrict field (output)", "L0 restrictQ"}},
        {"Mid mid-batch", false, true, false, false, false, {"L0 restrictQ"}},
        {"Mid near the end", false, true, true, false, false, {"L0 restrictQ"}},
        {"Mid ends the batch", false, true, true, false, true, {"L1 gather", "L0 restrict"}},
        {"Mid output step ending the batch", false, true, true, true, true, {"L1 gather", "L0 restrict"}},
        {"Fast", false, false, false, false, false, {"L1 gather", "L0 restrict"}},
        {"Fast output step", false, false, true, true, false, {"L1 gather", "L0 restrict"}},
    };
    for (const RestrictCase& c : cases) {
        SCOPED_TRACE(c.name);
        const HandleModel model(2, c.lean, false);
        LevelStepContext context = model.context();
        context.is_mid = c.mid;
        context.near_end_or_output = c.near_end_or_output;
        context.output_step = c.output_step;
        const CoarseStep step = run_coarse_step(model, context, c.ends_batch);
        const auto& p = step.sink.passes;
        // The search runs backwards, and base() of the reverse iterator it finds points one
        // element further on, so the loops below start right after the last collect.
        const auto last_collect = std::ranges::find(p.rbegin(), p.rend(), "L1 collect", &RecordedPass::label);
        Labels restricts;
        for (auto it = last_collect.base(); it != p.end(); ++it) restricts.push_back(it->label);
        EXPECT_EQ(restricts, c.restricts);

        // Level 0 has made one step from counter 0, so each restrict variant must use its group of
        // index 1.
        const AmrPairGroups& g = model.pairs[0].groups;
        for (auto it = last_collect.base(); it != p.end(); ++it) {
            if (it->label == "L0 restrictEdge") {
                EXPECT_EQ(it->group, &g.restrict_edge[1]);
                EXPECT_EQ(it->invocations, 12u);
            }
            if (it->label == "L0 restrictQ") {
                EXPECT_EQ(it->group, &g.restrict_without_fields[1]);
            }
            if (it->label == "L0 restrict field (output)") {
                EXPECT_EQ(it->group, &g.restrict_fields_only[1]);
            }
            if (it->label == "L0 restrict") {
                EXPECT_EQ(it->group, &g.restrict_with_fields[1]);
            }
        }
    }
}

TEST(AmrLevelStep, ThreeLevelsStepTwiceAndFourTimesInDepthFirstOrder) {
    const HandleModel model(3, false, false);
    LevelStepContext context = model.context();
    // A Fast model would restrict with fields at each level step, which would hide the rule
    // checked below.
    context.is_mid = true;
    const CoarseStep step = run_coarse_step(model, context, true);
    EXPECT_EQ(step.counters, (std::vector<std::uint64_t>{1, 2, 4}));
    EXPECT_EQ(step.sub_steps, (std::vector<std::uint64_t>{1, 2, 4}));
    // Depth-first order shows in the costs: after level 0, each level 1 step (2000) is followed by
    // its own two level 2 steps (3000, 3000) before the next one starts.
    EXPECT_EQ(step.sink.costs, (std::vector<std::uint64_t>{1000, 2000, 3000, 3000, 2000, 3000, 3000}));
    // Only the chain that ends the batch gathers fields; every other restrict of a Mid
    // model moves populations only.
    Labels restricts;
    // The level 1 to 2 pair restricts once per level 1 step: restrictQ after the first, gather and
    // restrict after the second. The pair above it closes the coarse step with the last two
    // labels.
    for (const std::string& label : step.sink.labels())
        if (label.find("restrict") != std::string::npos || label.find("gather") != std::string::npos)
            restricts.push_back(label);
    EXPECT_EQ(restricts, (Labels{"L1 restrictQ", "L2 gather", "L1 restrict", "L1 gather", "L0 restrict"}));
}

TEST(AmrLevelStep, ImpulseIsGatheredFromEachLevelsLastTwoStepsOfTheLastCoarseStep) {
    const HandleModel model(3, false, false);
    LevelStepContext context = model.context();
    context.read_back_step = true;
    context.impulse_gather = model.gather();
    const CoarseStep step = run_coarse_step(model, context, true);

    // (level of the step, slot) of every gather, in order; a level step ends at "done".
    const auto& p = step.sink.passes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> gathers;
    for (const RecordedPass& r : p) {
        if (r.label != "impulse gather") continue;
        EXPECT_EQ(r.pipeline, &model.gather_pipeline);
        // The label of an impulse gather carries no level, so level and slot are recovered from
        // the address of the bind group. The count 40 + l then shows that the dispatch size
        // belongs to the same level.
        for (std::uint32_t l = 0; l < 3; ++l)
            for (std::uint32_t s = 0; s < 2; ++s)
                if (r.group == &model.gather_groups[l][s]) {
                    gathers.emplace_back(l, s);
                    EXPECT_EQ(r.invocations, 40 + l);
                }
    }
    // Level 0's only step fills slot 0 (slot 1 of level 0 is never gathered); level 1 both
    // steps; level 2 only its third and fourth.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected{{0, 0}, {1, 0}, {1, 1}, {2, 0}, {2, 1}};
    EXPECT_EQ(gathers, expected);
    // Each gather sits right before its level step's end.
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i].label == "impulse gather") {
            EXPECT_EQ(p[i + 1].label, "done");
        }
    }
    const Labels labels = step.sink.labels();
    // Level 2 has two gathers but four steps. Both stand after (1, 1) in the list, which places
    // them in the second half of the coarse step.
    const auto level2_steps = std::ranges::count(labels, "L2 explode");
    EXPECT_EQ(level2_steps, 4);
}

TEST(AmrLevelStep, GatherCountOfZeroStillDispatchesOneItem) {
    HandleModel model(1, false, false);
    model.gather_levels[0].count = 0;
    LevelStepContext context = model.context();
    context.read_back_step = true;
    context.impulse_gather = model.gather();
    const CoarseStep step = run_coarse_step(model, context, true);
    // With a single level there is no pair, so save, explode, collect and restrict are all absent.
    EXPECT_EQ(step.sink.labels(), (Labels{"L0 collide", "L0 boundary", "impulse gather", "done"}));
    EXPECT_EQ(step.sink.passes[2].invocations, 1u);
}

TEST(AmrLevelStep, NoImpulseGatherOutsideTheLastCoarseStep) {
    const HandleModel model(2, false, false);
    LevelStepContext context = model.context();
    // The gather is supplied but read_back_step is left as the model's context sets it; having the
    // buffers must not be enough to trigger a gather.
    context.impulse_gather = model.gather();
    const CoarseStep step = run_coarse_step(model, context, false);
    EXPECT_EQ(std::ranges::count(step.sink.labels(), "impulse gather"), 0);
}

// One row of the ghost init rule: the level's step counter at entry, whether the context asks to
// skip, whether the level has a ghost group, and the expected outcome.
struct GhostCase {
    const char* name;
    std::uint64_t counter;
    bool skip;
    bool has_ghost_group;
    bool expect_ghost;
};

TEST(AmrLevelStep, GhostInitOnlyOnTheFirstStepOfALevelWithAGhostGroup) {
    const std::vector<GhostCase> cases{
        {"first step", 0, false, true, true},
        {"later step", 1, false, true, false},
        {"handed-over flow", 0, true, true, false},
        {"family without ghosts", 0, false, false, false},
    };
    for (const GhostCase& c : cases) {
        SCOPED_TRACE(c.name);
        HandleModel model(1, false, false);
        if (c.has_ghost_group) {
            // An empty handle is enough to make the optional engaged, because the recording sink
            // runs nothing.
            model.levels[0].ghost_init = gpu::BindGroup{};
            model.levels[0].ghost_cells = 77;
        }
        LevelStepContext context = model.context();
        context.skip_ghost_init = c.skip;
        // The braces build a vector with one element, so a counter of 0 is passed on as given and
        // does not fall into the empty default.
        const CoarseStep step = run_coarse_step(model, context, false, {c.counter});
        const auto& p = step.sink.passes;
        if (c.expect_ghost) {
            // The ghost cells must be filled before the level's other passes, so the pass has to
            // be the very first one.
            ASSERT_EQ(p[0].label, "L0 ghost init");
            EXPECT_EQ(p[0].pipeline, &model.kernels.passes[AmrPass::ghost_init]);
            EXPECT_EQ(p[0].invocations, 77u);
        } else {
            EXPECT_EQ(std::ranges::count(step.sink.labels(), "L0 ghost init"), 0);
        }
    }
}

TEST(AmrLevelStep, PassNamesByPipelineIndex) {
    const std::vector<std::pair<std::uint64_t, std::string>> cases{
        {0, "collide"},
        {1, "scatter"},
        {2, "boundary"},
        {3, "lean rest / mid snap"},
        {4, "lean bulk / mid bulk"},
        {5, "mid wall / lean snap"},
        {6, "mid border"},
        {7, "step"},
        {8, "step"},
    };
    for (const auto& [index, name] : cases) EXPECT_EQ(level_pass_name(index), name) << index;

    HandleModel model(1, false, false);
    // Replaces the even-parity list, the one a step from counter 0 uses. Index 8 has no name of
    // its own, so the label falls back to "step" while the pipeline is still chosen by the index.
    model.levels[0].passes[0] = {{gpu::BindGroup{}, AmrPass::mid_base_rest, 5}};
    const CoarseStep step = run_coarse_step(model, model.context(), false);
    EXPECT_EQ(step.sink.passes[0].label, "L0 step");
    EXPECT_EQ(step.sink.passes[0].pipeline, &model.kernels.passes[8]);
}

TEST(AmrLevelStep, LabelsShowTheLevelInDecimal) {
    EXPECT_EQ((PassLabel{12, "explode"}.text()), "L12 explode");
    EXPECT_EQ((PassLabel{std::nullopt, "impulse gather"}.text()), "impulse gather");
}

TEST(AmrLevelStep, IndexFaultsStopTheThread) {
    {
        HandleModel model(1, false, false);
        // Pass index 9 lies past the end of the kernel list.
        model.levels[0].passes[0] = {{gpu::BindGroup{}, 9, 5}};
        EXPECT_THROW(run_coarse_step(model, model.context(), false), FatalError);
    }
    {
        HandleModel model(2, false, false);
        // Two levels with no pair between them: the child cannot be coupled to its parent.
        model.pairs.clear();
        EXPECT_THROW(run_coarse_step(model, model.context(), false), FatalError);
    }
    {
        HandleModel model(2, false, false);
        // Level 0 still finds its gather entry and level 1 does not. read_back_step has to be set,
        // or the gather list would not be consulted.
        model.gather_levels.resize(1);
        LevelStepContext context = model.context();
        context.read_back_step = true;
        context.impulse_gather = model.gather();
        EXPECT_THROW(run_coarse_step(model, context, true), FatalError);
    }
    {
        HandleModel model(1, false, false);
        // Entries 0 to 2 remain, which cover collide, scatter and boundary, so the ghost init of
        // the first step is the lookup that fails.
        model.kernels.passes.resize(3);
        model.levels[0].ghost_init = gpu::BindGroup{};
        EXPECT_THROW(run_coarse_step(model, model.context(), false), FatalError);
    }
}

}  // namespace
}  // namespace kestrum
