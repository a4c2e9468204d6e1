/*
 * Checks the table of compute pipelines built for a run: which labels it holds and in what order,
 * which override constants each row carries, and the reuse key made from the finished table. The
 * table depends on the run's values, the environment variables for fusion and bulk workgroup size,
 * and the shared tuning object, so a test sets these first and then builds. The fixture resets the
 * tuning before and after each test. Rows are looked up by label and constants by name, except
 * where the order itself is being checked.
 */
#include <optional>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/precise_tuning.hpp"
#include "precise/precise_pipeline_specs.hpp"
#include "support/scoped_env.hpp"
#include "support/tuning_reset.hpp"

namespace kestrum {
namespace {

class PrecisePipelineSpecs : public ::testing::Test {
protected:
    // Runs after the environment members below have been constructed, so the tuning is reset with
    // the three variables already cleared.
    PrecisePipelineSpecs() { test::reset_precise_tuning(); }
    ~PrecisePipelineSpecs() override { test::reset_precise_tuning(); }

    ScopedEnv fuse_{"KESTRUM_LR_FUSE", nullptr};
    ScopedEnv wgb_{"KESTRUM_WGB", nullptr};
    ScopedEnv tunnel2_{"KESTRUM_TUNNEL2", nullptr};
};

// The result refers into the vector. Keep the table in a variable when holding on to the row; a
// temporary table works only within a single expression, as in the checks that pass the row
// straight to value().
const PipelineSpec& spec(const std::vector<PipelineSpec>& specs, std::string_view label) {
    for (const PipelineSpec& s : specs) {
        if (s.label == label) return s;
    }
    // Throwing makes a missing or renamed label fail the test with that label in the message, and
    // there is no row to return in that case.
    throw std::runtime_error("no pipeline " + std::string(label));
}

// Returns a copy, so the result stays valid after the table is gone. An empty result means the row
// lacks the constant and the kernel text's default applies, which the tests keep apart from a
// constant set to 0.
std::optional<double> value(const PipelineSpec& s, std::string_view name) {
    for (const auto& [entry, v] : s.overrides) {
        if (entry == name) return v;
    }
    return std::nullopt;
}

TEST_F(PrecisePipelineSpecs, CountsByLevelsAndFusion) {
    struct Case {
        std::uint32_t levels;
        const char* fuse;
        std::size_t count;
    };
    // Fusion adds twelve band pipelines, 51 + 12 = 63, and needs both more than one level and the
    // exact text "1"; "01" leaves it off. A third level adds no rows.
    const Case cases[] = {{1, nullptr, 17}, {1, "1", 17}, {2, nullptr, 51}, {3, nullptr, 51}, {2, "1", 63}, {2, "01", 51}};
    for (const Case& c : cases) {
        ScopedEnv fuse("KESTRUM_LR_FUSE", c.fuse);
        const auto specs = precise_pipeline_specs({false, 1.0, c.levels});
        EXPECT_EQ(specs.size(), c.count) << c.levels << " levels";
        std::set<std::string_view> labels;
        for (const auto& s : specs) labels.insert(s.label);
        EXPECT_EQ(labels.size(), specs.size()) << "every label once";
    }
    const auto single = precise_pipeline_specs({false, 1.0, 1});
    const std::vector<std::string_view> expected{"reduceB",       "init",          "initFlow",   "stepEWall",
                                                 "stepOWall",     "stepFastEWall", "stepFastOWall", "stepAEWall",
                                                 "stepAOWall",    "faceKE",        "faceKO",     "snapWallE",
                                                 "snapWallO",     "bulkE",         "bulkO",      "snapFloorQE",
                                                 "snapFloorQO"};
    std::vector<std::string_view> labels;
    for (const auto& s : single) labels.push_back(s.label);
    EXPECT_EQ(labels, expected);
    // The band pipelines sit right after the step forms.
    ScopedEnv fuse("KESTRUM_LR_FUSE", "1");
    const auto fused = precise_pipeline_specs({false, 1.0, 2});
    // Rows 0 to 8 are reduceB, the two init rows and the six step forms, so the twelve bands take
    // 9 to 20 and faceKE moves to 21.
    EXPECT_EQ(fused[9].label, "fz0");
    EXPECT_EQ(fused[20].label, "fz11");
    EXPECT_EQ(fused[21].label, "faceKE");
    EXPECT_EQ(fused.back().label, "restrictWO");
}

TEST_F(PrecisePipelineSpecs, OverridesOfTheRows) {
    ScopedEnv fuse("KESTRUM_LR_FUSE", "1");
    const auto specs = precise_pipeline_specs({true, 0.5, 2});
    // Step forms: the tuning list after their own entries, then the part selector last.
    const PipelineSpec& fast = spec(specs, "stepFastOWall");
    EXPECT_EQ(fast.entry_point, "step");
    // Stops the test before the first three entries are indexed.
    ASSERT_GE(fast.overrides.size(), 3u);
    EXPECT_EQ(fast.overrides[0], (std::pair<std::string, double>{"ODD", 1}));
    EXPECT_EQ(fast.overrides[1], (std::pair<std::string, double>{"OUT", 0}));
    EXPECT_EQ(fast.overrides[2].first, "MASS_F");
    EXPECT_EQ(fast.overrides.back(), (std::pair<std::string, double>{"QR_PART", 2}));
    EXPECT_EQ(value(fast, "PRECISE_MOVING"), 1.0);
    // Plain rows carry exactly their own entries.
    EXPECT_EQ(spec(specs, "exD5").overrides, (OverrideList{{"ODD", 0}, {"EXD", 5}}));
    EXPECT_EQ(spec(specs, "collectQA").overrides, (OverrideList{{"ODD", 1}, {"SLOT", 2}}));
    EXPECT_EQ(spec(specs, "initFlow").entry_point, "init_flow");
    EXPECT_TRUE(spec(specs, "gather").overrides.empty());
    // Bulk rows: own entries, WGB, then the collision part (and the shared-velocity switch).
    EXPECT_EQ(spec(specs, "bulkDF").overrides,
              (OverrideList{{"ODD", 0}, {"BKD", 2}, {"WGB", 128}, {"COLL", 1}, {"HRR_SIGMA", 0.98},
                            {"HRR_SIGMA_WALL", 1.0}, {"HRR_BULK1", 1}}));
    // With HRR no bulk or band pipeline carries FOUT.
    for (const auto& s : specs) {
        if (s.label.starts_with("bulk") || s.label.starts_with("fz")) {
            EXPECT_EQ(value(s, "FOUT"), std::nullopt) << s.label;
        }
    }
    // Absence is checked as strictly as value here. Row fz3 sets OUT to 0, fz9 sets ACC and has no
    // OUT, and fz6 has no OUT either.
    const PipelineSpec& fz9 = spec(specs, "fz9");
    EXPECT_EQ(value(fz9, "ODD"), 1.0);
    EXPECT_EQ(value(fz9, "ACC"), 1.0);
    EXPECT_EQ(value(fz9, "OUT"), std::nullopt);
    EXPECT_EQ(value(fz9, "QR_PART"), 2.0);
    EXPECT_EQ(value(fz9, "WGB"), 128.0);
    const PipelineSpec& fz3 = spec(specs, "fz3");
    EXPECT_EQ(value(fz3, "ODD"), 1.0);
    EXPECT_EQ(value(fz3, "OUT"), 0.0);
    EXPECT_EQ(value(fz3, "ACC"), std::nullopt);
    EXPECT_EQ(value(spec(specs, "fz6"), "ODD"), 0.0);
    EXPECT_EQ(value(spec(specs, "fz6"), "OUT"), std::nullopt);
}

// The shared-velocity gradient is a bulk-kernel switch: every bulk row carries it after the
// collision part when it is on, and none carries the other tuning entries.
TEST_F(PrecisePipelineSpecs, BulkRowsTakeTheSharedVelocitySwitch) {
    precise_tuning().hrr_shared.store(1);
    // Switched on as a contrast: it is a neighbouring tuning switch, and the loop below checks
    // that it does not end up in the bulk rows.
    precise_tuning().hrr_reuse.store(1);
    const auto specs = precise_pipeline_specs({false, 1.0, 2});
    EXPECT_EQ(spec(specs, "bulkO").overrides,
              (OverrideList{{"ODD", 1}, {"WGB", 128}, {"COLL", 1}, {"HRR_SIGMA", 0.98}, {"HRR_SIGMA_WALL", 1.0},
                            {"HRR_BULK1", 1}, {"HRR_SHARED", 1}}));
    for (const char* label : {"bulkE", "bulkEN", "bulkDR", "bulkDF", "bulkON"}) {
        EXPECT_EQ(value(spec(specs, label), "HRR_SHARED"), 1.0) << label;
        EXPECT_EQ(value(spec(specs, label), "HRR_REUSE"), std::nullopt) << label;
    }
    // Storing 0 must remove the constant from the row, not set it to 0.
    precise_tuning().hrr_shared.store(0);
    EXPECT_EQ(value(spec(precise_pipeline_specs({false, 1.0, 2}), "bulkE"), "HRR_SHARED"), std::nullopt);
}

// A run without locally refined levels builds every kernel with their paths and the brick paths
// switched off; a run that may hold them leaves both switches at the text's default.
TEST_F(PrecisePipelineSpecs, OnlyRunsWithLocalLevelsKeepTheirPaths) {
    ScopedEnv fuse("KESTRUM_LR_FUSE", "1");
    // The fourth value has to be written out. When it is left out, as in the tests above, the two
    // switches are absent, which is why the gather row there has no overrides at all. Fusion is on
    // so that the band rows are covered too.
    const auto plain = precise_pipeline_specs({false, 1.0, 2, false});
    const auto local = precise_pipeline_specs({false, 1.0, 2, true});
    // Both tables have the same number of rows: the flag changes constants, not the set of
    // pipelines. The reuse key therefore has to tell the two apart by the constants.
    ASSERT_EQ(plain.size(), 63u);
    ASSERT_EQ(local.size(), 63u);
    for (const auto& s : plain) {
        EXPECT_EQ(value(s, "LOCAL_LEVELS"), 0.0) << s.label;
        EXPECT_EQ(value(s, "SPARSE_LEVELS"), 0.0) << s.label;
    }
    for (const auto& s : local) {
        EXPECT_EQ(value(s, "LOCAL_LEVELS"), std::nullopt) << s.label;
        EXPECT_EQ(value(s, "SPARSE_LEVELS"), std::nullopt) << s.label;
    }
    EXPECT_NE(precise_reuse_key(true, plain), precise_reuse_key(true, local));
}

TEST_F(PrecisePipelineSpecs, CumulantKeepsFieldSelectors) {
    ASSERT_TRUE(parse_precise_collision("cumulant"));
    ScopedEnv fuse("KESTRUM_LR_FUSE", "1");
    const auto specs = precise_pipeline_specs({false, 1.0, 2});
    EXPECT_EQ(value(spec(specs, "bulkEN"), "FOUT"), 0.0);
    EXPECT_EQ(value(spec(specs, "bulkEN"), "COLL"), std::nullopt);
    // The selector comes in alternating pairs: labels whose number leaves 0 or 1 when divided by 4
    // carry FOUT 0, and those that leave 2 or 3 do not have it. With HRR none of the twelve has
    // it.
    for (const char* label : {"fz0", "fz1", "fz4", "fz5", "fz8", "fz9"}) EXPECT_EQ(value(spec(specs, label), "FOUT"), 0.0) << label;
    for (const char* label : {"fz2", "fz3", "fz6", "fz7", "fz10", "fz11"}) {
        EXPECT_EQ(value(spec(specs, label), "FOUT"), std::nullopt) << label;
    }
}

TEST_F(PrecisePipelineSpecs, WorkgroupSizeOfTheBulkKernels) {
    struct Case {
        const char* value;
        std::uint32_t wgb;
    };
    // 32, 64 and 256 are taken as given, and the other texts here fall back to 128. Parsing
    // accepts a leading plus sign but not a leading space, and a number outside the accepted
    // sizes, such as 96 or 512, is not rounded to a neighbour.
    const Case cases[] = {{nullptr, 128}, {"96", 128}, {"512", 128}, {"+64", 64}, {"256", 256},
                          {"32", 32},     {" 64", 128}, {"-64", 128}, {"", 128}};
    for (const Case& c : cases) {
        ScopedEnv wgb("KESTRUM_WGB", c.value);
        EXPECT_EQ(precise_wgb(), c.wgb) << (c.value ? c.value : "(unset)");
        // Reads the size back from a built row, so the function and the table cannot drift apart.
        EXPECT_EQ(value(spec(precise_pipeline_specs({false, 1.0, 1}), "bulkO"), "WGB"), double(c.wgb));
    }
}

TEST_F(PrecisePipelineSpecs, ReuseKeyCoversVariantLevelsAndEveryValue) {
    const std::string key = precise_reuse_key(true, precise_pipeline_specs({false, 1.0, 1}));
    // Equal inputs must give equal keys, or nothing would ever be reused. The comparisons after it
    // change one input at a time against the same key.
    EXPECT_EQ(precise_reuse_key(true, precise_pipeline_specs({false, 1.0, 1})), key);
    EXPECT_NE(precise_reuse_key(false, precise_pipeline_specs({false, 1.0, 1})), key);
    EXPECT_NE(precise_reuse_key(true, precise_pipeline_specs({false, 1.0, 2})), key);
    EXPECT_NE(precise_reuse_key(true, precise_pipeline_specs({true, 1.0, 1})), key);
    // Differs from the initial 0.98 by 1e-8 and would print as 0.98 with six significant digits,
    // so the key has to keep more digits than that. The change comes last among the comparisons
    // because it would affect the tables built after it.
    precise_tuning().hrr_sigma.store(0.97999999);
    EXPECT_NE(precise_reuse_key(true, precise_pipeline_specs({false, 1.0, 1})), key);
    EXPECT_TRUE(key.starts_with("true "));
}

}  // namespace
}  // namespace kestrum
