// Two nested Precise levels on the GPU: the transfer kernels against the CPU reference from one
// shared state, the passes of a coarse step with their counts, and a uniform flow that crosses
// the interface unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/binary16.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "lbm/pop_f32.hpp"
#include "lbm/soft_start.hpp"
#include "precise/level_transfer_reference.hpp"
#include "precise/patch_precise_shader.hpp"
#include "precise/precise_base.hpp"
#include "precise/precise_env.hpp"
#include "precise/precise_level_step.hpp"
#include "precise/precise_passes.hpp"
#include "precise/precise_run_steps.hpp"
#include "precise/precise_suite_fixture.hpp"
#include "precise/transfer_gpu_check.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

using test::expect_codes_close;
using test::expect_field_close;
using test::expect_floats_close;
using test::packed;
using test::scramble;
using test::unpacked;

constexpr float kInflow = 0.04f;
constexpr GridDims kParentDims{12, 10, 10};

struct Scenario {
    const char* name;
    TransferBox box;
    FloorKind floor;
    bool symmetry;
};

GridDims child_dims(const TransferBox& box) {
    const auto n = [&](int a) { return static_cast<std::uint32_t>(box.hi[a] - box.lo[a] + 1); };
    return {2 * n(0) + 2, 2 * n(1) + 2 - (box.touch & 1u), 2 * n(2) + 2 - ((box.touch >> 1) & 1u)};
}

class PreciseNestingGpu : public test::PreciseTransferSuite {
protected:
    struct Run {
        std::unique_ptr<test::PreciseTestLevel> parent;
        std::unique_ptr<test::PreciseTestLevel> child;
        std::unique_ptr<PreciseBase> base;
    };

    static Run build(const Scenario& s, bool solid_corners) {
        Run run;
        run.parent = test::empty_precise_level(kParentDims);
        run.child = test::empty_precise_level(child_dims(s.box));
        if (solid_corners) {
            // The box's high corner is solid on the parent; the eight children of the box's
            // low corner cell are solid on the child.
            run.parent->geometry.mask[kParentDims.index(s.box.hi[0], s.box.hi[1], s.box.hi[2])] = 1;
            const GridDims cd = run.child->input.dims;
            const int gy = (s.box.touch & 1u) ? 0 : 1;
            const int gz = (s.box.touch & 2u) ? 0 : 1;
            for (int o = 0; o < 8; ++o) {
                run.child->geometry.mask[cd.index(1 + (o & 1), gy + ((o >> 1) & 1), gz + ((o >> 2) & 1))] = 1;
            }
        }
        run.child->input.has_parent_box = 1;
        run.child->input.parent_box = {s.box.lo, s.box.hi};
        run.child->input.box_flags = s.box.touch;
        run.child->input.origin = {static_cast<double>(s.box.lo[0]), static_cast<double>(s.box.lo[1]),
                                   static_cast<double>(s.box.lo[2])};
        PreciseRunDescription description = test::plain_precise_run(kInflow);
        description.floor = s.floor;
        description.symmetry = s.symmetry;
        const std::vector<PreciseLevelInput> inputs{run.parent->input, run.child->input};
        const bool f16 = population_bytes_for_device(gpu_->device) == 2;
        auto patched = patch_precise_shader(f16, MixingZoneInputs{});
        EXPECT_TRUE(patched.has_value());
        if (!patched) return run;
        auto base = precise_base_from_text(gpu_->device, gpu_->queue, description, inputs,
                                           patched->text, precise_ab_variant(f16));
        EXPECT_TRUE(base.has_value()) << (base ? "" : base.error());
        if (base) run.base = std::make_unique<PreciseBase>(std::move(*base));
        return run;
    }

};

const gpu::Buffer& copy_buffer(const PreciseLevel& level, int which) { return level.buffers[6 + which]; }

const Scenario kScenarios[] = {
    {"no touch", {{4, 3, 3}, {5, 4, 4}, 0}, FloorKind::none, false},
    {"floor, wall floor", {{4, 0, 3}, {5, 1, 4}, 1}, FloorKind::no_slip, false},
    {"floor, moving slip floor", {{4, 0, 3}, {5, 1, 4}, 1}, FloorKind::moving, false},
    {"symmetry plane", {{4, 3, 0}, {5, 4, 1}, 2}, FloorKind::none, true},
};

TEST_F(PreciseNestingGpu, TransfersMatchTheReference) {
    for (const Scenario& s : kScenarios) {
        SCOPED_TRACE(s.name);
        Run run = build(s, true);
        ASSERT_TRUE(run.base);
        PreciseBase& base = *run.base;
        const GridDims cd = child_dims(s.box);
        const Cell3 pdims{12, 10, 10};
        const Cell3 cdims{int(cd.nx), int(cd.ny), int(cd.nz)};
        NestedPairReference pair =
            nested_pair_reference(pdims, run.parent->geometry.mask, s.box, run.child->geometry.mask);
        pair.floor_code = precise_floor_code(s.floor);
        pair.floor_speed = s.floor == FloorKind::moving ? kInflow : 0.0f;
        ASSERT_EQ(pair.mom.size() / 4, base.uniforms[1].params.off2[2]);
        std::mt19937 rng(7);
        scramble(pair.parent, pdims, rng);
        scramble(pair.child, cdims, rng);
        for (int which = 0; which < 2; ++which) {
            upload(copy_buffer(base.levels[0], which), pair.parent.copy(which));
            upload(copy_buffer(base.levels[1], which), pair.child.copy(which));
        }

        // The parent saves its shell before an even step.
        run_pass(base, "saveEE", 0, 0, box_faces(4, 4, 4));
        reference_save(pair, 0);
        const std::size_t macro = 4 * std::size_t{pair.macro_base};
        expect_floats_close(words(base.mom), pair.mom, 0, macro, "saved shell");
        upload(base.mom, float_words(pair.mom));

        // Both explode passes and the ghosts' fields.
        const std::uint64_t faces = box_faces(cd.nx, cd.ny, cd.nz);
        run_pass(base, "explodeQ1", 1, 0, 14 * faces);
        run_pass(base, "explodeF1", 1, 0, faces);
        std::vector<Field4> fields(cd.cells(), Field4{0, 0, 0, 1});
        reference_explode(pair, false, &fields);
        expect_codes_close(words(copy_buffer(base.levels[1], 0)), pair.child.copy(0), "first-pass ghost words");
        const auto field_words = words(base.levels[1].field);
        const auto previous_words = words(base.levels[1].previous_field);
        for (int z = 0; z < cdims[2]; ++z) {
            for (int y = 0; y < cdims[1]; ++y) {
                for (int x = 0; x < cdims[0]; ++x) {
                    if (!fine_ghost({x, y, z}, cdims, {1, (s.box.touch & 1) ? 0 : 1, (s.box.touch & 2) ? 0 : 1})) continue;
                    const std::size_t i = cd.index(x, y, z);
                    const std::string at = fmt::format("ghost field ({}, {}, {})", x, y, z);
                    expect_field_close(unpacked(field_words[2 * i], field_words[2 * i + 1]), fields[i], at);
                    expect_field_close(unpacked(previous_words[2 * i], previous_words[2 * i + 1]), fields[i], at);
                }
            }
        }
        run_pass(base, "explodeQ2", 1, 1, 14 * faces);
        reference_explode(pair, true, nullptr);
        expect_codes_close(words(copy_buffer(base.levels[1], 1)), pair.child.copy(1), "second-pass ghost words");

        // Collect after each sub-step, from the copies as they now stand.
        run_pass(base, "collectQA", 1, 0, 7 * faces);
        run_pass(base, "collectQB", 1, 1, 7 * faces);
        reference_collect(pair, true);
        reference_collect(pair, false);
        expect_floats_close(words(base.mom), pair.mom, 4 * std::size_t{pair.slot_base}, pair.mom.size(),
                            "collected slots");

        // Gather from a child field, then the parent's words and fields.
        std::vector<Field4> child_field(cd.cells());
        std::uniform_real_distribution<float> r(-0.02f, 0.02f);
        for (Field4& f : child_field) f = {r(rng), r(rng), r(rng), 1.0f + r(rng)};
        upload(base.levels[1].field, packed(child_field));
        for (std::size_t i = 0; i < child_field.size(); ++i) {
            // What the kernel reads: the field as its halves hold it.
            const auto w = packed({child_field[i]});
            child_field[i] = unpacked(w[0], w[1]);
        }
        run_pass(base, "gather", 1, 1, 8);
        reference_gather(pair, child_field);
        expect_floats_close(words(base.mom), pair.mom, macro, 4 * std::size_t{pair.slot_base}, "gathered averages");
        // Box cell (0, 0, 0), whose children are all solid, at shell cell (1, 1, 1) of the 4^3 box.
        const std::size_t solid_children = pair.macro_base + 1 + 4 * (1 + 4 * 1);
        EXPECT_EQ(std::vector<float>(pair.mom.begin() + 4 * solid_children, pair.mom.begin() + 4 * solid_children + 4),
                  (std::vector<float>{0, 0, 0, 1}));
        upload(base.mom, float_words(pair.mom));

        run_pass(base, "restrictLO", 0, 0, 8);
        const auto parent_field = words(base.levels[0].previous_field);  // written by parity 0
        const auto restricted = reference_restricted_fields(pair);
        for (std::size_t j = 0; j < restricted.size(); ++j) {
            const int x = s.box.lo[0] + int(j % 2), y = s.box.lo[1] + int(j / 2 % 2), z = s.box.lo[2] + int(j / 4);
            const std::size_t i = kParentDims.index(x, y, z);
            expect_field_close(unpacked(parent_field[2 * i], parent_field[2 * i + 1]), restricted[j],
                               fmt::format("parent field {}", j));
        }
        run_pass(base, "restrictQO", 0, 0, 14 * box_faces(2, 2, 2));
        reference_restrict(pair, 1);
        expect_codes_close(words(copy_buffer(base.levels[0], 1)), pair.parent.copy(1), "restricted parent words");
    }
}

// Hand cases of the explode and restriction rules on the reference itself.
TEST(LevelTransferReference, FloorGhostsOnTheSecondPass) {
    const TransferBox box{{4, 0, 3}, {5, 1, 4}, 1};
    NestedPairReference pair = nested_pair_reference({12, 10, 10}, std::vector<std::uint32_t>(1200, 0u), box,
                                                     std::vector<std::uint32_t>(180, 0u));
    // Saved value of direction q of shell surface cell l: 1000·(surface index) + q.
    const Cell3 s{4, 4, 4};
    for (int z = 0; z < 4; ++z) {
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 4; ++x) {
                if (x > 0 && x < 3 && y > 0 && y < 3 && z > 0 && z < 3) continue;
                const std::uint32_t g = box_surface_index({x, y, z}, s);
                for (int q = 0; q < 27; ++q) pair.mom[4 * (7 * g) + q] = 1000.0f * g + q;
            }
        }
    }
    const auto saved = [&](const Cell3& l, int q) { return 1000.0f * box_surface_index(l, s) + q; };
    // Ghost (0, 0, 2) on the floor row (the low x face); its own parent cell has box coordinates
    // (-1, 0, 0), shell (0, 1, 1). Directions with e_y = +1 arrive from below the floor.
    const Cell3 ghost{0, 0, 2};
    const Cell3 own{0, 1, 1};
    pair.floor_code = 1.0f;  // a wall floor: own parent, opposite direction, floor motion
    pair.floor_speed = 0.05f;
    EXPECT_EQ(reference_explode_value(pair, ghost, 3, true), saved(own, 4));
    // Direction 10 (-1, 1, 0): opposite 9, e_x = -1, weight 1/54.
    EXPECT_FLOAT_EQ(reference_explode_value(pair, ghost, 10, true), saved(own, 9) + 6.0f * (1.0f / 54.0f) * -0.05f);
    pair.floor_code = 3.0f;  // a slip floor: the source row becomes y = 0, the direction mirrored
    // Direction 7 (1, 1, 0): upstream (-1, -1, 2) becomes (-1, 0, 2), in parent (-1, 0, 0);
    // mirrored (1, -1, 0) is direction 9.
    EXPECT_EQ(reference_explode_value(pair, ghost, 7, true), saved(own, 9));
    // The high corner of the child grid reads the shell's corner cell.
    pair.floor_code = 0.0f;
    EXPECT_EQ(reference_explode_value(pair, {5, 4, 5}, 1, false), saved({3, 3, 3}, 1));
}

TEST(LevelTransferReference, RestrictionLeavesDirectionsTowardsCoveredCells) {
    const TransferBox box{{4, 3, 3}, {5, 4, 4}, 0};
    NestedPairReference pair = nested_pair_reference({12, 10, 10}, std::vector<std::uint32_t>(1200, 0u), box,
                                                     std::vector<std::uint32_t>(216, 0u));
    for (float& f : pair.mom) f = 0.25f;
    const Cell3 c{4, 3, 3};
    pair.parent.set(0, 1, c, 0.5f);  // (1, 0, 0) points at the covered cell (5, 3, 3)
    pair.parent.set(0, 2, c, 0.5f);  // (-1, 0, 0) points at the shell cell (3, 3, 3)
    reference_restrict(pair, 0);
    EXPECT_NEAR(pair.parent.get(0, 1, c), 0.5f, 1e-3f);
    // Face direction: four ghosts on each sub-step, each 0.25, over 8.
    EXPECT_NEAR(pair.parent.get(0, 2, c), 0.25f, 1e-4f);
}

TEST(LevelTransferReference, RestrictionMirrorsAtTheSymmetryPlane) {
    const TransferBox box{{4, 3, 0}, {5, 4, 1}, 2};
    NestedPairReference pair = nested_pair_reference({12, 10, 10}, std::vector<std::uint32_t>(1200, 0u), box,
                                                     std::vector<std::uint32_t>(180, 0u));
    const Cell3 f{6, 6, 5};
    // Slot 7 of every ghost holds 1 in direction 11 (1, 0, 1) and 2 in its mirror 13 (1, 0, -1).
    for (int z = 0; z < 5; ++z) {
        for (int y = 0; y < 6; ++y) {
            for (int x = 0; x < 6; ++x) {
                if (!fine_ghost({x, y, z}, f, {1, 1, 0})) continue;
                const std::uint32_t at = 4 * (pair.slot_base + 14 * box_surface_index({x, y, z}, f) + 7);
                pair.mom[at + 11] = 1.0f;
                pair.mom[at + 13] = 2.0f;
            }
        }
    }
    // Covered (5, 3, 0), direction 13 (1, 0, -1) leaves towards (6, 3, -1), the mirror of shell
    // cell (6, 3, 0). Its fine cells h lie below z = 0 and are read mirrored, with direction 11.
    reference_restrict(pair, 0);
    // Of the eight fine cells h = 2·(2, 0, -1) + k + (1, 1, 0), those with x = 5 are ghosts (the
    // high x face) and x = 6 lies outside: four packets of 1, over 8.
    EXPECT_NEAR(pair.parent.get(0, 13, {5, 3, 0}), 0.5f, 1e-3f);
}

TEST_F(PreciseNestingGpu, PassesOfACoarseStep) {
    Run run = build(kScenarios[0], false);
    ASSERT_TRUE(run.base);
    PreciseBase& base = *run.base;
    const auto recorded = record_passes(base);
    const SeenPasses& seen = *recorded;
    base.levels[0].first_steps = 0;
    base.levels[1].first_steps = 0;
    precise_step_level(base, 0, PreciseStepMode::WriteForce, true, true);
    precise_submit(base);
    const auto find = [&](const char* label) { return find_pass(seen, label); };
    struct Expected {
        const char* label;
        int level;
        std::uint64_t count;  // rounded up to whole workgroups below
    };
    const Expected expected[] = {
        {"saveEE", 0, 96},           {"explodeQ1", 1, 14 * 216}, {"explodeF1", 1, 216},
        {"collectQA", 1, 7 * 216},   {"explodeQ2", 1, 14 * 216}, {"collectQB", 1, 7 * 216},
        {"gather", 1, 8},            {"restrictLO", 0, 8},       {"restrictQO", 0, 14 * 24},
    };
    for (const Expected& e : expected) {
        const auto it = find(e.label);
        ASSERT_NE(it, seen.end()) << e.label;
        EXPECT_EQ(it->level, e.level) << e.label;
        EXPECT_EQ(it->invocations, (e.count + 127) / 128 * 128) << e.label;
    }
    // Order: save before the parent's step, explode before each sub-step, collect after it, the
    // restriction last.
    EXPECT_LT(find("saveEE"), find("bulkE"));
    EXPECT_LT(find("explodeQ1"), find("collectQA"));
    EXPECT_LT(find("collectQA"), find("explodeQ2"));
    EXPECT_LT(find("explodeQ2"), find("collectQB"));
    EXPECT_LT(find("collectQB"), find("gather"));
    EXPECT_LT(find("gather"), find("restrictLO"));
    EXPECT_EQ(seen.back().label, "restrictQO");
    // The second coarse step saves and restricts with the other parity.
    recorded->clear();
    precise_step_level(base, 0, PreciseStepMode::WriteForce, true, true);
    precise_submit(base);
    EXPECT_NE(find("saveEO"), seen.end());
    EXPECT_NE(find("restrictLE"), seen.end());
    EXPECT_NE(find("restrictQE"), seen.end());
}

TEST_F(PreciseNestingGpu, UniformFlowCrossesTheInterface) {
    const test::RampOverride ramp(200);
    Run run = build(kScenarios[0], false);
    ASSERT_TRUE(run.base);
    PreciseReduction last{};
    for (std::uint32_t done = 0; done < 600; done += 50) {
        const auto reduced = precise_run_steps(*run.base, 50);
        ASSERT_TRUE(reduced.has_value()) << reduced.error();
        last = *reduced;
    }
    EXPECT_EQ(last[3], 0.0);
    EXPECT_NEAR(last[4], kInflow, 0.02 * kInflow);
    EXPECT_NEAR(last[6], 1.0, 0.01);
    EXPECT_NEAR(last[7], 1.0, 0.01);
}

// Last in the suite: it drops the shared pipelines and builds a nested pair from the stored
// text alone, whose pipeline table names every entry point of locally refined boxes too.
TEST_F(PreciseNestingGpu, StoredTextBuildsANestedPair) {
    const Scenario& s = kScenarios[0];
    const auto parent = test::empty_precise_level(kParentDims);
    auto child = test::empty_precise_level(child_dims(s.box));
    child->input.has_parent_box = 1;
    child->input.parent_box = {s.box.lo, s.box.hi};
    const std::vector<PreciseLevelInput> inputs{parent->input, child->input};
    precise_pipeline_store().set(std::nullopt);
    testing::internal::CaptureStdout();
    auto base = precise_base_new(gpu_->device, gpu_->queue, test::plain_precise_run(kInflow), inputs);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(base.has_value()) << base.error();
    const auto reduced = precise_run_steps(*base, 2);
    ASSERT_TRUE(reduced.has_value()) << reduced.error();
    EXPECT_EQ((*reduced)[3], 0.0);
}

}  // namespace
}  // namespace kestrum
