// The fused band step of a locally refined level on the GPU, on the sample cube refined along its
// edges (a sparse child level with wall cells): the band pipelines and the schedule the build
// lays into `mom`, the level step running the band pipeline in place of the bulk and wall
// passes, and one band step writing what those two passes write from the same state.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/precise_tuning.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "precise/imem_run_fixture.hpp"
#include "precise/precise_level_step.hpp"
#include "precise/precise_passes.hpp"
#include "precise/precise_pipeline_specs.hpp"
#include "precise/precise_pipeline_table.hpp"
#include "precise/precise_run_build.hpp"
#include "precise/precise_run_steps.hpp"
#include "precise/precise_uniforms.hpp"
#include "precise/transfer_gpu_check.hpp"
#include "refine/plan/local_refine.hpp"
#include "support/scoped_env.hpp"
#include "support/shared_gpu_suite.hpp"
#include "support/tuning_reset.hpp"

namespace kestrum {
namespace {

constexpr std::uint32_t kNoTag = 0xFFFFFFFFu;
constexpr std::uint32_t kWallTag = 1u << 31;

// The cube with its edges refined locally and the band step on; the level step reads the
// switch at every step, so it stays set while a run steps.
struct BandEnv {
    ScopedEnv lr{"KESTRUM_LR", "abc"};  // the planner's defaults
    ScopedEnv fuse{"KESTRUM_LR_FUSE", "1"};
};

struct CubeRun {
    std::optional<PreciseRun> run;
    std::string printed;
    std::string error;
};

CubeRun build_cube(const gpu::Device& device, const gpu::Queue& queue) {
    PhysicalSettings settings = test::unit_cube_settings();
    // Sixteen cells along the cube keep both levels small; the child still has wall cells.
    settings.run.tunnel.smallest_cell_mm = 1000.0 / 16.0;
    CubeRun built;
    testing::internal::CaptureStdout();
    auto run = precise_build_run(device, queue, settings);
    built.printed = testing::internal::GetCapturedStdout();
    if (run) built.run = std::move(*run);
    else built.error = run.error();
    // The plan stays published after a run; later builds must not find it.
    lock_local_refinement_mask().value() = std::nullopt;
    return built;
}

struct SharedCube {
    CubeRun cube;
    bool valid() const { return cube.run.has_value(); }
};

std::uint32_t ceil_div(std::uint64_t n, std::uint64_t d) { return static_cast<std::uint32_t>((n + d - 1) / d); }

// Every buffer of a level that its passes read or write, and `mom`.
std::vector<const gpu::Buffer*> state_buffers(const PreciseBase& base, std::size_t k) {
    const PreciseLevel& level = base.levels[k];
    std::vector<const gpu::Buffer*> all{&base.mom, &level.field, &level.previous_field, &level.wlm};
    for (const gpu::Buffer& b : level.buffers) all.push_back(&b);
    return all;
}

class PreciseBandStepGpu : public test::SharedGpuSuite<PreciseBandStepGpu, SharedCube> {
public:
    static SharedCube build(const gpu::Device& device) {
        const BandEnv env;
        return {build_cube(device, device.queue())};
    }

protected:
    void SetUp() override {
        SharedGpuSuite::SetUp();
        ASSERT_TRUE(built_->valid()) << built_->cube.error << "\n" << built_->cube.printed;
        test::reset_precise_tuning();
    }
    void TearDown() override { test::reset_precise_tuning(); }

    static PreciseBase& base() { return built_->cube.run->solver; }
    static const std::string& printed() { return built_->cube.printed; }
    static std::vector<std::uint32_t> words(const gpu::Buffer& b) { return test::read_words(gpu_->device, b); }

    // The `mom` words of the local layer's band schedule: W, then W tags; empty without one.
    static std::vector<std::uint32_t> schedule(const PreciseBase& b, const std::vector<std::uint32_t>& mom) {
        const std::uint32_t header = std::bit_cast<std::uint32_t>(b.uniforms.back().params.wh[16][1]);
        const std::uint32_t plans = mom.at(header + 15);
        if (plans == 0 || mom.at(plans + 11) == 0) return {};
        const std::uint32_t at = mom.at(plans + 11);
        return {mom.begin() + at, mom.begin() + at + 1 + mom.at(at)};
    }

    using Snapshot = std::vector<std::vector<std::uint32_t>>;
    static Snapshot snapshot(const PreciseBase& b, std::size_t k) {
        Snapshot s;
        for (const gpu::Buffer* buffer : state_buffers(b, k)) s.push_back(words(*buffer));
        return s;
    }
    static void restore(const PreciseBase& b, std::size_t k, const Snapshot& s) {
        const auto buffers = state_buffers(b, k);
        for (std::size_t i = 0; i < buffers.size(); ++i) test::write_words(gpu_->queue, *buffers[i], s[i]);
    }
    static void dispatch(PreciseBase& b, std::string_view label, std::size_t k, std::uint64_t parity,
                         std::uint64_t count) {
        b.levels[k].parity = parity;
        precise_dispatch_named(b, label, k, count);
    }
};

TEST_F(PreciseBandStepGpu, BuildMakesTheBandPipelinesAndTheSchedule) {
    PreciseBase& b = base();
    ASSERT_EQ(b.levels.size(), 2u);
    const PreciseLevel& local = b.levels[1];
    ASSERT_TRUE(local.local_layer && local.sparse);
    EXPECT_EQ(b.pipelines.size(), 63u);
    for (int k = 0; k < 12; ++k) EXPECT_TRUE(b.pipelines.contains(fmt::format("fz{}", k))) << k;

    // Chunks of 128 over the bulk list and over the wall list, each chunk one workgroup.
    ASSERT_GT(local.bulk_count, 0u);
    ASSERT_GT(local.wall_list_length, 0u);
    const std::uint32_t bulk_chunks = ceil_div(local.bulk_count, 128);
    const std::uint32_t wall_chunks = ceil_div(local.wall_list_length, 128);
    EXPECT_EQ(local.band_count, bulk_chunks + wall_chunks);
    EXPECT_NE(printed().find(fmt::format("LR_FUSE: {} werkgroepen ({} bulk-, {} wandbrokken van 128)\n",
                                         bulk_chunks + wall_chunks, bulk_chunks, wall_chunks)),
              std::string::npos)
        << printed();
    EXPECT_EQ(b.levels[0].band_count, 0u);

    // Every chunk once, the bulk chunks in the order of their cells.
    const auto mom = words(b.mom);
    const auto tags = schedule(b, mom);
    ASSERT_EQ(tags.size(), 1u + bulk_chunks + wall_chunks);
    EXPECT_EQ(tags[0], bulk_chunks + wall_chunks);
    std::vector<std::uint32_t> bulk, walls;
    for (std::size_t k = 1; k < tags.size(); ++k) ((tags[k] & kWallTag) ? walls : bulk).push_back(tags[k] & ~kWallTag);
    std::vector<std::uint32_t> bulk_order(bulk_chunks), wall_order(wall_chunks);
    for (std::uint32_t k = 0; k < bulk_chunks; ++k) bulk_order[k] = k;
    for (std::uint32_t k = 0; k < wall_chunks; ++k) wall_order[k] = k;
    EXPECT_EQ(bulk, bulk_order);
    std::sort(walls.begin(), walls.end());
    EXPECT_EQ(walls, wall_order);
}

// On the local layer the band pipeline runs in place of the bulk and the wall pass, with one
// workgroup per schedule word; the coarse level keeps its own passes.
TEST_F(PreciseBandStepGpu, LevelStepRunsTheBandPipelineOnTheLocalLayer) {
    const BandEnv env;
    PreciseBase& b = base();
    const std::uint64_t band = b.levels[1].band_count;
    struct Case {
        PreciseStepMode mode;
        const char* first;   // the child's even sub-step
        const char* second;  // its odd one
        const char* coarse_step;
    };
    const Case cases[] = {
        {PreciseStepMode::NoForce, "fz2", "fz3", "stepFast"},
        {PreciseStepMode::WriteForce, "fz6", "fz11", "step"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        std::vector<std::pair<std::string, std::uint64_t>> child, coarse;
        b.pass_recorder = [&](const PreciseRecordedPass& p) {
            const bool on_child = p.group == &b.levels[1].bind_groups[0] || p.group == &b.levels[1].bind_groups[1];
            (on_child ? child : coarse).emplace_back(std::string(p.label), std::uint64_t{p.x} * p.y);
        };
        // The child's sub-steps start on an even step count.
        ASSERT_EQ(b.levels[1].step_count % 2, 0u);
        precise_step_level(b, 0, c.mode, true, true);
        precise_submit(b);
        b.pass_recorder = nullptr;
        std::vector<std::string> fused;
        for (const auto& [label, groups] : child) {
            EXPECT_FALSE(label.starts_with("bulk")) << label;
            EXPECT_FALSE(label.starts_with("step")) << label;
            if (label.starts_with("fz")) {
                fused.push_back(label);
                EXPECT_EQ(groups, band) << label;
            }
        }
        EXPECT_EQ(fused, (std::vector<std::string>{c.first, c.second}));
        const auto has = [&](const std::string& label) {
            return std::any_of(coarse.begin(), coarse.end(), [&](const auto& p) { return p.first == label; });
        };
        const std::string parity = (b.levels[0].step_count - 1) % 2 == 0 ? "E" : "O";
        EXPECT_TRUE(has("bulk" + parity));
        EXPECT_TRUE(has(c.coarse_step + parity + "Wall"));
    }
}

// One band step from a developed state writes the populations, fields and force entries that
// the bulk pass followed by the wall pass write from the same state, to one binary16 step.
TEST_F(PreciseBandStepGpu, OneBandStepWritesWhatBulkAndWallPassesWrite) {
    const BandEnv env;
    PreciseBase& b = base();
    const auto steps = precise_run_steps(b, 4);
    ASSERT_TRUE(steps.has_value()) << steps.error();
    ASSERT_EQ((*steps)[3], 0.0);
    const PreciseLevel& local = b.levels[1];
    const std::uint64_t walls = std::max<std::uint32_t>(local.wall_list_length, 1);
    struct Case {
        const char* fused;
        const char* bulk;
        const char* wall;
        std::uint64_t parity;
    };
    const Case cases[] = {
        {"fz2", "bulkE", "stepFastEWall", 0},
        {"fz6", "bulkE", "stepEWall", 0},
        {"fz11", "bulkO", "stepAOWall", 1},
    };
    const Snapshot start = snapshot(b, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fused);
        dispatch(b, c.bulk, 1, c.parity, precise_bulk_count(local));
        dispatch(b, c.wall, 1, c.parity, walls);
        precise_submit(b);
        const Snapshot apart = snapshot(b, 1);
        restore(b, 1, start);
        dispatch(b, c.fused, 1, c.parity, std::uint64_t{precise_wgb()} * local.band_count);
        precise_submit(b);
        const Snapshot fused = snapshot(b, 1);
        restore(b, 1, start);
        ASSERT_EQ(apart.size(), fused.size());
        // The copy the step writes changed: the comparison is not between two untouched states.
        // After `mom`, the field pair and wlm come the level's buffers, its copies from the seventh on.
        const std::size_t copies = 4 + 6;
        const std::size_t written = copies + (1 - c.parity);
        EXPECT_NE(apart[written], start[written]);
        for (std::size_t i = 0; i < apart.size(); ++i) {
            if (i == copies || i == copies + 1) {
                test::expect_codes_close(fused[i], apart[i], "population copy");
            } else if (i == 1 || i == 2) {
                test::expect_codes_close(fused[i], apart[i], "field");
            } else {
                EXPECT_EQ(fused[i], apart[i]) << "buffer " << i;
            }
        }
    }
}

// Without a bulk list there is no fuse list: no schedule, no band count, and the local layer
// steps with its bulk and wall passes although the band pipelines exist; the run then ends
// with its step finished.
TEST_F(PreciseBandStepGpu, NoBulkListMeansNoScheduleAndNoBandPass) {
    const BandEnv env;
    const ScopedEnv no_list("KESTRUM_LR_BULKLIST", "0");
    CubeRun cube = build_cube(gpu_->device, gpu_->queue);
    ASSERT_TRUE(cube.run.has_value()) << cube.error << "\n" << cube.printed;
    PreciseBase& b = cube.run->solver;
    EXPECT_EQ(cube.printed.find("LR_BULKLIST:"), std::string::npos) << cube.printed;
    EXPECT_EQ(cube.printed.find("LR_FUSE:"), std::string::npos) << cube.printed;
    ASSERT_TRUE(b.levels[1].local_layer);
    EXPECT_EQ(b.levels[1].band_count, 0u);
    EXPECT_TRUE(schedule(b, words(b.mom)).empty());
    EXPECT_TRUE(b.pipelines.contains("fz6"));
    std::vector<std::string> child;
    b.pass_recorder = [&](const PreciseRecordedPass& p) {
        if (p.group == &b.levels[1].bind_groups[0] || p.group == &b.levels[1].bind_groups[1]) child.emplace_back(p.label);
    };
    precise_step_level(b, 0, PreciseStepMode::WriteForce, true, true);
    b.pass_recorder = nullptr;
    precise_submit(b);
    const auto count = [&](std::string_view label) { return std::count(child.begin(), child.end(), label); };
    EXPECT_EQ(count("bulkE") + count("bulkO"), 2);
    EXPECT_EQ(count("stepEWall"), 1);
    EXPECT_EQ(count("stepAOWall"), 1);
    EXPECT_EQ(std::count_if(child.begin(), child.end(), [](const std::string& l) { return l.starts_with("fz"); }), 0);

    // The run ends with its step: once it is released nothing it submitted is left on the device,
    // which otherwise stays busy into the exit handlers through the pipeline store.
    cube.run.reset();
    const auto polled = gpu_->device.poll();
    ASSERT_TRUE(polled.has_value());
    EXPECT_TRUE(polled->queue_empty);
}

// With the shared velocity array every invocation of a workgroup reaches the barrier, also in
// the last bulk chunk that the list fills only in part, and the gradient of a listed cell is the
// one the field gives: the band step and the bulk pass over the list write what they write
// without the array, from a state whose velocities vary. Last in the suite: it ends the suite's run.
TEST_F(PreciseBandStepGpu, SharedVelocitiesLeaveTheBandStepAndBulkPassUnchanged) {
    const BandEnv env;
    PreciseBase& a = base();
    const std::uint32_t band_count = a.levels[1].band_count;
    ASSERT_NE(a.levels[1].bulk_count % precise_wgb(), 0u);
    const std::uint64_t band = std::uint64_t{precise_wgb()} * band_count;
    const std::uint64_t bulk = precise_bulk_count(a.levels[1]);
    const auto steps = precise_run_steps(a, 2);
    ASSERT_TRUE(steps.has_value()) << steps.error();
    // The uniforms carry the soft start's speed, which the floor under the local level moves
    // with; both runs pass with those of the same step, as the snapshot leaves them out.
    precise_write_uniforms(a);
    const SoftStart ramp = a.ramp;
    const std::uint64_t step_counter = a.step_counter;
    const Snapshot start = snapshot(a, 1);
    // Each pass from the same start, first in the run without the shared array.
    const auto passes = [&](PreciseBase& run) {
        std::vector<Snapshot> written;
        for (const auto& [label, count] : {std::pair{"fz6", band}, std::pair{"bulkE", bulk}}) {
            restore(run, 1, start);
            dispatch(run, label, 1, 0, count);
            precise_submit(run);
            written.push_back(snapshot(run, 1));
        }
        return written;
    };
    const std::vector<Snapshot> without = passes(a);
    // The suite's run and its pipelines go before the other set is built: two sets of the largest
    // kernels at once take more memory than a test should.
    built_->cube.run.reset();
    precise_pipeline_store().set(std::nullopt);

    precise_tuning().hrr_shared.store(1);
    CubeRun shared = build_cube(gpu_->device, gpu_->queue);
    ASSERT_TRUE(shared.run.has_value()) << shared.error << "\n" << shared.printed;
    PreciseBase& b = shared.run->solver;
    ASSERT_EQ(b.levels[1].band_count, band_count);
    ASSERT_EQ(precise_bulk_count(b.levels[1]), bulk);
    b.ramp = ramp;
    b.step_counter = step_counter;
    precise_write_uniforms(b);
    const std::vector<Snapshot> with = passes(b);
    constexpr std::size_t kWritten = 4 + 6 + 1;  // copy B after `mom`, the field pair, wlm and six buffers
    for (std::size_t k = 0; k < with.size(); ++k) {
        SCOPED_TRACE(k == 0 ? "band step" : "bulk pass");
        EXPECT_NE(without[k][kWritten], start[kWritten]);
        EXPECT_EQ(with[k][kWritten], without[k][kWritten]);
        EXPECT_EQ(with[k][1], without[k][1]);  // the field
    }
}

}  // namespace
}  // namespace kestrum
