// The multi-level kernel set, level buffers, pass lists and level pairs on the test device,
// with and without 16-bit shader floats. Each test compiles the kernel set of one family once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "amr/d3q19_model_amr_gpu_kernels.hpp"
#include "amr/d3q19_model_amr_gpu_levels.hpp"
#include "amr/d3q19_model_amr_gpu_pairs.hpp"
#include "core/shared_state.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "lbm/d3q19_model_buffers.hpp"
#include "lbm/d3q19_model_families.hpp"
#include "lbm/pop_f32.hpp"
#include "cube_pair_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds kernel sets, level buffers and level pairs on a test device and checks what they hold:
// labels, sizes, usages, pass order and invocation counts. level_data makes the CPU state of one
// level; the AmrLevelsGpu fixture turns an 8³ parent and a 6³ fine level into buffers and couples
// them under a validation scope. Four of its tests go through kernel families and one through
// kernel reuse. AmrLevelErrorsGpu covers refused grids, and AmrPassPlans looks at pass plans
// alone, with tiny buffers in place of a level.
struct LevelData {
    FastLevelState flow;
    LevelBuildRecord record;
};

LevelData level_data(std::array<std::uint32_t, 3> dims, std::vector<std::uint32_t> mask,
                     std::vector<std::uint32_t> covered, std::uint32_t records, std::uint32_t flags) {
    const std::uint64_t n = std::uint64_t{dims[0]} * dims[1] * dims[2];
    LevelData d;
    d.flow.dims = {dims[0], dims[1], dims[2]};
    // 19 directions, each padded to the stride, all with code 0.
    d.flow.populations.assign(19 * population_stride(n), 0);
    // Gives the cells distinct values that can be traced after an upload: cell 5 holds 6 and 3 · 5
    // + 7 = 22.
    for (std::uint64_t i = 0; i < n; ++i)
        d.flow.fields.push_back({static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(3 * i + 7)});
    // Copied here and moved two lines below; the other way round the flow state would get an
    // emptied mask.
    d.flow.mask = mask;
    LevelGeometry& g = d.record.geometry;
    g.mask = std::move(mask);
    g.boundary_count = records;
    g.links.assign(7 * records, 0x7f7f7f7fu);
    // The low bits carry the cell index, so a read-back of the normals shows which cells were
    // picked.
    for (std::uint64_t i = 0; i < n; ++i) g.cell_normal.push_back({0x01000000u + static_cast<std::uint32_t>(i), 0u});
    d.record.covered = std::move(covered);
    d.record.flags = flags;
    return d;
}

// The parent: two boundary cells and a solid one away from the box, the box cells covered.
LevelData parent_level(std::uint32_t flags) {
    std::vector<std::uint32_t> mask(512, 0u);
    // Linear indices 73, 137 and 81. Masks 2 and 3 point at boundary records 0 and 1, which is why
    // two records are passed on; mask 1 is solid and has none.
    mask[1 + 8 * (1 + 8 * 1)] = 2;
    mask[1 + 8 * (1 + 8 * 2)] = 3;
    mask[1 + 8 * (2 + 8 * 1)] = 1;
    return level_data({8, 8, 8}, std::move(mask), fast_refinement_covered_table(cube_pair()), 2, flags);
}

// The fine level: no boundary cell, its edge layer covered.
LevelData fine_level(std::uint32_t flags) {
    return level_data({6, 6, 6}, std::vector<std::uint32_t>(216, 0u), fast_refinement_halo_table(cube_pair()), 0,
                      flags);
}

// Runs the level tests in the precisions the suite is instantiated for. The helpers report through
// EXPECT, which lets the test go on; functions that return a value cannot use ASSERT.
class AmrLevelsGpu : public GpuPrecisionTest {
protected:
    void SetUp() override {
        GpuPrecisionTest::SetUp();
        // A fatal failure or a skip in the base SetUp returns from that function alone, so it is
        // checked before the device is used.
        if (HasFatalFailure() || IsSkipped()) return;
        eddy_ = create_no_eddy_buffer(device(), queue());
    }

    const gpu::Device& device() const { return gpu.device; }
    const gpu::Queue& queue() const { return gpu.queue; }

    // Compiles one kernel set inside an error scope, which turns a validation error into a value
    // to check. An optional offer of existing kernels comes in by value and is moved on.
    AmrKernelSet build(bool mid, bool verify, bool moving, std::optional<ReusableKernels> reuse = std::nullopt) {
        device().push_error_scope(gpu::ErrorFilter::Validation);
        AmrKernelSet set = build_kernel_set(device(), mid, verify, moving, std::move(reuse));
        const auto error = device().pop_error_scope();
        EXPECT_FALSE(error.has_value()) << error->message;
        return set;
    }

    std::expected<AmrLevel, std::string> level(const AmrTransferPipelines& kernels, const LevelData& d,
                                               std::uint32_t index, const SlotLayout* slots = nullptr) {
        // The input is given a zeroed table even for kernel sets built without moving parts.
        const std::vector<std::uint32_t> moving(kWallVelocityTableWords, 0u);
        AmrLevelInputs in{d.flow, d.record};
        in.wheel_count = 2;
        in.model_name = "Fast AMR";
        in.eddy = eddy_;
        in.level = index;
        in.moving_part_words = moving;
        in.slot_layout = slots;
        return create_amr_level_buffers(device(), queue(), kernels, in);
    }

    // Both levels and their pair under one validation scope.
    struct Built {
        AmrLevel parent;
        AmrLevel fine;
        AmrLevelPair pair;
    };
    Built build_pair(const AmrTransferPipelines& kernels, std::uint32_t flags) {
        const LevelData parent_data = parent_level(flags);
        const LevelData fine_data = fine_level(flags);
        device().push_error_scope(gpu::ErrorFilter::Validation);
        // Index 0 is the parent, index 1 the fine level. The index matters: in the lean family
        // level 0 gets a border rest pass that the fine level lacks.
        auto parent = level(kernels, parent_data, 0);
        auto fine = level(kernels, fine_data, 1);
        EXPECT_TRUE(parent.has_value() && fine.has_value());
        Built built{*parent, *fine,
                    build_level_pair(device(), queue(), kernels, cube_pair(), *parent, *fine, FloorKind::stationary)};
        const auto error = device().pop_error_scope();
        EXPECT_FALSE(error.has_value()) << error->message;
        return built;
    }

    // What every family's level without boundary cells holds.
    void expect_plain_fine_level(const AmrLevel& fine, bool compact) {
        EXPECT_EQ(fine.cells, 216u);
        EXPECT_EQ(fine.boundary_cells, 0u);
        EXPECT_EQ(fine.normals.label(), "AMR normals");
        EXPECT_THAT(read_words(device(), fine.normals), ElementsAre(0u, 0u, 0u, 0u));
        // 80 bytes is one entry; the parent's buffer is checked as 80 bytes for each boundary
        // cell.
        EXPECT_EQ(fine.kept_buffers[KeptBuffer::collided].size(), 80u);
        EXPECT_EQ(fine.kept_buffers[KeptBuffer::incoming_moments].size(), 16u);
        EXPECT_EQ(fine.impulse.size(), compact ? 16u : 16u * 216u);
        EXPECT_EQ(fine.wheels.size(), 64u);
        EXPECT_EQ(fine.mid_base_wheels.size(), 272u);
        EXPECT_EQ(fine.configs[0].size(), 32u);
        EXPECT_NE(fine.configs[0], fine.configs[1]);
        // The ghost layer is the 8³ shell around the 6³ grid: 512 - 216 = 296 cells. With 19
        // populations that is 11248 bytes at 2 bytes each and 22496 at 4.
        const std::uint64_t ghost = (8 * 8 * 8 - 216) * 19 * population_bytes_for_device(device());
        EXPECT_EQ(fine.ghost_populations.size(), ghost);
        EXPECT_EQ(fine.ghost_populations.label(), "AMR ghost populations");
        EXPECT_EQ(fine.dims, (std::array<std::uint32_t, 3>{6, 6, 6}));
    }

    void expect_unused_mid_base_buffers(const AmrLevel& level) {
        // Relies on the mid_base entries lying next to each other in KeptBuffer; an entry of
        // another kind put between them would be checked as unused too.
        for (std::size_t k = KeptBuffer::mid_base_wall_list; k <= KeptBuffer::mid_base_bulk_rest; ++k) {
            EXPECT_EQ(level.kept_buffers[k].label(), "unused") << k;
            EXPECT_EQ(level.kept_buffers[k].size(), 16u) << k;
        }
        EXPECT_FALSE(level.mid_base_bulk_rest.has_value());
        EXPECT_EQ(level.wall_slots, 0u);
    }

    // `lean` stands for the families built without the reference check, whose pairs have a
    // collect_q group. `ghost` stands for the Mid base pair, whose edge restriction count is 432
    // instead of 24.
    void expect_pair(const AmrLevelPair& pair, bool lean, bool ghost) {
        // These counts match a 2³ box in the parent: 4³ - 2³ = 56 cells around it, 2³ = 8 inside,
        // and 6³ - 4³ = 152 on the surface of the fine grid.
        EXPECT_EQ(pair.counts.shell, 56u);
        EXPECT_EQ(pair.counts.fine_surface, 152u);
        EXPECT_EQ(pair.counts.box_cells, 8u);
        EXPECT_EQ(pair.counts.collect_q, 1080u);
        EXPECT_EQ(pair.counts.restrict_edge, ghost ? 432u : 24u);
        // The sections of the coupling buffer follow one another: the second starts at 19 · 56 =
        // 1064, the third at 1064 + 38 · 152 = 6840.
        EXPECT_EQ(pair.offsets, (AmrCouplingOffsets{0, 19 * 56, 19 * 56 + 38 * 152}));
        EXPECT_EQ(pair.groups.collect_q.has_value(), lean);
        EXPECT_EQ(pair.lean, lean ? 1 : 0);
        EXPECT_EQ(pair.ghost, ghost ? 1 : 0);
        const AmrPairUniforms& u = pair.uniforms;
        std::vector<gpu::Buffer> kept;
        // Collects distinct buffers. Six pairs and the gather uniform make 6 · 2 + 1 = 13, so two
        // uses sharing one buffer would lower the count.
        const auto keep = [&](const gpu::Buffer& b) {
            if (std::find(kept.begin(), kept.end(), b) == kept.end()) kept.push_back(b);
        };
        for (const auto* two : {&u.save, &u.restrict_with_fields, &u.explode, &u.collect, &u.restrict_without_fields,
                                &u.restrict_edge})
            for (const gpu::Buffer& b : *two) {
                EXPECT_EQ(b.label(), "AMR transfer config");
                keep(b);
            }
        keep(u.gather);
        EXPECT_EQ(kept.size(), 13u) << "the fields-only uniforms live only in their bind groups";
        EXPECT_TRUE(pair.groups.restrict_fields_only[0] && pair.groups.restrict_fields_only[1]);
    }

    static std::vector<std::uint64_t> pipelines_of(const std::vector<PassEntry>& passes) {
        std::vector<std::uint64_t> indices;
        for (const PassEntry& p : passes) indices.push_back(p.pipeline);
        return indices;
    }
    static std::vector<std::uint32_t> invocations_of(const std::vector<PassEntry>& passes) {
        std::vector<std::uint32_t> counts;
        for (const PassEntry& p : passes) counts.push_back(p.invocations);
        return counts;
    }

    static std::vector<std::string> labels(const AmrTransferPipelines& k) {
        std::vector<std::string> names;
        for (const auto& p : k.passes) names.push_back(p.label());
        return names;
    }

    gpu::Buffer eddy_;
};

TEST_P(AmrLevelsGpu, FastWithReferenceCheck) {
    // The flags are mid, verify and moving. With the reference check on, the set stays at three
    // passes and has no collect_q.
    const AmrKernelSet set = build(false, true, false);
    const AmrTransferPipelines& k = set.kernels;
    EXPECT_THAT(labels(k), ElementsAre("model_fast_collide", "model_fast_scatter", "model_fast_boundary"));
    EXPECT_FALSE(k.collect_q.has_value());
    EXPECT_FALSE(k.les_scale_dump.has_value());
    EXPECT_EQ(k.save.label(), "amr_save");
    EXPECT_EQ(k.restrict.label(), "amr_restrict");
    ASSERT_TRUE(set.transfer_module.has_value());
    EXPECT_EQ(set.model_module.label(), "AMR STL model");

    const Built b = build_pair(k, 0);
    expect_plain_fine_level(b.fine, false);
    expect_unused_mid_base_buffers(b.fine);
    EXPECT_NE(b.fine.fields[0], b.fine.fields[1]);
    EXPECT_EQ(b.fine.kept_buffers[KeptBuffer::boundary_list].label(), "AMR boundary list");
    EXPECT_EQ(b.fine.kept_buffers[KeptBuffer::boundary_list].size(), 16u);
    EXPECT_EQ(b.fine.kept_buffers[KeptBuffer::lean_boundary_posts].size(), 16u);
    EXPECT_EQ(b.fine.kept_buffers[KeptBuffer::lean_rest_list].size(), 16u);
    EXPECT_EQ(b.fine.kept_buffers[KeptBuffer::lean_bulk_bits].size(), 16u);
    for (const auto& passes : b.fine.passes) {
        EXPECT_THAT(pipelines_of(passes), ElementsAre(AmrPass::collide, AmrPass::boundary, AmrPass::scatter));
        EXPECT_THAT(invocations_of(passes), ElementsAre(216u, 1u, 1u)) << "no boundary cell: one idle invocation";
    }
    // The parent lists its face cells and the cells around its walls.
    EXPECT_GT(b.parent.boundary_cells, 0u);
    EXPECT_EQ(b.parent.kept_buffers[KeptBuffer::collided].size(), 80u * b.parent.boundary_cells);
    EXPECT_EQ(b.parent.normals.size(), 16u);
    // Cells 73 and 137 are the parent's two wall cells; their normals sit in record order, and
    // zeros fill the rest of the 16 bytes.
    EXPECT_THAT(read_words(device(), b.parent.normals), ElementsAre(0x01000000u + 73u, 0x01000000u + 137u, 0u, 0u));
    EXPECT_FALSE(b.parent.ghost_init.has_value());
    expect_pair(b.pair, false, false);
}

TEST_P(AmrLevelsGpu, FastLeanWithMovingParts) {
    // Unset, so the default applies: one field buffer for both parities. A value left in the
    // caller's environment would change what is checked.
    ScopedEnv two_fields("KESTRUM_AMR2F", std::nullopt);
    const AmrKernelSet set = build(false, false, true);
    const AmrTransferPipelines& k = set.kernels;
    EXPECT_THAT(labels(k), ElementsAre("model_fast_collide", "model_fast_scatter", "model_fast_boundary", "lean_rest",
                                       "lean_bulk", "lean_snap"));
    ASSERT_TRUE(k.collect_q.has_value());
    EXPECT_EQ(k.collect_q->label(), "amr_collect_q");
    EXPECT_FALSE(k.les_scale_dump.has_value());

    const Built b = build_pair(k, ModelMode::compact_impulse);
    expect_plain_fine_level(b.fine, true);
    expect_unused_mid_base_buffers(b.fine);
    EXPECT_EQ(b.fine.fields[0], b.fine.fields[1]) << "one field buffer serves both parities";
    EXPECT_EQ(b.fine.kept_buffers[KeptBuffer::boundary_list].label(), "AMR boundary list (unused)");
    EXPECT_EQ(b.fine.kept_buffers[KeptBuffer::cell_classes].label(), "AMR cell classes (unused)");
    for (const auto& passes : b.fine.passes)
        EXPECT_THAT(pipelines_of(passes), ElementsAre(AmrPass::lean_snap, AmrPass::lean_rest, AmrPass::lean_bulk));
    // Level 0 splits off its border rest cells into a pass of their own.
    for (const auto& passes : b.parent.passes)
        EXPECT_THAT(pipelines_of(passes),
                    ElementsAre(AmrPass::lean_snap, AmrPass::lean_rest, AmrPass::lean_rest, AmrPass::lean_bulk));
    // 76 bytes for each of the parent's two boundary records.
    EXPECT_EQ(b.parent.kept_buffers[KeptBuffer::lean_boundary_posts].size(), 2u * 76u);
    expect_pair(b.pair, true, false);

    // Setting the variable, even to an empty string, splits the fields into two buffers.
    // Destructors run in reverse order, so this scope ends before the first one.
    ScopedEnv two("KESTRUM_AMR2F", "");
    device().push_error_scope(gpu::ErrorFilter::Validation);
    const auto apart = level(k, fine_level(ModelMode::compact_impulse), 1);
    const auto error = device().pop_error_scope();
    EXPECT_FALSE(error.has_value()) << error->message;
    ASSERT_TRUE(apart.has_value()) << apart.error();
    EXPECT_NE(apart->fields[0], apart->fields[1]);
    const auto first = read_words(device(), apart->fields[0]);
    EXPECT_EQ(first, read_words(device(), apart->fields[1]));
    ASSERT_EQ(first.size(), 2u * 216u);
    // Two words to a cell: cell 5 starts at word 10 with the values level_data gave it, 5 + 1 = 6
    // and 3 · 5 + 7 = 22.
    EXPECT_EQ(first[2 * 5], 6u);
    EXPECT_EQ(first[2 * 5 + 1], 22u);
}

TEST_P(AmrLevelsGpu, MidWithReferenceCheck) {
    const AmrKernelSet set = build(true, true, false);
    const AmrTransferPipelines& k = set.kernels;
    EXPECT_THAT(labels(k), ElementsAre("model_mid_collide", "model_fast_scatter", "model_mid_boundary"));
    EXPECT_FALSE(k.collect_q.has_value());
    // Both Mid sets carry this dump kernel, while the Fast sets above are expected to have none.
    ASSERT_TRUE(k.les_scale_dump.has_value());
    EXPECT_EQ(k.les_scale_dump->label(), "model_les_scale_dump");

    const Built b = build_pair(k, 0);
    expect_plain_fine_level(b.fine, false);
    expect_unused_mid_base_buffers(b.fine);
    EXPECT_NE(b.fine.fields[0], b.fine.fields[1]);
    EXPECT_FALSE(b.fine.ghost_init.has_value());
    expect_pair(b.pair, false, false);
}

TEST_P(AmrLevelsGpu, MidBaseWithMovingParts) {
    // Both variables are cleared so that settings of the surrounding environment cannot change the
    // results under test.
    ScopedEnv slot_lists("KESTRUM_SLOT_LISTS", std::nullopt);
    ScopedEnv nosort("KESTRUM_GV_NOSORT", std::nullopt);
    const AmrKernelSet set = build(true, false, true);
    const AmrTransferPipelines& k = set.kernels;
    EXPECT_THAT(labels(k), ElementsAre("model_mid_collide", "model_fast_scatter", "model_mid_boundary", "mid_base_snap",
                                       "mid_base_bulk", "mid_base_wall", "mid_base_border", "ghost_init",
                                       "mid_base_rest"));
    EXPECT_TRUE(k.collect_q.has_value());
    EXPECT_TRUE(k.les_scale_dump.has_value());

    const Built b = build_pair(k, ModelMode::compact_impulse);
    expect_plain_fine_level(b.fine, true);
    EXPECT_NE(b.fine.fields[0], b.fine.fields[1]);
    EXPECT_EQ(b.fine.kept_buffers[KeptBuffer::mid_base_wall_list].label(), "Mid base wall list");
    EXPECT_EQ(b.fine.kept_buffers[KeptBuffer::mid_base_boundary_posts].size(), 108u * 2 * 36);
    ASSERT_TRUE(b.fine.mid_base_bulk_rest.has_value());
    // The optional is a second handle to the kept buffer, not a copy of its contents.
    EXPECT_EQ(*b.fine.mid_base_bulk_rest, b.fine.kept_buffers[KeptBuffer::mid_base_bulk_rest]);
    for (const auto& passes : b.fine.passes) {
        EXPECT_THAT(pipelines_of(passes), ElementsAre(AmrPass::mid_base_snap, AmrPass::mid_base_rest,
                                                      AmrPass::mid_base_bulk, AmrPass::mid_base_wall));
        // Snap over nx·nz and no wall, the face cells that are not covered: none on this level.
        EXPECT_THAT(invocations_of(passes), ElementsAre(36u, 1u, 216u, 1u));
    }
    EXPECT_TRUE(b.fine.ghost_init.has_value());
    EXPECT_EQ(b.fine.ghost_cells, 8u * 8u * 8u - 216u);
    EXPECT_FALSE(b.fine.slot_wall_list.has_value());
    EXPECT_FALSE(b.fine.window_wall_list.has_value());
    // The parent's two walls; its open faces hold the rest of the list's room.
    EXPECT_EQ(b.parent.wall_slots, 2u);
    // Snap runs over 8 · 8 = 64 columns plus the two walls, and the wall pass over those two.
    EXPECT_EQ(b.parent.passes[0][0].invocations, 64u + 2u);
    EXPECT_EQ(b.parent.passes[0][3].invocations, 2u);
    expect_pair(b.pair, true, true);

    // Who writes a buffer decides its usage: the queue (COPY_DST), a kernel (STORAGE), read-back
    // and hand-over (COPY_SRC).
    using namespace gpu::BufferUsage;
    const auto& kept = b.parent.kept_buffers;
    struct Row {
        gpu::Buffer buffer;
        const char* label;
        std::uint32_t usage;
    };
    const Row rows[] = {
        {b.parent.populations.buffers[0], "AMR populations", STORAGE | COPY_DST | COPY_SRC},
        {b.parent.fields[1], "AMR fields", STORAGE | COPY_DST | COPY_SRC},
        {b.parent.configs[1], "AMR model config", UNIFORM | COPY_DST},
        {b.parent.mask, "AMR mask", STORAGE | COPY_DST | COPY_SRC},
        {b.parent.links, "AMR links", STORAGE | COPY_DST | COPY_SRC},
        {b.parent.normals, "AMR normals", STORAGE | COPY_DST | COPY_SRC},
        {b.parent.moving_parts, "AMR moving parts", UNIFORM | COPY_DST},
        {b.parent.wheels, "AMR wheels", STORAGE | COPY_DST},
        {b.parent.mid_base_wheels, "AMR Mid base wheels", UNIFORM | COPY_DST},
        {b.parent.impulse, "AMR impulse", STORAGE | COPY_DST | COPY_SRC},
        {kept[KeptBuffer::skip], "AMR skip", STORAGE | COPY_DST},
        {kept[KeptBuffer::cell_classes], "AMR cell classes (unused)", STORAGE | COPY_DST},
        {kept[KeptBuffer::collided], "AMR collided", STORAGE},
        {kept[KeptBuffer::incoming_moments], "AMR incoming moments", STORAGE},
        {kept[KeptBuffer::lean_rest_list], "AMR lean rest list", STORAGE | COPY_DST},
        {kept[KeptBuffer::lean_border_rest_list], "AMR lean border rest list", STORAGE | COPY_DST},
        {kept[KeptBuffer::lean_boundary_posts], "AMR lean boundary posts", STORAGE},
        {kept[KeptBuffer::lean_bulk_bits], "AMR lean bulk bits", STORAGE | COPY_DST | COPY_SRC},
        {kept[KeptBuffer::mid_base_wall_list], "Mid base wall list", STORAGE | COPY_DST | COPY_SRC},
        {kept[KeptBuffer::mid_base_border_list], "Mid base border list", STORAGE | COPY_DST},
        {kept[KeptBuffer::mid_base_boundary_posts], "Mid base boundary posts", STORAGE},
        {kept[KeptBuffer::mid_base_bulk_rest], "Mid base bulk bits + rest list", STORAGE | COPY_DST},
        {b.parent.ghost_populations, "AMR ghost populations", STORAGE | COPY_DST | COPY_SRC},
        {b.pair.coupling, "Fast AMR coupling", STORAGE | COPY_DST | COPY_SRC},
        {b.pair.uniforms.gather, "AMR transfer config", UNIFORM | COPY_DST},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.buffer.label(), row.label);
        // Compared as a whole, so a flag too many fails just like a missing one. Buffers with
        // STORAGE alone, such as the posts, cannot be written by the queue or copied out.
        EXPECT_EQ(row.buffer.usage(), row.usage) << row.label;
    }

    // A window stored for the fine grid orders its wall list; a slot layout reserves room.
    set_model_voxel_windows({{{1, 1, 1}, model_voxel_window_key_xy(6, 6), 6, {3, 3, 2}}});
    SlotLayout slots;
    slots.dims = {6, 6, 6};
    // Half-open again: 1 to 5 along each axis gives 4³ = 64 slots.
    slots.box_lo = {1, 1, 1};
    slots.box_end = {5, 5, 5};
    device().push_error_scope(gpu::ErrorFilter::Validation);
    const auto windowed = level(k, fine_level(ModelMode::compact_impulse), 1, &slots);
    const auto error = device().pop_error_scope();
    // The windows are shared state outside the fixture, so they are cleared before the first
    // ASSERT that could leave the test early.
    set_model_voxel_windows({});
    EXPECT_FALSE(error.has_value()) << error->message;
    ASSERT_TRUE(windowed.has_value()) << windowed.error();
    ASSERT_TRUE(windowed->window_wall_list.has_value());
    EXPECT_EQ(windowed->window_split, 1u) << "no wall outside the window";
    ASSERT_TRUE(windowed->slot_wall_list.has_value());
    EXPECT_EQ(*windowed->slot_wall_list, *windowed->window_wall_list);
    EXPECT_EQ(windowed->wall_slots, 64u) << "the box's 4³ cells, none covered, and no wall";
    // One 4-byte word more than the 64 slots.
    EXPECT_EQ(windowed->kept_buffers[KeptBuffer::mid_base_wall_list].size(), 4u * 65u);
    EXPECT_EQ(windowed->passes[1][0].invocations, 36u + 4u) << "the window's four cells are in the list";
}

// gtest instantiates a parameterized suite for tests defined before and after this point, so the
// reuse test below runs in the same precisions.
KESTRUM_INSTANTIATE_PRECISIONS(AmrLevelsGpu);

// ---- reuse of a running model's kernels ---------------------------------------------------------

TEST_P(AmrLevelsGpu, ReuseOfferWithTheSameKeyCompilesNothing) {
    const AmrKernelSet first = build(false, true, false);
    // The key is made from the same three flags as the build, so it tells which kind of kernel set
    // the offer can serve.
    const ReusableKernels offer{first.kernels, first.model_module, amr_kernel_key(false, true, false)};

    ::testing::internal::CaptureStdout();
    // build takes the offer by value, so the same offer can be made again below.
    const AmrKernelSet reused = build(false, true, false, offer);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Model update: pipelines of the running session reused\n");
    EXPECT_TRUE(reused.model_module == first.model_module);
    // Nothing was compiled, so there is no transfer module to hand out. The kernels are compared
    // by handle, not by label.
    EXPECT_FALSE(reused.transfer_module.has_value());
    ASSERT_EQ(reused.kernels.passes.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(reused.kernels.passes[i] == first.kernels.passes[i]);
    EXPECT_TRUE(reused.kernels.gather == first.kernels.gather);

    ::testing::internal::CaptureStdout();
    // A changed `moving` flag gives another key: the offer is declined and new kernels are
    // compiled, which shows in the different handles.
    const AmrKernelSet declined = build(false, true, true, offer);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), Not(HasSubstr("pipelines of the running session reused")));
    EXPECT_FALSE(declined.model_module == first.model_module);
    EXPECT_TRUE(declined.transfer_module.has_value());
    EXPECT_FALSE(declined.kernels.passes[0] == first.kernels.passes[0]);
}

// ---- errors before anything is built ----------------------------------------------------------------

TEST(AmrLevelErrorsGpu, GridAndBufferLimits) {
    TestDeviceOptions options;
    options.shader_f16 = false;  // 4-byte populations
    gpu::Limits limits;
    // Low enough for the tiny grids below to reach it, so the size checks run without large
    // allocations.
    limits.max_storage_buffer_binding_size = 4000;
    options.limits = limits;
    auto opened = open_test_device(options);
    // A machine without a Vulkan device is told apart from a device that failed to open, which is
    // a test failure.
    if (!opened && opened.error().no_vulkan_device) KESTRUM_MISSING_GPU(opened.error().message);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    const gpu::Buffer eddy = create_no_eddy_buffer(opened->device, opened->queue);
    const AmrTransferPipelines kernels;  // never reached: every case fails before the pass lists

    // No wall and nothing covered. A zero dimension gives empty arrays, so that case has to be
    // refused by its dimensions.
    const auto all_fluid = [](std::array<std::uint32_t, 3> d) {
        const std::uint64_t n = std::uint64_t{d[0]} * d[1] * d[2];
        return level_data(d, std::vector<std::uint32_t>(n, 0u), std::vector<std::uint32_t>(n, 0u), 0, 0);
    };
    // Sizes are printed in GB with two decimals, so these few kilobytes and the 4000-byte limit
    // both read 0.00.
    const std::string remedy = " per buffer; use a larger cell size or more refinement levels";
    struct Case {
        const char* what;
        LevelData data;
        std::string error;
    };
    // The 56 face cells of the 4³ grid are 4³ - 2³; at 80 bytes each they need 4480 bytes against
    // the limit of 4000.
    const Case cases[] = {
        {"nx = 0", all_fluid({0, 4, 4}), "grid dimensions must be nonzero"},
        {"nz = 0", all_fluid({4, 4, 0}), "grid dimensions must be nonzero"},
        // 7 · 4 · 216 = 6048 bytes.
        {"population block", all_fluid({6, 6, 6}),
         "Mid AMR: the population buffer would need 0.00 GB, more than the GPU limit of 0.00 GB" + remedy},
        // Populations 1792 and impulse 1024 bytes fit; 56 face cells need 4480 bytes of posts.
        {"boundary cells", all_fluid({4, 4, 4}),
         "Mid AMR: the boundary-cell buffer would need 0.00 GB, more than the GPU limit of 0.00 GB" + remedy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AmrLevelInputs in{c.data.flow, c.data.record};
        in.model_name = "Mid AMR";
        in.eddy = eddy;
        opened->device.push_error_scope(gpu::ErrorFilter::Validation);
        const auto made = create_amr_level_buffers(opened->device, opened->queue, kernels, in);
        const auto error = opened->device.pop_error_scope();
        // The refusal must come from the level's own checks; an oversized buffer or binding handed
        // to the device would show up here.
        EXPECT_FALSE(error.has_value()) << error->message;
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error(), c.error);
    }
}

// ---- pass plans ---------------------------------------------------------------------------------------

// Every binding of the level a buffer of its own, so a plan shows what it binds where.
class AmrPassPlans : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        // Sixteen bytes are enough, as no pass runs here; the plans are compared by buffer handle.
        const auto make = [&](const char* label) { return make_buffer(gpu.device, 16, gpu::BufferUsage::STORAGE, label); };
        for (auto& b : buffers.set.by_binding) b = make("binding");
        // Kept apart from by_binding because the plans choose between the two by parity.
        buffers.set.field_buffers = {make("fields 0"), make("fields 1")};
        buffers.configs = {make("config 0"), make("config 1")};
        buffers.border_rest_list = make("border rest list");
    }

    static std::set<std::uint32_t> bindings(const PassPlan& plan) {
        std::set<std::uint32_t> numbers;
        for (const auto& e : plan.entries) numbers.insert(e.binding);
        return numbers;
    }
    // Returns a reference into the plan, so the plan has to outlive it. A missing binding throws,
    // so a check cannot go on with a made-up buffer.
    static const gpu::Buffer& at(const PassPlan& plan, std::uint32_t binding) {
        for (const auto& e : plan.entries)
            if (e.binding == binding) return e.buffer;
        throw std::runtime_error("binding not in the plan");
    }

    LevelPassBuffers buffers;
};

TEST_F(AmrPassPlans, ThreeKernelFamiliesBindSkipOrEddyAndSwapFieldsByParity) {
    LevelPassCounts counts;
    counts.cells = 100;
    // An empty list still costs one invocation, which the two checks for 1 below expect.
    counts.boundary = 0;
    const auto& fields = buffers.set.field_buffers;
    for (const AmrKernelFamily family : {AmrKernelFamily::Fast, AmrKernelFamily::Mid}) {
        const bool mid = family == AmrKernelFamily::Mid;
        SCOPED_TRACE(mid ? "Mid" : "Fast");
        const LevelPassPlans plans = plan_level_passes(family, buffers, counts);
        EXPECT_FALSE(plans.ghost_init.has_value());
        // p is the parity: for p = 0 collide reads fields 0 and writes fields 1, for p = 1 the
        // other way round.
        for (std::uint32_t p = 0; p < 2; ++p) {
            const auto& passes = plans.passes[p];
            ASSERT_EQ(passes.size(), 3u);
            // Collide (0) and boundary (1): the eddy input for Mid; the skip marks only in the
            // Fast boundary pass.
            for (const PassPlan* plan : {&passes[0], &passes[1]})
                EXPECT_EQ(bindings(*plan).contains(ModelBinding::model_eddy), mid);
            EXPECT_FALSE(bindings(passes[0]).contains(ModelBinding::amr_skip));
            EXPECT_EQ(bindings(passes[1]).contains(ModelBinding::amr_skip), !mid);
            EXPECT_EQ(passes[1].invocations, 1u);
            EXPECT_EQ(passes[2].invocations, 1u);
            EXPECT_EQ(at(passes[0], ModelBinding::fields), fields[p]);
            EXPECT_EQ(at(passes[0], ModelBinding::fields_out), fields[1 - p]);
            EXPECT_EQ(at(passes[1], ModelBinding::fields), fields[p]);
            // Scatter comes after collide in the list and works on the fields that collide wrote,
            // so it gets the other buffer under the same binding.
            EXPECT_EQ(at(passes[2], ModelBinding::fields), fields[1 - p]) << "the scatter writes through 3";
            for (const auto& plan : passes) EXPECT_EQ(at(plan, ModelBinding::flow), buffers.configs[p]);
        }
    }
    // With 7 boundary cells collide still covers all 100 cells, while boundary and scatter follow
    // the list.
    counts.boundary = 7;
    const LevelPassPlans listed = plan_level_passes(AmrKernelFamily::Fast, buffers, counts);
    EXPECT_EQ(listed.passes[1][0].invocations, 100u);
    EXPECT_EQ(listed.passes[1][1].invocations, 7u);
    EXPECT_EQ(listed.passes[1][2].invocations, 7u);
}

TEST_F(AmrPassPlans, FastLeanRunsItsBorderRestListInAPassOfItsOwn) {
    LevelPassCounts counts;
    counts.cells = 100;
    // An empty rest list next to a filled border list: the first two passes fall back to one idle
    // invocation, the third runs 9.
    counts.rest = 0;
    counts.border_rest = 9;
    const LevelPassPlans plans = plan_level_passes(AmrKernelFamily::FastLean, buffers, counts);
    const auto& rest_list = buffers.set.by_binding[ModelBinding::lean_rest_list];
    for (std::uint32_t p = 0; p < 2; ++p) {
        const auto& passes = plans.passes[p];
        ASSERT_EQ(passes.size(), 4u);
        EXPECT_EQ(passes[0].invocations, 1u);
        EXPECT_EQ(passes[1].invocations, 1u);
        EXPECT_EQ(passes[2].invocations, 9u);
        EXPECT_EQ(passes[3].invocations, 100u);
        EXPECT_EQ(at(passes[0], ModelBinding::lean_rest_list), rest_list);
        EXPECT_EQ(at(passes[1], ModelBinding::lean_rest_list), rest_list);
        // The same binding number as in the rest pass, with another list behind it.
        EXPECT_EQ(at(passes[2], ModelBinding::lean_rest_list), buffers.border_rest_list);
        EXPECT_EQ(at(passes[3], ModelBinding::fields), buffers.set.field_buffers[p]);
        EXPECT_EQ(at(passes[1], ModelBinding::fields_out), buffers.set.field_buffers[1 - p]);
        EXPECT_TRUE(bindings(passes[1]).contains(ModelBinding::lean_moving));
        EXPECT_FALSE(bindings(passes[0]).contains(ModelBinding::lean_moving));
    }
    // Without border rest cells the extra pass is dropped, not run idle. The snap pass follows the
    // rest count, here 5.
    counts.border_rest = 0;
    counts.rest = 5;
    const LevelPassPlans finer = plan_level_passes(AmrKernelFamily::FastLean, buffers, counts);
    EXPECT_EQ(finer.passes[0].size(), 3u);
    EXPECT_EQ(finer.passes[0][0].invocations, 5u);
}

TEST_F(AmrPassPlans, MidBaseWallPassAloneReadsWheelsAndMovingParts) {
    LevelPassCounts counts;
    counts.cells = 100;
    // Without walls, snap keeps the 20 columns and the wall pass one idle invocation; the rest
    // pass takes the 12 faces and bulk the 100 cells.
    counts.walls = 0;
    counts.faces = 12;
    counts.nx_nz = 20;
    counts.ghost_cells = 134;
    const LevelPassPlans plans = plan_level_passes(AmrKernelFamily::MidBase, buffers, counts);
    for (const auto& passes : plans.passes) {
        ASSERT_EQ(passes.size(), 4u);
        EXPECT_EQ(passes[0].invocations, 20u);
        EXPECT_EQ(passes[1].invocations, 12u);
        EXPECT_EQ(passes[2].invocations, 100u);
        EXPECT_EQ(passes[3].invocations, 1u);
        for (std::size_t i = 0; i < 4; ++i) {
            const bool wall = i == 3;
            EXPECT_EQ(bindings(passes[i]).contains(ModelBinding::mb_wheels), wall) << i;
            EXPECT_EQ(bindings(passes[i]).contains(ModelBinding::lean_moving), wall) << i;
            EXPECT_TRUE(bindings(passes[i]).contains(ModelBinding::ghost_pops)) << i;
        }
    }
    ASSERT_TRUE(plans.ghost_init.has_value());
    EXPECT_EQ(plans.ghost_cells, 134u);
    // Wraps the ghost entries in a plan so that `bindings` and `at` can read them; the 0
    // invocations are not looked at.
    PassPlan ghost{AmrPass::ghost_init, *plans.ghost_init, 0};
    EXPECT_EQ(bindings(ghost), (std::set<std::uint32_t>{2, 4, 16, 17, 28}));
    // Ghost init is planned once, not for each parity, and uses the first configuration.
    EXPECT_EQ(at(ghost, ModelBinding::flow), buffers.configs[0]);
}

}  // namespace
}  // namespace kestrum::test
