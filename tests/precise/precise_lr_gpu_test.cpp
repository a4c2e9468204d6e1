// A Precise pair refined only where a local-refinement plan marks the box, on the GPU: the
// transfer kernels in dense and in brick storage against the CPU reference from one shared
// state, the plans the once-only passes fill and the values read through them, the passes of a
// coarse step with their counts, and a uniform flow through the locally refined level.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/precise_tuning.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "lbm/pop_f32.hpp"
#include "lbm/soft_start.hpp"
#include "precise/level_transfer_reference.hpp"
#include "precise/patch_precise_shader.hpp"
#include "precise/precise_base.hpp"
#include "precise/precise_env.hpp"
#include "precise/precise_level_step.hpp"
#include "precise/precise_lr_layout.hpp"
#include "precise/precise_passes.hpp"
#include "precise/precise_pipeline_specs.hpp"
#include "precise/precise_run_steps.hpp"
#include "precise/precise_suite_fixture.hpp"
#include "precise/transfer_gpu_check.hpp"
#include "refine/plan/local_refine.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

using test::expect_codes_close;
using test::expect_field_close;
using test::expect_floats_close;
using test::packed;
using test::unpacked;

constexpr float kInflow = 0.04f;
constexpr GridDims kParentDims{12, 10, 10};
constexpr std::uint32_t kWordsPerBrick = 14 * 64;

struct LrScenario {
    const char* name;
    TransferBox box;
    FloorKind floor;
    bool symmetry;
    bool sparse;
    std::vector<Cell3> marked;  // box cells
    std::vector<Cell3> solid = {};  // child cells
};

GridDims child_dims(const TransferBox& box) {
    const auto n = [&](int a) { return static_cast<std::uint32_t>(box.hi[a] - box.lo[a] + 1); };
    return {2 * n(0) + 2, 2 * n(1) + 2 - (box.touch & 1u), 2 * n(2) + 2 - ((box.touch >> 1) & 1u)};
}

std::vector<std::uint32_t> child_mask_of(const LrScenario& s) {
    const GridDims cd = child_dims(s.box);
    std::vector<std::uint32_t> mask(cd.cells(), 0u);
    for (const Cell3& c : s.solid) mask[cd.index(c[0], c[1], c[2])] = 1;
    return mask;
}

std::vector<std::uint8_t> marks_of(const LrScenario& s) {
    const Cell3 n{s.box.hi[0] - s.box.lo[0] + 1, s.box.hi[1] - s.box.lo[1] + 1, s.box.hi[2] - s.box.lo[2] + 1};
    std::vector<std::uint8_t> marks(static_cast<std::size_t>(n[0] * n[1] * n[2]), 0);
    for (const Cell3& c : s.marked) marks[static_cast<std::size_t>(c[0] + n[0] * (c[1] + n[1] * c[2]))] = 1;
    return marks;
}

// The published plan for the scenario's box, withdrawn again at the end of the scope.
class PublishedPlan {
public:
    explicit PublishedPlan(const LrScenario& s) {
        LocalRefinementMask mask;
        mask.flags = marks_of(s);
        mask.lo = s.box.lo;
        mask.hi = s.box.hi;
        mask.on_floor = (s.box.touch & 1u) != 0;
        mask.on_symmetry = (s.box.touch & 2u) != 0;
        auto guard = lock_local_refinement_mask();
        guard.value() = std::move(mask);
    }
    ~PublishedPlan() {
        auto guard = lock_local_refinement_mask();
        guard.value() = std::nullopt;
    }
    PublishedPlan(const PublishedPlan&) = delete;
    PublishedPlan& operator=(const PublishedPlan&) = delete;
};

// Population words of a dense child grid in the slot order of brick storage; slot 0 stays zero.
std::vector<std::uint32_t> in_slots(const std::vector<std::uint32_t>& dense, const LrBricks& bricks) {
    std::vector<std::uint32_t> out(bricks.slot_brick.size() * kWordsPerBrick, 0u);
    for (std::size_t slot = 1; slot < bricks.slot_brick.size(); ++slot) {
        std::copy_n(dense.begin() + std::size_t{bricks.slot_brick[slot]} * kWordsPerBrick, kWordsPerBrick,
                    out.begin() + slot * kWordsPerBrick);
    }
    return out;
}

class PreciseLrGpu : public test::PreciseTransferSuite {
protected:
    struct Run {
        std::unique_ptr<test::PreciseTestLevel> parent;
        std::unique_ptr<test::PreciseTestLevel> child;
        std::vector<PreciseLevelInput> inputs;
        std::unique_ptr<PreciseBase> base;
        std::optional<PreciseLrLayout> layout;
    };

    // Both text switches of the plans are on in every text of this suite (one pipeline set);
    // `plans` decides whether the layout reserves the plans the kernels then read.
    static Run build(const LrScenario& s, bool plans, bool bricks = false) {
        const auto mask = child_mask_of(s);
        return build_with(s, [&](test::PreciseTestLevel& child) { child.geometry.mask.assign(mask.begin(), mask.end()); },
                          plans, bricks);
    }
    // `shape` edits the child level (its mask) before the run is built; `bricks` builds the
    // brick plans; `edit` changes the patched text.
    template <typename Shape>
    static Run build_with(const LrScenario& s, Shape shape, bool plans = false, bool bricks = false,
                          const std::function<void(std::string&)>& edit = {}) {
        const ScopedEnv brick("KESTRUM_LR_BRICK", bricks ? "1" : "0");
        const ScopedEnv sparse("KESTRUM_LR_SPARSE", s.sparse ? "1" : "0");
        Run run;
        run.parent = test::empty_precise_level(kParentDims);
        run.child = test::empty_precise_level(child_dims(s.box));
        shape(*run.child);
        run.child->input.has_parent_box = 1;
        run.child->input.parent_box = {s.box.lo, s.box.hi};
        run.child->input.box_flags = s.box.touch;
        run.child->input.origin = {static_cast<double>(s.box.lo[0]), static_cast<double>(s.box.lo[1]),
                                   static_cast<double>(s.box.lo[2])};
        PreciseRunDescription description = test::plain_precise_run(kInflow);
        description.floor = s.floor;
        description.symmetry = s.symmetry;
        run.inputs = {run.parent->input, run.child->input};
        const bool f16 = population_bytes_for_device(gpu_->device) == 2;
        std::string text;
        {
            const ScopedEnv cplan("KESTRUM_LR_CPLAN", "1");
            const ScopedEnv eplan("KESTRUM_LR_EPLAN", "1");
            auto patched = patch_precise_shader(f16, MixingZoneInputs{});
            EXPECT_TRUE(patched.has_value());
            if (!patched) return run;
            text = patched->text;
            if (edit) edit(text);
        }
        const PublishedPlan plan(s);
        const ScopedEnv cplan("KESTRUM_LR_CPLAN", plans ? "1" : "0");
        const ScopedEnv eplan("KESTRUM_LR_EPLAN", plans ? "1" : "0");
        testing::internal::CaptureStdout();
        auto base = precise_base_from_text(gpu_->device, gpu_->queue, description, run.inputs, text,
                                           precise_ab_variant(f16));
        LrSwitches switches = lr_switches_from_env();
        switches.floor_code = precise_floor_code(s.floor);
        auto layout = build_lr_layout(run.inputs, true, lock_local_refinement_mask().value(), switches);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(base.has_value()) << (base ? "" : base.error());
        if (base) run.base = std::make_unique<PreciseBase>(std::move(*base));
        if (layout) run.layout = std::move(*layout);
        return run;
    }

    // Every transfer pass of a step in direct or planned form, one after the other from the
    // state the previous pass left, each against the reference.
    enum class Form { direct, planned, bricks };
    static void check_transfers(const LrScenario& s, Form form);
};

const gpu::Buffer& copy_buffer(const PreciseLevel& level, int which) { return level.buffers[6 + which]; }

// The pair's reference, its `mom` the GPU's (image included) so that both write the same words.
struct LrPair {
    NestedPairReference ref;
    const PreciseLrImage* image = nullptr;
    GridDims child{};

    bool sparse() const { return image->bricks.has_value(); }
    // A child cell's index in the level's per-cell buffers.
    std::size_t index(const Cell3& c) const {
        const std::uint64_t linear = child.index(c[0], c[1], c[2]);
        if (!sparse()) return linear;
        return *lr_phys_index(*image->bricks, image->classes.child, linear);
    }
    std::vector<std::uint32_t> child_copy(int which) const {
        return sparse() ? in_slots(ref.child.copy(which), *image->bricks) : ref.child.copy(which);
    }
};

LrPair reference_pair(const LrScenario& s, const std::vector<std::uint32_t>& gpu_mom, const PreciseLrImage& image) {
    const GridDims cd = child_dims(s.box);
    LrPair pair{nested_lr_pair_reference({12, 10, 10}, std::vector<std::uint32_t>(kParentDims.cells(), 0u), s.box,
                                         child_mask_of(s), marks_of(s)),
                &image, cd};
    pair.ref.floor_code = precise_floor_code(s.floor);
    pair.ref.floor_speed = s.floor == FloorKind::moving ? kInflow : 0.0f;
    pair.ref.lr_saved_base = image.header[kLrSavedShell];
    pair.ref.lr_slot_base = image.header[kLrGhostSlots];
    pair.ref.mom.resize(gpu_mom.size());
    std::memcpy(pair.ref.mom.data(), gpu_mom.data(), gpu_mom.size() * 4);
    return pair;
}

const LrScenario kScenarios[] = {
    // Two marked cells on the box's low corner (their shell and ghost layers reach the outer
    // layers) and one inside, apart from them.
    {"no touch, dense", {{4, 3, 3}, {6, 5, 5}, 0}, FloorKind::none, false, false, {{0, 0, 0}, {1, 0, 0}, {2, 2, 2}}},
    {"no touch, bricks", {{4, 3, 3}, {6, 5, 5}, 0}, FloorKind::none, false, true, {{0, 0, 0}, {1, 0, 0}, {2, 2, 2}}},
    {"wall floor, dense", {{4, 0, 3}, {6, 2, 5}, 1}, FloorKind::no_slip, false, false, {{0, 0, 1}, {1, 0, 1}}},
    {"slip floor, bricks", {{4, 0, 3}, {6, 2, 5}, 1}, FloorKind::moving, false, true, {{0, 0, 1}, {1, 0, 1}}},
    {"symmetry plane, bricks", {{4, 3, 0}, {6, 5, 2}, 2}, FloorKind::none, true, true, {{1, 1, 0}, {1, 2, 0}}},
    // A box at the level's low x end: the ghosts of x = 0 have no shell cell to read and get 0.
    {"level edge, bricks", {{0, 3, 3}, {2, 5, 5}, 0}, FloorKind::none, false, true, {{0, 0, 0}, {1, 1, 1}}},
    // The live neighbours of ghosts (0, 1, 0) and (0, 2, 0) are solid: their need masks are 0.
    {"solid corner, bricks", {{4, 3, 3}, {6, 5, 5}, 0}, FloorKind::none, false, true,
     {{0, 0, 0}, {1, 0, 0}, {2, 2, 2}}, {{1, 1, 1}, {1, 2, 1}}},
};

// The word of a dense child grid's population copy in the level's own storage.
std::uint32_t stored_word(const LrPair& pair, std::uint32_t dense) {
    if (!pair.sparse()) return dense;
    return pair.image->bricks->brick_slot[dense / kWordsPerBrick] * kWordsPerBrick + dense % kWordsPerBrick;
}

// The reference's plans with its dense child addresses moved into the level's storage.
std::vector<std::uint32_t> stored_collect_plan(const LrPair& pair) {
    std::vector<std::uint32_t> plan = reference_collect_plan(pair.ref);
    for (std::uint32_t& e : plan) {
        if (e != 0) e = (e & 0xE0000000u) | (stored_word(pair, (e & 0x1FFFFFFFu) - 1) + 1);
    }
    return plan;
}

std::vector<std::uint32_t> stored_explode_plan(const LrPair& pair) {
    std::vector<std::uint32_t> plan = reference_explode_plan(pair.ref);
    const std::size_t ng = pair.ref.lr->list_g.size();
    for (std::size_t j = 0; j < ng; ++j) {
        plan[j] = 0x40000000u | stored_word(pair, plan[j] & 0x3FFFFFFFu);
        const std::uint32_t linear = plan[55 * ng + j] & 0x3FFFFFFFu;
        const Cell3 c{int(linear % pair.child.nx), int(linear / pair.child.nx % pair.child.ny),
                      int(linear / (pair.child.nx * pair.child.ny))};
        plan[55 * ng + j] = 0x40000000u | static_cast<std::uint32_t>(pair.index(c));
    }
    return plan;
}

void expect_words_equal(const std::vector<std::uint32_t>& gpu, std::size_t at, const std::vector<std::uint32_t>& ref,
                        const char* what) {
    ASSERT_GE(gpu.size(), at + ref.size()) << what;
    int bad = 0;
    for (std::size_t k = 0; k < ref.size() && bad < 5; ++k) {
        if (gpu[at + k] != ref[k]) {
            ADD_FAILURE() << what << ": entry " << k << " gpu " << fmt::format("{:08x}", gpu[at + k]) << " reference "
                          << fmt::format("{:08x}", ref[k]);
            ++bad;
        }
    }
}

template <typename F>
void for_each_child_cell(const GridDims& d, F&& f) {
    for (std::uint32_t z = 0; z < d.nz; ++z) {
        for (std::uint32_t y = 0; y < d.ny; ++y) {
            for (std::uint32_t x = 0; x < d.nx; ++x) f(Cell3{int(x), int(y), int(z)});
        }
    }
}

bool stored(const LrPair& pair, const Cell3& c) {
    return !pair.sparse() || lr_phys_index(*pair.image->bricks, pair.image->classes.child,
                                           pair.child.index(c[0], c[1], c[2]))
                                 .has_value();
}

// The reference writes every word of a ghost; the brick explode only those its need mask names.
void keep_unneeded_words(LrPair& pair, const std::vector<std::uint32_t>& before, int copy) {
    const LrBrickPlans& plans = *pair.image->plans;
    const GridDims& cd = pair.child;
    for (std::size_t j = 0; j < pair.ref.lr->list_g.size(); ++j) {
        const std::uint32_t mask = plans.need.empty() ? kLrAllWords : plans.need[j];
        const std::uint32_t g = pair.ref.lr->list_g[j];
        const Cell3 c{int(g % cd.nx), int(g / cd.nx % cd.ny), int(g / (cd.nx * cd.ny))};
        for (int pr = 0; pr < 14; ++pr) {
            if ((mask >> pr) & 1u) continue;
            const std::uint32_t w = pair.ref.child.word_element(c, pr);
            pair.ref.child.copy(copy)[w] = before[w];
        }
    }
}

void PreciseLrGpu::check_transfers(const LrScenario& s, Form form) {
    const bool planned = form == Form::planned, bricks = form == Form::bricks;
    Run run = build(s, planned, bricks);
    ASSERT_TRUE(run.base && run.layout && run.layout->lr);
    PreciseBase& base = *run.base;
    const PreciseLrImage& image = *run.layout->lr;
    ASSERT_EQ(image.bricks.has_value(), s.sparse);
    ASSERT_EQ(image.header[kLrExplodePlan] != 0, planned);
    ASSERT_EQ(image.plans.has_value(), bricks);
    ASSERT_EQ(image.header[kLrBrickPlans] != 0, bricks);
    LrPair pair = reference_pair(s, words(base.mom), image);
    NestedPairReference& ref = pair.ref;
    if (!bricks) {
        ASSERT_EQ(ref.lr->list_g, image.classes.list_g);
    } else if (!s.solid.empty()) {
        // A ghost no word of which is written still gets its field on the first pass.
        ASSERT_NE(std::count(image.plans->need.begin(), image.plans->need.end(), 0u), 0);
    }
    ref.lr = image.classes;  // brick plans order the ghosts by their bricks
    const std::uint64_t ns = ref.lr->list_s.size(), ni = ref.lr->list_i.size(), ng = ref.lr->list_g.size();
    ASSERT_GT(ns * ni * ng, 0u);
    const GridDims cd = pair.child;
    std::mt19937 rng(11);
    test::scramble(ref.parent, {12, 10, 10}, rng);
    test::scramble(ref.child, {int(cd.nx), int(cd.ny), int(cd.nz)}, rng);
    for (int which = 0; which < 2; ++which) {
        upload(copy_buffer(base.levels[0], which), ref.parent.copy(which));
        upload(copy_buffer(base.levels[1], which), pair.child_copy(which));
    }
    if (planned) {
        run_pass(base, "lrPlanC", 1, 0, 26 * ng);
        run_pass(base, "lrPlanE", 1, 0, 56 * ng);
        const auto mom = words(base.mom);
        expect_words_equal(mom, image.header[kLrCollectPlan], stored_collect_plan(pair), "collect plan");
        expect_words_equal(mom, image.header[kLrExplodePlan], stored_explode_plan(pair), "explode plan");
        // The reference's `mom` carries the plans on, as every later upload writes it whole.
        std::memcpy(ref.mom.data(), mom.data(), mom.size() * 4);
    }

    run_pass(base, "saveEE", 0, 0, ns);
    reference_save(ref, 0);
    const std::size_t saved = 4 * std::size_t{ref.lr_saved_base}, slots = 4 * std::size_t{ref.lr_slot_base};
    expect_floats_close(words(base.mom), ref.mom, saved, slots, "saved shell");
    upload(base.mom, float_words(ref.mom));

    const std::vector<std::uint32_t> before_first = ref.child.copy(0);
    if (bricks) {
        run_pass(base, "explodeB1", 1, 0, ng);
    } else {
        run_pass(base, "explodeQ1", 1, 0, 14 * ng);
        run_pass(base, "explodeF1", 1, 0, ng);
    }
    std::vector<Field4> fields(cd.cells(), Field4{0, 0, 0, 1});
    reference_explode(ref, false, &fields);
    if (bricks) keep_unneeded_words(pair, before_first, 0);
    expect_codes_close(words(copy_buffer(base.levels[1], 0)), pair.child_copy(0), "first-pass ghost words");
    if (bricks) {
        // The timing probes read and rewrite but change no population.
        for (const auto& [label, scale] : {std::pair{"exD1", 1}, {"exD2", 1}, {"exD3", 1}, {"exD4", 1}, {"exD6", 14},
                                           {"exD7", 14}}) {
            run_pass(base, label, 1, 0, std::uint64_t(scale) * ng);
            expect_codes_close(words(copy_buffer(base.levels[1], 0)), pair.child_copy(0), label);
        }
    }
    const auto field_words = words(base.levels[1].field);
    const auto previous_words = words(base.levels[1].previous_field);
    for (const std::uint32_t g : ref.lr->list_g) {
        const std::size_t i = pair.index({int(g % cd.nx), int(g / cd.nx % cd.ny), int(g / (cd.nx * cd.ny))});
        const std::string at = fmt::format("ghost field {}", g);
        expect_field_close(unpacked(field_words[2 * i], field_words[2 * i + 1]), fields[g], at);
        expect_field_close(unpacked(previous_words[2 * i], previous_words[2 * i + 1]), fields[g], at);
    }
    const std::vector<std::uint32_t> before_second = ref.child.copy(1);
    run_pass(base, bricks ? "explodeB2" : "explodeQ2", 1, 1, bricks ? ng : 14 * ng);
    reference_explode(ref, true, nullptr);
    if (bricks) keep_unneeded_words(pair, before_second, 1);
    expect_codes_close(words(copy_buffer(base.levels[1], 1)), pair.child_copy(1), "second-pass ghost words");

    // The planned restriction reads the child's copies, not the ghost slots.
    reference_collect(ref, true);
    reference_collect(ref, false);
    if (!bricks) {
        run_pass(base, "collectQA", 1, 0, 7 * ng);
        run_pass(base, "collectQB", 1, 1, 7 * ng);
        expect_floats_close(words(base.mom), ref.mom, slots, slots + 56 * ng, "collected slots");
    }
    upload(base.mom, float_words(ref.mom));

    // Gather over the covered cells from a child field, then the parent's fields.
    std::vector<Field4> child_field(cd.cells());
    std::uniform_real_distribution<float> r(-0.02f, 0.02f);
    for (Field4& f : child_field) f = {r(rng), r(rng), r(rng), 1.0f + r(rng)};
    for (Field4& f : child_field) {
        const auto w = packed({f});
        f = unpacked(w[0], w[1]);  // what the kernels read
    }
    std::vector<Field4> in_storage(base.levels[1].cell_count, Field4{0, 0, 0, 1});
    for_each_child_cell(cd, [&](const Cell3& c) {
        if (stored(pair, c)) in_storage[pair.index(c)] = child_field[cd.index(c[0], c[1], c[2])];
    });
    upload(base.levels[1].field, packed(in_storage));
    if (bricks) run_pass(base, "gatherB", 1, 1, image.plans->gather_count());
    else run_pass(base, "gather", 1, 1, ni);
    reference_gather(ref, child_field);
    const std::size_t macro = 4 * std::size_t{ref.macro_base}, macro_end = 4 * std::size_t{ref.slot_base};
    expect_floats_close(words(base.mom), ref.mom, macro, macro_end, "gathered averages");
    upload(base.mom, float_words(ref.mom));

    std::vector<Field4> parent_field(kParentDims.cells());
    for (Field4& f : parent_field) {
        f = {r(rng), r(rng), r(rng), 1.0f + r(rng)};
        const auto w = packed({f});
        f = unpacked(w[0], w[1]);
    }
    upload(base.levels[0].previous_field, packed(parent_field));  // what a parity-0 group writes
    const auto n = [&](int a) { return std::uint64_t(s.box.hi[a] - s.box.lo[a] + 1); };
    run_pass(base, "restrictLO", 0, 0, (n(0) + 2) * (n(1) + 2) * (n(2) + 2));
    reference_keep_parent_fields(ref, parent_field);
    expect_floats_close(words(base.mom), ref.mom, macro, macro_end, "macro region after restrictL");
    const auto restricted = reference_restricted_fields(ref);
    const auto parent_words = words(base.levels[0].previous_field);
    for (std::size_t j = 0; j < restricted.size(); ++j) {
        const int x = s.box.lo[0] + int(j % n(0)), y = s.box.lo[1] + int(j / n(0) % n(1)),
                  z = s.box.lo[2] + int(j / (n(0) * n(1)));
        const std::size_t i = kParentDims.index(x, y, z);
        expect_field_close(unpacked(parent_words[2 * i], parent_words[2 * i + 1]), restricted[j],
                           fmt::format("parent field ({}, {}, {})", x, y, z));
    }
    upload(base.mom, float_words(ref.mom));

    if (bricks) run_pass(base, "lrFillB", 1, 1, image.plans->fill_count());
    else run_pass(base, "lrFill", 1, 1, base.levels[1].cell_count);
    std::vector<Field4> filled = child_field;
    reference_fill(ref, filled);
    const auto child_words = words(base.levels[1].field);
    int filled_cells = 0;
    for_each_child_cell(cd, [&](const Cell3& c) {
        if (!stored(pair, c)) return;
        const std::size_t k = cd.index(c[0], c[1], c[2]);
        const std::size_t i = pair.index(c);
        filled_cells += filled[k] != child_field[k] ? 1 : 0;
        expect_field_close(unpacked(child_words[2 * i], child_words[2 * i + 1]), filled[k],
                           fmt::format("child field ({}, {}, {})", c[0], c[1], c[2]));
    });
    EXPECT_GT(filled_cells, 0);

    if (bricks) {
        ASSERT_GT(image.plans->targets, 0u);
        run_pass(base, "restrictG", 1, 0, 14 * std::uint64_t{image.plans->targets});
        run_pass(base, "restrictWO", 0, 0, 14 * std::uint64_t{image.plans->targets});
    } else {
        run_pass(base, "restrictQO", 0, 0, 14 * ni);
    }
    reference_restrict(ref, 1);
    expect_codes_close(words(copy_buffer(base.levels[0], 1)), ref.parent.copy(1), "restricted parent words");
}

TEST_F(PreciseLrGpu, DirectTransfersMatchTheReference) {
    for (const LrScenario& s : kScenarios) {
        SCOPED_TRACE(s.name);
        check_transfers(s, Form::direct);
    }
}

// The brick-planned kernels write what the direct ones write, in dense and in brick storage.
TEST_F(PreciseLrGpu, BrickPlannedTransfersMatchTheReference) {
    for (const LrScenario& s : kScenarios) {
        SCOPED_TRACE(s.name);
        check_transfers(s, Form::bricks);
    }
}

TEST_F(PreciseLrGpu, PlannedTransfersMatchTheReference) {
    for (const LrScenario& s : {kScenarios[1], kScenarios[2], kScenarios[3]}) {
        SCOPED_TRACE(s.name);
        check_transfers(s, Form::planned);
    }
}

TEST_F(PreciseLrGpu, PassesOfACoarseStep) {
    const ScopedEnv brick("KESTRUM_LR_BRICK", "0");
    const ScopedEnv cplan("KESTRUM_LR_CPLAN", "1");
    const ScopedEnv eplan("KESTRUM_LR_EPLAN", "1");
    const LrScenario& s = kScenarios[1];
    Run run = build(s, true);
    ASSERT_TRUE(run.base && run.layout && run.layout->lr);
    PreciseBase& base = *run.base;
    const LrClassification& lr = run.layout->lr->classes;
    const std::uint64_t ns = lr.list_s.size(), ni = lr.list_i.size(), ng = lr.list_g.size();
    EXPECT_TRUE(base.levels[1].sparse);
    EXPECT_EQ(base.levels[1].cell_count, run.layout->lr->bricks->slot_brick.size() * 64);
    const auto recorded = record_passes(base);
    const SeenPasses& seen = *recorded;
    precise_step_level(base, 0, PreciseStepMode::WriteForce, true, true);
    precise_submit(base);
    const auto count_of = [&](const char* label) { return count_passes(seen, label); };
    struct Expected {
        const char* label;
        int level;
        std::uint64_t count;
    };
    const std::uint64_t shell_box_cells = 125;  // the parent's field kernel walks the shell box
    const Expected expected[] = {
        {"lrPlanC", 1, 26 * ng},   {"lrPlanE", 1, 56 * ng},     {"saveEE", 0, ns},
        {"explodeQ1", 1, 14 * ng}, {"explodeF1", 1, ng},        {"collectQA", 1, 7 * ng},
        {"explodeQ2", 1, 14 * ng}, {"collectQB", 1, 7 * ng},    {"gather", 1, ni},
        {"restrictLO", 0, shell_box_cells}, {"restrictQO", 0, 14 * ni}, {"lrFill", 1, base.levels[1].cell_count},
        {"bulkE", 1, base.levels[1].cell_count},
    };
    for (const Expected& e : expected) {
        const auto it = find_pass(seen, e.label, e.level);
        ASSERT_NE(it, seen.end()) << e.label;
        EXPECT_EQ(it->invocations, (e.count + 127) / 128 * 128) << e.label;
    }
    EXPECT_EQ(count_of("lrPlanC"), 1);
    EXPECT_EQ(count_of("lrPlanE"), 1);
    EXPECT_LT(find_pass(seen, "lrPlanE"), find_pass(seen, "explodeQ1"));
    EXPECT_EQ(seen.back().label, "lrFill");
    recorded->clear();
    precise_step_level(base, 0, PreciseStepMode::WriteForce, true, true);
    precise_submit(base);
    EXPECT_EQ(count_of("lrPlanC") + count_of("lrPlanE"), 0);
}

// A plan that marks nothing: no shell, covered or ghost cell, only the reserved slot, and no
// pass recorded with nothing to do; the parent keeps handing its field to the child.
TEST_F(PreciseLrGpu, UnmarkedPlanRecordsNoEmptyPass) {
    const ScopedEnv brick("KESTRUM_LR_BRICK", "0");
    const ScopedEnv cplan("KESTRUM_LR_CPLAN", "1");
    const ScopedEnv eplan("KESTRUM_LR_EPLAN", "1");
    LrScenario s = kScenarios[1];
    s.marked.clear();
    Run run = build(s, true);
    ASSERT_TRUE(run.base);
    PreciseBase& base = *run.base;
    EXPECT_EQ(base.levels[1].cell_count, 64u);
    EXPECT_EQ(base.levels[1].ghost_count, 0u);
    std::vector<std::string> seen;
    base.pass_recorder = [&](const PreciseRecordedPass& p) { seen.emplace_back(p.label); };
    precise_step_level(base, 0, PreciseStepMode::WriteForce, true, true);
    precise_submit(base);
    for (const char* absent : {"lrPlanC", "lrPlanE", "saveEE", "explodeQ1", "explodeF1", "explodeQ2", "collectQA",
                               "collectQB", "gather", "restrictQO"}) {
        EXPECT_EQ(std::count(seen.begin(), seen.end(), absent), 0) << absent;
    }
    for (const char* present : {"restrictLO", "lrFill", "bulkE"}) {
        EXPECT_GE(std::count(seen.begin(), seen.end(), present), 1) << present;
    }
    base.pass_recorder = nullptr;
    const auto reduced = precise_run_steps(base, 4);
    ASSERT_TRUE(reduced.has_value()) << reduced.error();
    EXPECT_EQ((*reduced)[3], 0.0);
}

// With LR_BULKSLOT the bulk pass of a sparse level addresses its pulls through the bricks it
// looked up once; from one state it writes exactly what the brick-table addressing writes.
TEST_F(PreciseLrGpu, BulkThroughLookedUpBricksWritesWhatTheTableDoes) {
    const ScopedEnv brick("KESTRUM_LR_BRICK", "0");
    const LrScenario& s = kScenarios[1];
    const GridDims cd = child_dims(s.box);
    std::vector<std::vector<std::uint32_t>> written;
    std::vector<std::uint32_t> before;
    for (const char* looked_up : {"0", "1"}) {
        const ScopedEnv bulk_slot("KESTRUM_LR_BULKSLOT", looked_up);
        precise_pipeline_store().set(std::nullopt);  // another text
        Run run = build(s, false);
        ASSERT_TRUE(run.base && run.layout && run.layout->lr);
        PreciseBase& base = *run.base;
        LrPair pair = reference_pair(s, words(base.mom), *run.layout->lr);
        std::mt19937 rng(5);
        test::scramble(pair.ref.child, {int(cd.nx), int(cd.ny), int(cd.nz)}, rng);
        for (int which = 0; which < 2; ++which) upload(copy_buffer(base.levels[1], which), pair.child_copy(which));
        const std::vector<Field4> field(base.levels[1].cell_count, Field4{0.03f, 0.01f, 0.0f, 1.0f});
        upload(base.levels[1].field, packed(field));
        upload(base.levels[1].previous_field, packed(field));
        before = pair.child_copy(1);
        run_pass(base, "bulkE", 1, 0, base.levels[1].cell_count);
        written.push_back(words(copy_buffer(base.levels[1], 1)));
        written.back().resize(before.size());
    }
    precise_pipeline_store().set(std::nullopt);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_NE(written[0], before);  // the bulk cells were stepped
    EXPECT_EQ(written[0], written[1]);
}

// The bulk pass over a bulk list whose last workgroup is partly empty, with the workgroup's
// velocities shared: every work item still reaches the barrier, only the listed cells are
// stepped, and the gradient is the one the field gives. The list positions are no physical
// indices (slot 0 holds no cell), so a lookup that took them for the brick enumeration would
// read other cells' velocities.
TEST_F(PreciseLrGpu, BulkListPassWithSharedVelocitiesEqualsThePassWithout) {
    // Every box cell marked: 216 bulk cells, so that list positions and physical indices share
    // workgroups.
    LrScenario s = kScenarios[1];
    s.marked.clear();
    for (int k = 0; k < 27; ++k) s.marked.push_back({k % 3, k / 3 % 3, k / 9});
    const GridDims cd = child_dims(s.box);
    std::vector<std::vector<std::uint32_t>> written;
    std::vector<std::uint32_t> before, bulk_list;
    // The HRR collision built from the gradient alone (sigma 0), so that a wrong gradient shows.
    precise_tuning().precise_collision.store(1);
    precise_tuning().hrr_sigma.store(0.0);
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared velocities" : "velocities from the field");
        // The bulk pipelines take no HRR_SHARED override; the text's default decides for them.
        const auto share = [&](std::string& text) {
            const std::string off = "override HRR_SHARED:bool=false;";
            const std::size_t at = text.find(off);
            ASSERT_NE(at, std::string::npos);
            if (shared) text.replace(at, off.size(), "override HRR_SHARED:bool=true;");
        };
        // The stored pipelines serve the suite's own text; the edited one needs its own.
        if (shared) precise_pipeline_store().set(std::nullopt);
        Run run = build_with(s, [](test::PreciseTestLevel&) {}, false, true, share);
        ASSERT_TRUE(run.base && run.layout && run.layout->lr && run.layout->lr->plans);
        PreciseBase& base = *run.base;
        bulk_list = run.layout->lr->plans->bulk;
        ASSERT_NE(bulk_list.size() % precise_wgb(), 0u);
        // Ascending from above 0: no list position is its own cell's physical index.
        ASSERT_GT(bulk_list.front(), 0u);
        LrPair pair = reference_pair(s, words(base.mom), *run.layout->lr);
        std::mt19937 rng(5);
        test::scramble(pair.ref.child, {int(cd.nx), int(cd.ny), int(cd.nz)}, rng);
        for (int which = 0; which < 2; ++which) upload(copy_buffer(base.levels[1], which), pair.child_copy(which));
        // A sheared previous field, so that the gradient matters.
        std::vector<Field4> field(base.levels[1].cell_count, Field4{0.03f, 0.0f, 0.0f, 1.0f});
        std::uniform_real_distribution<float> r(-0.05f, 0.05f);
        for (Field4& f : field) f = {0.03f + r(rng), r(rng), r(rng), 1.0f};
        upload(base.levels[1].field, packed(field));
        upload(base.levels[1].previous_field, packed(field));
        before = pair.child_copy(1);
        run_pass(base, "bulkE", 1, 0, bulk_list.size());
        written.push_back(words(copy_buffer(base.levels[1], 1)));
        written.back().resize(before.size());
    }
    precise_pipeline_store().set(std::nullopt);
    ASSERT_EQ(written.size(), 2u);
    // Every word of the listed cells was rewritten, and no word of another cell.
    std::vector<bool> listed(before.size() / 14, false);
    for (const std::uint32_t p : bulk_list) listed[p] = true;
    std::size_t stepped = 0, others = 0;
    for (std::size_t w = 0; w < before.size(); ++w) {
        if (written[0][w] == before[w]) continue;
        (listed[w / kWordsPerBrick * 64 + w % 64] ? stepped : others) += 1;
    }
    EXPECT_EQ(stepped, 14 * bulk_list.size());
    EXPECT_EQ(others, 0u);
    std::size_t differ = 0;
    for (std::size_t w = 0; w < before.size(); ++w) differ += written[0][w] != written[1][w] ? 1 : 0;
    EXPECT_EQ(differ, 0u) << "words the shared velocities change";
}

// Brick storage changes where a cell lives, not what it computes: the same pair with a few
// solid fine cells, stepped in dense and in brick storage, ends with the same fields.
TEST_F(PreciseLrGpu, BrickStorageStepsLikeDenseStorage) {
    const ScopedEnv brick("KESTRUM_LR_BRICK", "0");
    const test::RampOverride ramp(10);
    std::vector<std::vector<std::uint32_t>> child_fields, parent_fields;
    std::vector<Run> runs;
    for (const bool sparse : {false, true}) {
        LrScenario s = kScenarios[0];
        s.sparse = sparse;
        Run run = build_with(s, [](test::PreciseTestLevel& child) {
            // Solid cells among the active ones of the marked corner and at a ghost.
            for (const Cell3& c : {Cell3{2, 2, 2}, Cell3{3, 2, 2}, Cell3{2, 3, 2}, Cell3{0, 1, 1}}) {
                child.geometry.mask[child.input.dims.index(c[0], c[1], c[2])] = 1;
            }
        });
        ASSERT_TRUE(run.base && run.layout && run.layout->lr);
        const auto reduced = precise_run_steps(*run.base, 20);
        ASSERT_TRUE(reduced.has_value()) << reduced.error();
        EXPECT_EQ((*reduced)[3], 0.0);
        child_fields.push_back(words(run.base->levels[1].field));
        parent_fields.push_back(words(run.base->levels[0].field));
        runs.push_back(std::move(run));
    }
    EXPECT_EQ(parent_fields[0], parent_fields[1]);
    const PreciseLrImage& sparse_image = *runs[1].layout->lr;
    const LrClassification& lr = sparse_image.classes;
    const GridDims cd = child_dims(kScenarios[0].box);
    int compared = 0;
    for (std::uint64_t k = 0; k < lr.fine_codes.size(); ++k) {
        const auto phys = lr_phys_index(*sparse_image.bricks, lr.child, k);
        if (lr.fine_codes[k] == kLrFineOff || !phys) continue;
        ++compared;
        EXPECT_EQ(child_fields[0][2 * k], child_fields[1][2 * *phys]) << k;
        EXPECT_EQ(child_fields[0][2 * k + 1], child_fields[1][2 * *phys + 1]) << k;
    }
    EXPECT_EQ(compared, static_cast<int>(cd.cells() - std::count(lr.fine_codes.begin(), lr.fine_codes.end(), kLrFineOff)));
}

// With brick plans a coarse step explodes per ghost, restricts through the plan (the child
// sums, the parent writes), gathers and fills from the lists and steps the child's bulk list;
// the explode timing probes follow the first explode only when asked for.
TEST_F(PreciseLrGpu, PassesOfACoarseStepWithBrickPlans) {
    for (const bool diag : {false, true}) {
        const ScopedEnv exb("KESTRUM_EXB_DIAG", diag ? "1" : "0");
        Run run = build(kScenarios[1], false, true);
        ASSERT_TRUE(run.base && run.layout && run.layout->lr && run.layout->lr->plans);
        PreciseBase& base = *run.base;
        const LrBrickPlans& plans = *run.layout->lr->plans;
        const std::uint64_t ng = run.layout->lr->classes.list_g.size();
        ASSERT_GT(plans.targets, 0u);
        ASSERT_FALSE(plans.bulk.empty());
        const auto recorded = record_passes(base);
        const SeenPasses& seen = *recorded;
        precise_step_level(base, 0, PreciseStepMode::WriteForce, true, true);
        precise_submit(base);
        const auto rounded = [](std::uint64_t n) { return (n + 127) / 128 * 128; };
        // Passes of the child level, but for the parent's restrictWO.
        const auto at = [&](const std::string& label) {
            return find_pass(seen, label, label == "restrictWO" ? 0 : 1);
        };
        const std::pair<const char*, std::uint64_t> expected[] = {
            {"explodeB1", ng},
            {"explodeB2", ng},
            {"restrictG", 14 * std::uint64_t{plans.targets}},
            {"restrictWO", 14 * std::uint64_t{plans.targets}},
            {"gatherB", plans.gather_count()},
            {"lrFillB", plans.fill_count()},
            {"bulkE", plans.bulk.size()},
        };
        for (const auto& [label, count] : expected) {
            const auto it = at(label);
            ASSERT_NE(it, seen.end()) << label;
            EXPECT_EQ(it->invocations, rounded(count)) << label;
        }
        for (const char* absent : {"explodeQ1", "explodeF1", "collectQA", "collectQB", "gather", "restrictQO", "lrFill"}) {
            EXPECT_EQ(at(absent), seen.end()) << absent;
        }
        EXPECT_LT(at("restrictG"), at("restrictWO"));
        EXPECT_EQ(at("exD1") != seen.end(), diag);
        if (diag) {
            EXPECT_EQ(at("exD1") - at("explodeB1"), 1);
            EXPECT_EQ(at("exD7")->invocations, rounded(14 * ng));
        }
    }
}

// Brick plans change how the transfers find their words, not what they compute: the same pair
// with solid fine cells, stepped with and without them, ends with the same fields up to the
// rounding of sums taken in another order.
TEST_F(PreciseLrGpu, BrickPlansStepLikeTheDirectTransfers) {
    const test::RampOverride ramp(10);
    std::vector<std::vector<std::uint32_t>> child_fields, parent_fields;
    for (const bool bricks : {false, true}) {
        Run run = build_with(
            kScenarios[1],
            [](test::PreciseTestLevel& child) {
                for (const Cell3& c : {Cell3{2, 2, 2}, Cell3{3, 2, 2}, Cell3{2, 3, 2}, Cell3{0, 1, 1}}) {
                    child.geometry.mask[child.input.dims.index(c[0], c[1], c[2])] = 1;
                }
            },
            false, bricks);
        ASSERT_TRUE(run.base && run.layout && run.layout->lr);
        ASSERT_EQ(run.layout->lr->plans.has_value(), bricks);
        const auto reduced = precise_run_steps(*run.base, 20);
        ASSERT_TRUE(reduced.has_value()) << reduced.error();
        EXPECT_EQ((*reduced)[3], 0.0);
        child_fields.push_back(words(run.base->levels[1].field));
        parent_fields.push_back(words(run.base->levels[0].field));
    }
    for (const auto* fields : {&child_fields, &parent_fields}) {
        ASSERT_EQ((*fields)[0].size(), (*fields)[1].size());
        for (std::size_t i = 0; 2 * i + 1 < (*fields)[0].size(); ++i) {
            const Field4 a = unpacked((*fields)[0][2 * i], (*fields)[0][2 * i + 1]);
            const Field4 b = unpacked((*fields)[1][2 * i], (*fields)[1][2 * i + 1]);
            for (int k = 0; k < 4; ++k) EXPECT_NEAR(a[k], b[k], 2e-4f) << i << " " << k;
        }
    }
}

TEST_F(PreciseLrGpu, UniformFlowCrossesTheLocalLayer) {
    const ScopedEnv brick("KESTRUM_LR_BRICK", "0");
    const test::RampOverride ramp(100);
    for (const LrScenario& s : {kScenarios[0], kScenarios[1]}) {
        SCOPED_TRACE(s.name);
        Run run = build(s, false);
        ASSERT_TRUE(run.base);
        PreciseReduction last{};
        for (std::uint32_t done = 0; done < 300; done += 50) {
            const auto reduced = precise_run_steps(*run.base, 50);
            ASSERT_TRUE(reduced.has_value()) << reduced.error();
            last = *reduced;
        }
        EXPECT_EQ(last[3], 0.0);
        EXPECT_NEAR(last[4], kInflow, 0.02 * kInflow);
        EXPECT_NEAR(last[6], 1.0, 0.01);
        EXPECT_NEAR(last[7], 1.0, 0.01);
    }
}

}  // namespace
}  // namespace kestrum
