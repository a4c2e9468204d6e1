// The sample cube refined locally along its edges, the child level stored in bricks, under the
// default wall model with the SA transport on that sparse level: a short run stays healthy, with
// the direct transfers and with the brick plans, and the view leaves the sparse level out.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "core/floor_kind.hpp"
#include "precise/imem_run_fixture.hpp"
#include "precise/precise_run_build.hpp"
#include "precise/precise_run_steps.hpp"
#include "precise/precise_views.hpp"
#include "precise/transfer_gpu_check.hpp"
#include "refine/plan/local_refine.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

// Both runs of the suite build on one device, so the second reuses the first one's pipelines.
class PreciseLrCubeGpu : public test::PreciseTransferSuite {
protected:
    // The plan stays published after a run; later suites must not find it.
    void TearDown() override {
        {
            auto guard = lock_local_refinement_mask();
            guard.value() = std::nullopt;
        }
        test::PreciseTransferSuite::TearDown();
    }

    // Sixteen cells along the cube instead of twenty keep the levels small while some bricks of
    // the child grid still go without storage.
    static PhysicalSettings cube_settings() {
        PhysicalSettings settings = test::unit_cube_settings();
        settings.run.tunnel.smallest_cell_mm = 1000.0 / 16.0;
        return settings;
    }
};

// The console line matched whole by `pattern`, with the pattern's groups.
std::smatch printed_line(const std::string& printed, const std::string& pattern) {
    std::smatch m;
    const std::regex line("(?:^|\n)" + pattern + "\n");
    EXPECT_TRUE(std::regex_search(printed, m, line)) << pattern << "\n" << printed;
    return m;
}

std::uint64_t number(const std::smatch& m, std::size_t k) { return m.size() > k ? std::stoull(m[k].str()) : 0; }

TEST_F(PreciseLrCubeGpu, SparseLocalLevelWithTransportRunsHealthy) {
    const ScopedEnv lr("KESTRUM_LR", "abc");  // the planner's defaults
    const ScopedEnv brick("KESTRUM_LR_BRICK", "0");
    const ScopedEnv sparse("KESTRUM_LR_SPARSE", nullptr);
    testing::internal::CaptureStdout();
    auto run = precise_build_run(gpu_->device, gpu_->queue, cube_settings());
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(run.has_value()) << run.error() << "\n" << printed;
    ASSERT_EQ(run->solver.levels.size(), 2u) << printed;
    EXPECT_TRUE(run->solver.levels.back().sparse);
    ASSERT_TRUE(run->solver.sa.has_value());
    EXPECT_NE(printed.find("LR sectie:"), std::string::npos) << printed;

    const auto reduced = precise_run_steps(run->solver, 100);
    ASSERT_TRUE(reduced.has_value()) << reduced.error();
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isfinite((*reduced)[k])) << k;
    EXPECT_EQ((*reduced)[3], 0.0);  // no unhealthy cell

    EXPECT_EQ(precise_display_mask(*run).levels.size(), run->solver.levels.size() - 1);
}

// With the default brick plans the build prints the plans' lines with the counts the levels
// got, a coarse step runs the planned transfers (and the explode probes while they are asked
// for), and 100 coarse steps stay healthy.
TEST_F(PreciseLrCubeGpu, BrickPlansOfTheSparseLocalLevelRunHealthy) {
    const ScopedEnv lr("KESTRUM_LR", "abc");
    const char* defaults[] = {"KESTRUM_LR_BRICK",    "KESTRUM_LR_SPARSE", "KESTRUM_LR_NEED", "KESTRUM_LR_BULKLIST",
                              "KESTRUM_LR_FUSE",     "KESTRUM_LR_CPLAN",  "KESTRUM_LR_EPLAN", "KESTRUM_LR_GLIST"};
    std::vector<std::unique_ptr<ScopedEnv>> unset;
    for (const char* name : defaults) unset.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    auto exb = std::make_unique<ScopedEnv>("KESTRUM_EXB_DIAG", "1");
    testing::internal::CaptureStdout();
    auto run = precise_build_run(gpu_->device, gpu_->queue, cube_settings());
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(run.has_value()) << run.error() << "\n" << printed;
    ASSERT_EQ(run->solver.levels.size(), 2u) << printed;
    PreciseBase& base = run->solver;
    const PreciseLevel& parent = base.levels[0];
    const PreciseLevel& child = base.levels[1];
    ASSERT_TRUE(child.sparse);
    const std::uint64_t nt = parent.restrict_targets, ng = child.ghost_count;
    ASSERT_GT(nt, 0u);
    ASSERT_GT(ng, 0u);
    EXPECT_EQ(child.gather_count, parent.covered_cells);

    const auto brick = printed_line(printed,
                                    "LR_BRICK: restrictplan (\\d+) doelen, (\\d+) bronnen; lrFill (\\d+) cellen; "
                                    "gather (\\d+) cellen \\((\\d+\\.\\d) MB\\), \\d+\\.\\d\\d s");
    EXPECT_EQ(number(brick, 1), nt);
    EXPECT_EQ(number(brick, 3), child.fill_count);
    EXPECT_EQ(number(brick, 4), child.gather_count);
    // Plan and results 28 words per target, a word per source, 2 per fill and 9 per gather entry.
    const std::uint64_t plan_words = 56 * nt + number(brick, 2) + 2 * std::uint64_t{child.fill_count} +
                                     9 * std::uint64_t{child.gather_count};
    EXPECT_EQ(brick.size() > 5 ? brick[5].str() : "", fmt::format("{:.1f}", 4e-6 * double(plan_words)));
    const auto need = printed_line(printed, "LR_NEED: (\\d+) van (\\d+) spookcelwoorden geschreven "
                                            "\\((\\d+\\.\\d) per spookcel\\)");
    EXPECT_EQ(number(need, 2), 14 * ng);
    EXPECT_GT(number(need, 1), 0u);
    EXPECT_LT(number(need, 1), 14 * ng);
    EXPECT_EQ(need.size() > 3 ? need[3].str() : "", fmt::format("{:.1f}", double(number(need, 1)) / double(ng)));
    const auto bulk = printed_line(printed, "LR_BULKLIST: (\\d+) bulkcellen");
    EXPECT_EQ(number(bulk, 1), child.bulk_count);
    EXPECT_GT(child.bulk_count, 0u);
    // The statistics count a ghost's word as needed exactly when its need mask has the bit.
    const auto diag = printed_line(printed,
                                   "EXB_DIAG: (\\d+) spookcellen \\(\\d+ op de vloer\\); woorden (\\d+) in \\d+ "
                                   "sectoren \\(\\d+\\.\\d\\d woord/sector\\); nodig (\\d+) woorden "
                                   "\\(\\d+\\.\\d per spookcel\\) in \\d+ sectoren");
    EXPECT_EQ(number(diag, 1), ng);
    EXPECT_EQ(number(diag, 2), 14 * ng);
    EXPECT_EQ(number(diag, 3), number(need, 1));
    EXPECT_EQ(printed.find("LR_FUSE:"), std::string::npos);

    // The first coarse step, probes on: the parent restricts with the parity of its new step count.
    const auto recorded = record_passes(base);
    const SeenPasses& seen = *recorded;
    auto reduced = precise_run_steps(base, 1);
    ASSERT_TRUE(reduced.has_value()) << reduced.error();
    const auto rounded = [](std::uint64_t n) { return (n + 127) / 128 * 128; };
    const std::pair<const char*, std::uint64_t> expected[] = {
        {"explodeB1", ng},          {"explodeB2", ng},
        {"restrictG", 14 * nt},     {"gatherB", child.gather_count},
        {"lrFillB", child.fill_count}, {"bulkE", child.bulk_count},
    };
    for (const auto& [label, count] : expected) {
        const auto it = find_pass(seen, label, 1);
        ASSERT_NE(it, seen.end()) << label;
        EXPECT_EQ(it->invocations, rounded(count)) << label;
    }
    const auto written = find_pass(seen, "restrictWO", 0);
    ASSERT_NE(written, seen.end());
    EXPECT_EQ(written->invocations, rounded(14 * nt));
    EXPECT_LT(find_pass(seen, "restrictG"), written);
    const auto first = find_pass(seen, "explodeB1");
    const std::uint64_t probe_scale[] = {1, 1, 1, 1, 1, 14, 14, 1};
    for (int d = 0; d < 8; ++d) {
        ASSERT_LT(first + 1 + d, seen.end());
        const auto& probe = *(first + 1 + d);
        EXPECT_EQ(probe.label, fmt::format("exD{}", d + 1));
        EXPECT_EQ(probe.level, 1);
        EXPECT_EQ(probe.invocations, rounded(probe_scale[d] * ng)) << probe.label;
    }
    for (const char* absent : {"explodeQ1", "explodeQ2", "explodeF1", "collectQA", "collectQB", "gather", "restrictQO",
                               "restrictQE", "lrFill", "lrPlanC", "lrPlanE"}) {
        EXPECT_EQ(count_passes(seen, absent), 0) << absent;
    }

    // The probes follow the switch at every step; the second step restricts with the other parity.
    exb.reset();
    recorded->clear();
    reduced = precise_run_steps(base, 1);
    ASSERT_TRUE(reduced.has_value()) << reduced.error();
    EXPECT_EQ(count_passes(seen, "exD1"), 0);
    EXPECT_EQ(count_passes(seen, "explodeB1"), 1);
    EXPECT_NE(find_pass(seen, "restrictWE", 0), seen.end());
    base.pass_recorder = nullptr;

    reduced = precise_run_steps(base, 98);
    ASSERT_TRUE(reduced.has_value()) << reduced.error();
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isfinite((*reduced)[k])) << k;
    EXPECT_EQ((*reduced)[3], 0.0);  // no unhealthy cell
}

struct CubeOutcome {
    PreciseReduction reduced{};
    double drag_n = 0.0;
    double lift_n = 0.0;
};

// The cube standing on the floor of the half-model tunnel after `steps` coarse steps from the
// start, with `levels` planned levels of which the finest has `cell_mm` cells.
std::optional<CubeOutcome> cube_on_the_floor(const test::TestGpu& gpu, std::uint32_t levels, double cell_mm,
                                             std::uint32_t steps) {
    PhysicalSettings settings = test::unit_cube_settings();
    settings.run.tunnel.floor = FloorKind::no_slip;
    // Room beside and above the cube, so that only the floor and the symmetry plane bound the box.
    settings.run.tunnel.domain_side = 1.0;
    settings.run.tunnel.domain_top = 1.0;
    settings.run.tunnel.levels = levels;
    settings.run.tunnel.smallest_cell_mm = cell_mm;
    testing::internal::CaptureStdout();
    auto run = precise_build_run(gpu.device, gpu.queue, settings);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (!run) {
        ADD_FAILURE() << run.error() << "\n" << printed;
        return std::nullopt;
    }
    EXPECT_EQ(run->solver.levels.size(), 2u) << printed;
    const auto reduced = precise_run_steps(run->solver, steps);
    if (!reduced) {
        ADD_FAILURE() << reduced.error();
        return std::nullopt;
    }
    const double newtons = run->symmetry_factor * run->force_scale;
    return CubeOutcome{*reduced, (*reduced)[0] * newtons, (*reduced)[1] * newtons};
}

// The cube's edges at the floor and at the symmetry plane are marked like the others: the
// locally refined box must rest on both, so that the fine level around the cube is the one a
// dense two-level run has there, and the two runs must give the same flow and force. A box
// whose lower faces cut the cube fed the fine level from the cells inside the cube: its flow
// ran at many times the dense run's largest speed and its lift and drag came out wrong.
TEST_F(PreciseLrCubeGpu, LocalLevelOnTheFloorGivesTheDenseRunsForceAndFlow) {
    constexpr double kFineMm = 1000.0 / 12.0;
    constexpr std::uint32_t kSteps = 64;
    std::optional<CubeOutcome> local, dense;
    {
        const ScopedEnv lr("KESTRUM_LR", "abc");
        local = cube_on_the_floor(*gpu_, 0, 2.0 * kFineMm, kSteps);
    }
    {
        const ScopedEnv lr("KESTRUM_LR", nullptr);
        dense = cube_on_the_floor(*gpu_, 1, kFineMm, kSteps);
    }
    ASSERT_TRUE(local && dense);
    for (const CubeOutcome* o : {&*local, &*dense}) EXPECT_EQ(o->reduced[3], 0.0);  // no unhealthy cell
    RecordProperty("local_drag_n", fmt::format("{:.3f}", local->drag_n));
    RecordProperty("dense_drag_n", fmt::format("{:.3f}", dense->drag_n));
    ASSERT_GT(dense->drag_n, 0.0);
    EXPECT_NEAR(local->drag_n, dense->drag_n, 0.1 * dense->drag_n);
    EXPECT_NEAR(local->lift_n, dense->lift_n, 0.25 * dense->drag_n);
    // Largest speed and the density range, as the flow's own measure of the same run.
    EXPECT_NEAR(local->reduced[4], dense->reduced[4], 0.1 * dense->reduced[4]);
    EXPECT_NEAR(local->reduced[6], dense->reduced[6], 0.01);
    EXPECT_NEAR(local->reduced[7], dense->reduced[7], 0.01);
}

}  // namespace
}  // namespace kestrum
