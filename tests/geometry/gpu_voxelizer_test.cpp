#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <bit>
#include <cstring>
#include <string_view>
#include <vector>

#include "geometry/voxel/gpu_voxelizer.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum {
namespace {

std::uint32_t word_of(float v) { return std::bit_cast<std::uint32_t>(v); }

// A box of 12 x 4 x 4 cells at the grid origin, the window the whole box, crossing form.
GpuVoxelWindow parity_window(std::uint32_t brick_capacity) {
    GpuVoxelWindow w;
    w.dims = {12, 4, 4};
    w.win_hi = {12, 4, 4};
    w.grid = {12, 4, 4};
    w.state.assign(2 * 12 * 4 * 4, 0u);
    w.column_info.assign(16, {0, 0, 0, 0});
    w.static_links.assign(14 * 192, 0xFFFFFFFFu);
    w.normal_offsets.assign(193, 0u);
    w.brick_item_capacity = brick_capacity;
    w.output_record_count = 192;
    return w;
}

void add_static_column(GpuVoxelWindow& w, std::uint32_t column, const std::vector<float>& xs) {
    w.column_info[column] = {static_cast<std::uint32_t>(w.column_values.size()), static_cast<std::uint32_t>(xs.size()),
                             0, 0};
    for (const float x : xs) w.column_values.push_back(word_of(x));
}

// A moving triangle of part 0 in the plane x = const, covering the columns with y >= 2.
void add_moving_plane(GpuVoxelWindow& w, float x) {
    w.base_triangles.push_back({x, 1.9f, -10.0f, 0.0f});
    w.base_triangles.push_back({x, 1.9f, 30.0f, 0.0f});
    w.base_triangles.push_back({x, 30.0f, -10.0f, 0.0f});
}

const std::vector<std::string_view> kParityPasses{"xform", "brick_clear", "brick_count", "brick_scan", "brick_fill", "parity"};

GpuVoxelTarget model_target(const gpu::Buffer& impulse) {
    return GpuVoxelTargetModel{impulse, std::nullopt, std::nullopt, 0};
}

class GpuVoxelizerTest : public test::GpuTest {
protected:
    struct Built {
        GpuVoxelizer voxelizer;
        gpu::Buffer mask, links, normals, impulse, wall_velocity;
    };

    Built build(const GpuVoxelWindow& w, std::optional<GpuVoxelTarget> target = std::nullopt) {
        Built b;
        const auto storage = gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_DST | gpu::BufferUsage::COPY_SRC;
        b.mask = gpu.device.create_buffer({"mask", 4 * 200, storage});
        b.links = gpu.device.create_buffer({"links", 28 * 192, storage});
        b.normals = gpu.device.create_buffer({"normals", 4 * 192, storage});
        b.impulse = gpu.device.create_buffer({"impulse", 16 * 192, storage});
        b.wall_velocity = gpu.device.create_buffer({"wall velocity", 528, gpu::BufferUsage::UNIFORM | gpu::BufferUsage::COPY_DST});
        gpu.device.push_error_scope(gpu::ErrorFilter::Validation);
        b.voxelizer = build_gpu_voxelizer(gpu.device, w, b.mask, b.links, b.normals,
                                          target ? *target : model_target(b.impulse),
                                          b.wall_velocity, WallVelocityInputs{});
        const auto error = gpu.device.pop_error_scope();
        EXPECT_FALSE(error.has_value()) << error->message;
        return b;
    }

    void run_apply(const GpuVoxelizer& v) {
        gpu::CommandEncoder encoder = gpu.device.create_command_encoder();
        gpu::ComputePassEncoder pass = encoder.begin_compute_pass({"gpu voxel apply"});
        pass.set_pipeline(v.apply_pipeline);
        pass.set_bind_group(0, v.apply_bind_group);
        pass.dispatch_workgroups((v.window_cells + 63) / 64, 1);
        pass.end();
        gpu.queue.submit(encoder.finish());
    }

    // Uploads the uniform block with part 0 moved by `shift` along x and runs the passes.
    void run(const GpuVoxelizer& v, float shift, std::span<const std::string_view> passes) {
        GpuVoxelParams params{};
        std::memcpy(static_cast<void*>(&params), v.params_head.data(), sizeof(v.params_head));
        params.mats[0] = {1, 0, 0, shift};
        params.mats[1] = {0, 1, 0, 0};
        params.mats[2] = {0, 0, 1, 0};
        gpu.queue.write_buffer(v.params, 0, std::span<const GpuVoxelParams>(&params, 1));
        gpu::CommandEncoder encoder = gpu.device.create_command_encoder();
        gpu::ComputePassEncoder pass = encoder.begin_compute_pass({"gpu voxel"});
        pass.set_bind_group(0, v.bind_group);
        const std::uint32_t box_cells = v.dims[0] * v.dims[1] * v.dims[2];
        for (const std::string_view name : passes) {
            const auto it = std::find_if(v.pipelines.begin(), v.pipelines.end(), [&](const auto& p) { return p.first == name; });
            ASSERT_NE(it, v.pipelines.end()) << name;
            std::uint32_t n = v.window_cells;
            if (name == "xform" || name == "brick_count" || name == "brick_fill") n = v.triangle_count;
            if (name == "brick_clear") n = v.brick_count + 1;
            if (name == "parity") n = v.window_columns;
            if (name == "pocket_init" || name == "out6_init" || name == "pocket_diag") n = box_cells;
            if (name.starts_with("contact_") || name == "plinths_fill")
                n = (v.win_hi[0] - v.win_lo[0]) * (v.win_hi[2] - v.win_lo[2]);
            pass.set_pipeline(it->second);
            pass.dispatch_workgroups(name == "brick_scan" ? 1 : std::max<std::uint32_t>(1, (n + 63) / 64), 1);
        }
        pass.end();
        gpu.queue.submit(encoder.finish());
    }

};

std::vector<std::uint32_t> solid_xs(const std::vector<std::uint32_t>& state, std::uint32_t y, std::uint32_t z) {
    std::vector<std::uint32_t> xs;
    for (std::uint32_t x = 0; x < 12; ++x)
        if (state[x + 12 * (y + 4 * z)] == 1u) xs.push_back(x);
    return xs;
}

TEST(GpuVoxelLayout, RoundsFromTheEnvironment) {
    struct Case {
        const char* value;
        std::uint32_t rounds;
    };
    const Case cases[] = {{nullptr, 12}, {"", 12},  {"-3", 12}, {"abc", 12}, {"4294967296", 12},
                          {"+5", 5},     {"0", 0},  {"7x", 12}, {"+", 12},   {"4294967295", 4294967295u}};
    for (const Case& c : cases) {
        if (c.value) ::setenv("KESTRUM_GV_ROUNDS", c.value, 1);
        else ::unsetenv("KESTRUM_GV_ROUNDS");
        EXPECT_EQ(gpu_voxel_rounds(), c.rounds) << (c.value ? c.value : "unset");
    }
    ::unsetenv("KESTRUM_GV_ROUNDS");
}

TEST(GpuVoxelLayout, UniformHeadPlinthsAndBufferSizes) {
    GpuVoxelWindow w = parity_window(100);
    w.lo = {-3, 0, 5};
    w.mirror = 1;
    w.contact = 1;
    w.upstream_rule = 2;
    w.sharp_threshold = 0.766f;
    for (int k = 0; k < 9; ++k) w.plinths.push_back({float(k), 1.0f, 2.0f, 3.0f});
    add_moving_plane(w, 4.0f);
    const auto head = gpu_voxel_params_head(w);
    const std::vector<std::uint32_t> expected_head{
        std::bit_cast<std::uint32_t>(-3), 0, 5, 1,  // lo, mirrored
        12, 4, 4, 1,                                // dims, one triangle
        0, 0, 0, 192,                               // win_lo, output records
        12, 4, 4, 100,                              // win_hi, brick item capacity
        3, 1, 1, 4,                                 // brick grid
        12, 4, 4, 2,                                // grid, upstream rule
        word_of(0.766f), word_of(1.0f), word_of(8.0f), word_of(0.0f)};
    EXPECT_EQ(std::vector<std::uint32_t>(head.begin(), head.end()), expected_head);
    const auto plinths = gpu_voxel_params_plinths(w);
    EXPECT_EQ(plinths[28], word_of(7.0f));  // the eighth kept, the ninth dropped
    EXPECT_EQ(plinths[31], word_of(3.0f));

    struct Mode {
        std::uint8_t bits, fill, tri;
        float value;
    };
    for (const Mode m : {Mode{1, 0, 0, 1.0f}, Mode{1, 1, 0, 2.0f}, Mode{1, 1, 1, 3.0f}}) {
        w.static_bits = m.bits;
        w.fill = m.fill;
        w.tri = m.tri;
        EXPECT_EQ(gpu_voxel_params_head(w)[27], word_of(m.value));
    }

    // Tri mode on 10 x 10 x 10 cells: 1000 normal slots, so 20000 words of scratch.
    GpuVoxelWindow t;
    t.dims = {10, 10, 10};
    t.win_hi = {10, 10, 10};
    t.tri = 1;
    t.fill = 1;
    EXPECT_EQ(gpu_voxel_normal_slots(1000), 1000u);
    EXPECT_EQ(gpu_voxel_normal_slots(300000), 100000u);
    EXPECT_EQ(gpu_voxel_normal_slots(100000), 65536u);
    EXPECT_EQ(gpu_voxel_params_head(t)[15], 1000u);
    EXPECT_EQ(gpu_voxel_brick_buffer_sizes(t), (std::array<std::uint64_t, 3>{80000, 16, 16}));
    t.tri = 0;
    t.brick_item_capacity = 7;
    EXPECT_EQ(gpu_voxel_brick_buffer_sizes(t), (std::array<std::uint64_t, 3>{112, 112, 28}));
}

TEST_F(GpuVoxelizerTest, BuildsWithoutMovingTrianglesAndFormATargetWithoutBits) {
    const GpuVoxelWindow w = parity_window(16);
    const Built b = build(w);
    const GpuVoxelizer& v = b.voxelizer;
    EXPECT_EQ(v.triangle_count, 0u);
    EXPECT_EQ(v.window_cells, 192u);
    EXPECT_EQ(v.window_columns, 16u);
    EXPECT_EQ(v.brick_count, 3u);
    EXPECT_EQ(v.pose_count, 0u);
    ASSERT_EQ(v.pipelines.size(), 42u);  // every entry of both modes
    EXPECT_EQ(v.pipelines.front().first, "xform");
    const gpu::Buffer& base = v.other_buffers.front();
    EXPECT_EQ(base.label(), "gv base");
    EXPECT_EQ(test::read_words(gpu.device, base), std::vector<std::uint32_t>(4, 0u));
    EXPECT_EQ(v.counters.size(), 32u);
    EXPECT_EQ(v.reach.size(), 8u * 192);
    EXPECT_FALSE(v.fills_cell_list);
    EXPECT_EQ(v.fluid_bits_offset, 0u);
    const GpuVoxelApplyParams apply = gpu_voxel_apply_params(w, model_target(b.impulse));
    EXPECT_EQ(apply.win_lo[3], 0u);
    EXPECT_EQ(apply.win_hi[3], 0u);
    EXPECT_EQ(apply.dims[3], 192u);
}

TEST_F(GpuVoxelizerTest, ParityFillsFromStaticAndMovingCrossings) {
    GpuVoxelWindow w = parity_window(64);
    add_static_column(w, 0, {2.5f, 5.2f});                    // (y 0, z 0): a crossing at a cell centre
    add_static_column(w, 2, std::vector<float>(64, 0.1f));   // (y 2, z 0): full before the moving ones
    add_moving_plane(w, 3.0f);
    add_moving_plane(w, 5.6f);
    const Built b = build(w);
    run(b.voxelizer, 1.0f, kParityPasses);  // the planes move to x = 4 and 6.6
    const auto state = test::read_words(gpu.device, b.voxelizer.state);
    struct Case {
        std::uint32_t y, z;
        std::vector<std::uint32_t> solid;
    };
    const Case cases[] = {
        {0, 0, {2, 3, 4}},  // static only: 2.5 flips cell 2, 5.2 flips cell 5
        {1, 0, {}},         // nothing crosses
        {2, 0, {}},         // 64 static crossings held, both moving ones dropped
        {3, 0, {4, 5, 6}},  // moving only, at 4 and 6.6
        {2, 3, {4, 5, 6}},
    };
    for (const Case& c : cases) EXPECT_EQ(solid_xs(state, c.y, c.z), c.solid) << c.y << "," << c.z;
    const auto counters = test::read_words(gpu.device, b.voxelizer.counters);
    EXPECT_EQ(counters[3], 1u);
    EXPECT_EQ(counters[2], 0u);
}

TEST_F(GpuVoxelizerTest, OddCrossingsDropTheLargestAndFullBrickListsAreFlagged) {
    GpuVoxelWindow w = parity_window(3);  // each plane lists two bricks: four items, room for three
    add_static_column(w, 0, {1.2f, 3.1f, 7.7f});  // odd, none beyond: 7.7 is dropped
    add_moving_plane(w, 3.0f);
    add_moving_plane(w, 5.6f);
    const Built b = build(w);
    run(b.voxelizer, 0.0f, kParityPasses);
    const auto state = test::read_words(gpu.device, b.voxelizer.state);
    EXPECT_EQ(solid_xs(state, 0, 0), (std::vector<std::uint32_t>{1, 2}));
    const auto counters = test::read_words(gpu.device, b.voxelizer.counters);
    EXPECT_EQ(counters[2], 1u);
    EXPECT_EQ(counters[3], 0u);
}


std::uint32_t cell_of(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x + 12 * (y + 4 * z); }

// Two closed shells that cut into each other (w = part + 4 x shell): the cells inside
// either are solid, not only those inside exactly one.
TEST_F(GpuVoxelizerTest, ParityUnitesOverlappingShells) {
    GpuVoxelWindow w = parity_window(64);
    for (const auto& [x, shell] : {std::pair{2.0f, 0.0f}, {7.0f, 0.0f}, {4.0f, 1.0f}, {9.0f, 1.0f}, {10.6f, 2.0f}}) {
        add_moving_plane(w, x);
        for (std::size_t k = w.base_triangles.size() - 3; k < w.base_triangles.size(); ++k)
            w.base_triangles[k][3] = 4.0f * shell;
    }
    const Built b = build(w);
    run(b.voxelizer, 0.0f, kParityPasses);
    const auto state = test::read_words(gpu.device, b.voxelizer.state);
    // Shell 2 has one crossing only: it is dropped, as the CPU leaves it unpaired.
    EXPECT_EQ(solid_xs(state, 2, 1), (std::vector<std::uint32_t>{2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(solid_xs(state, 1, 1), (std::vector<std::uint32_t>{}));
}



TEST_F(GpuVoxelizerTest, SealingClosesOneCellGapsBetweenHalves) {
    GpuVoxelWindow w = parity_window(16);
    for (const std::uint32_t x : {3u, 5u, 9u}) w.state[cell_of(x, 1, 1)] = w.state[192 + cell_of(x, 1, 1)] = 1;
    const Built b = build(w);
    run(b.voxelizer, 0.0f, std::vector<std::string_view>{"seal_ab"});
    auto state = test::read_words(gpu.device, b.voxelizer.state);
    EXPECT_EQ(state[192 + cell_of(4, 1, 1)], 1u);  // between 3 and 5
    EXPECT_EQ(state[cell_of(4, 1, 1)], 0u);        // the source half is not written
    EXPECT_EQ(state[192 + cell_of(7, 1, 1)], 0u);  // 5 and 9 are three cells apart
    EXPECT_EQ(state[192 + cell_of(5, 1, 1)], 1u);
    run(b.voxelizer, 0.0f, std::vector<std::string_view>{"seal_ba"});
    state = test::read_words(gpu.device, b.voxelizer.state);
    EXPECT_EQ(state[cell_of(4, 1, 1)], 1u);
}

TEST_F(GpuVoxelizerTest, MirroredLowFaceSeedsOnlyThePocketReach) {
    GpuVoxelWindow w = parity_window(16);
    w.mirror = 1;
    const Built b = build(w);
    run(b.voxelizer, 0.0f, std::vector<std::string_view>{"out6_init"});
    const auto out6 = test::read_words(gpu.device, b.voxelizer.reach);
    run(b.voxelizer, 0.0f, std::vector<std::string_view>{"pocket_init"});
    const auto pocket = test::read_words(gpu.device, b.voxelizer.reach);
    struct Case {
        std::uint32_t x, y, z;
        std::uint32_t out6, pocket;
    };
    const Case cases[] = {
        {5, 1, 0, 0, 1},  // on z = 0 only
        {5, 2, 3, 1, 1},  // high z face
        {0, 1, 1, 1, 1},  // x face
        {5, 1, 1, 0, 0},  // inside
    };
    for (const Case& c : cases) {
        EXPECT_EQ(out6[cell_of(c.x, c.y, c.z)], c.out6) << c.x << "," << c.y << "," << c.z;
        EXPECT_EQ(pocket[cell_of(c.x, c.y, c.z)], c.pocket) << c.x << "," << c.y << "," << c.z;
    }
}

// Row z = 0 of floor columns: the part touches the floor at x = 0 and hangs one cell above
// it elsewhere; the other rows hold nothing.
TEST_F(GpuVoxelizerTest, FloorContactFillsGapsUpToEightColumnsAway) {
    struct Case {
        std::int32_t lo_y;
        std::uint8_t contact;
        std::uint32_t last_filled;  // columns 1 .. last_filled get row 0 solid
    };
    for (const Case c : {Case{0, 1, 8}, Case{1, 1, 0}, Case{0, 0, 0}}) {
        GpuVoxelWindow w = parity_window(16);
        w.lo = {0, c.lo_y, 0};
        w.grid = {12, 4 + static_cast<std::uint32_t>(c.lo_y), 4};
        w.contact = c.contact;
        w.state[cell_of(0, 0, 0)] = 1;
        for (std::uint32_t x = 1; x < 12; ++x) w.state[cell_of(x, 1, 0)] = 1;
        const Built b = build(w);
        std::vector<std::string_view> passes{"contact_init"};
        for (int round = 0; round < 9; ++round) {
            passes.push_back("contact_ab");
            passes.push_back("contact_ba");
        }
        passes.push_back("contact_fill");
        run(b.voxelizer, 0.0f, passes);
        const auto state = test::read_words(gpu.device, b.voxelizer.state);
        for (std::uint32_t x = 1; x < 12; ++x) {
            EXPECT_EQ(state[cell_of(x, 0, 0)], x <= c.last_filled ? 1u : 0u) << "x " << x << " lo.y " << c.lo_y;
            EXPECT_EQ(state[cell_of(x, 0, 1)], 0u);
        }
    }
}

TEST_F(GpuVoxelizerTest, ApplyWritesMaskBitsListAndClearsStaleImpulses) {
    GpuVoxelWindow w = parity_window(16);
    w.slot_base = 5;
    for (std::uint32_t x = 0; x < 12; ++x) w.state[cell_of(x, 0, 0)] = 1;
    const auto storage = gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_DST | gpu::BufferUsage::COPY_SRC;
    const gpu::Buffer impulse = gpu.device.create_buffer({"impulse", 16 * 200, storage});
    const gpu::Buffer bits = gpu.device.create_buffer({"bits", 4 * 8, storage});
    const gpu::Buffer list = gpu.device.create_buffer({"list", 4 * 200, storage});
    test::write_words(gpu.queue, impulse, std::vector<std::uint32_t>(4 * 200, std::bit_cast<std::uint32_t>(1.0f)));
    test::write_words(gpu.queue, bits, std::vector<std::uint32_t>(8, 0x0F0F0F0Fu));
    const Built b = build(w, GpuVoxelTarget{GpuVoxelTargetModel{impulse, bits, list, 3}});
    EXPECT_TRUE(b.voxelizer.fills_cell_list);
    EXPECT_EQ(b.voxelizer.fluid_bits_offset, 1u);
    // Boundary cells: the row above the solid row.
    std::vector<std::uint32_t> out_index(192, 0xFFFFFFFFu);
    for (std::uint32_t x = 0; x < 12; ++x) out_index[cell_of(x, 1, 0)] = cell_of(x, 1, 0);
    test::write_words(gpu.queue, b.voxelizer.out_index, out_index);
    run_apply(b.voxelizer);

    const auto mask = test::read_words(gpu.device, b.mask);
    const auto bit_words = test::read_words(gpu.device, bits);
    const auto list_words = test::read_words(gpu.device, list);
    const auto impulses = test::read_words(gpu.device, impulse);
    for (std::uint32_t i = 0; i < 192; ++i) {
        const std::uint32_t expected = i < 12 ? 1u : (i < 24 ? 5 + i + 2 : 0u);
        ASSERT_EQ(mask[i], expected) << i;
        EXPECT_EQ((bit_words[i / 32] >> (i % 32)) & 1u, expected == 0 ? 1u : 0u) << i;
        const bool cleared = expected < 2 && 5 + i < 200;
        EXPECT_EQ(impulses[4 * (5 + i)], cleared ? 0u : std::bit_cast<std::uint32_t>(1.0f)) << i;
    }
    EXPECT_EQ(impulses[0], std::bit_cast<std::uint32_t>(1.0f));  // slots below the base untouched
    const std::set<std::uint32_t> boundary(list_words.begin() + 3, list_words.begin() + 15);
    const std::set<std::uint32_t> rest(list_words.begin() + 15, list_words.begin() + 195);
    EXPECT_EQ(boundary.size(), 12u);
    EXPECT_EQ(*boundary.begin(), 12u);
    EXPECT_EQ(*boundary.rbegin(), 23u);
    EXPECT_EQ(rest.size(), 180u);
    EXPECT_EQ(rest.count(12), 0u);
    EXPECT_EQ(list_words[2], 0u);
}

TEST_F(GpuVoxelizerTest, PreciseApplyWritesWholeWordsOrHalvesByHeader) {
    GpuVoxelWindow w = parity_window(16);
    w.state[cell_of(1, 0, 0)] = 1;
    struct Case {
        std::uint32_t header;
        bool halves;
    };
    for (const Case c : {Case{0x4D313600u, true}, Case{0x12345678u, false}}) {
        const auto storage = gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_DST | gpu::BufferUsage::COPY_SRC;
        const gpu::Buffer forces = gpu.device.create_buffer({"forces", 16 * 200, storage});
        Built b = build(w, GpuVoxelTarget{GpuVoxelTargetPrecise{forces, 0, 0}});
        std::vector<std::uint32_t> mask(200, 0xAAAAAAAAu);
        mask[0] = c.header;
        test::write_words(gpu.queue, b.mask, mask);
        test::write_words(gpu.queue, b.voxelizer.out_index, std::vector<std::uint32_t>(192, 0xFFFFFFFFu));
        run_apply(b.voxelizer);
        const auto after = test::read_words(gpu.device, b.mask);
        EXPECT_EQ(after[0], c.header);
        EXPECT_EQ(after[1], 0xAAAAAAAAu);
        if (c.halves) {
            EXPECT_EQ(after[2], 0x00010000u);  // cell 0 fluid (low half), cell 1 solid (high half)
            EXPECT_EQ(after[2 + 96], 0xAAAAAAAAu);
        } else {
            EXPECT_EQ(after[2], 0u);
            EXPECT_EQ(after[3], 1u);
            EXPECT_EQ(after[2 + 191], 0u);
            EXPECT_EQ(after[2 + 192], 0xAAAAAAAAu);
        }
    }
}

TEST_F(GpuVoxelizerTest, EnclosedPocketFillsAndSurfaceMarksTouchedCells) {
    GpuVoxelWindow w = parity_window(64);
    w.fill = 1;
    // A closed 3 x 3 x 3 shell around cell (5, 1, 1).
    for (std::uint32_t z = 0; z < 3; ++z)
        for (std::uint32_t y = 0; y < 3; ++y)
            for (std::uint32_t x = 4; x < 7; ++x)
                if (!(x == 5 && y == 1 && z == 1)) w.state[cell_of(x, y, z)] = 1;
    // A small moving triangle inside cell (9, 2, 2), away from its faces.
    w.base_triangles = {{9.4f, 2.4f, 2.5f, 0.0f}, {9.6f, 2.4f, 2.5f, 0.0f}, {9.5f, 2.6f, 2.5f, 0.0f}};
    const Built b = build(w);
    const std::vector<std::string_view> passes{"xform",     "brick_clear", "brick_count", "brick_scan",
                                               "brick_fill", "surf_mark",  "pocket_init", "sweep_x",
                                               "sweep_y",   "sweep_z",     "pocket_diag", "pocket_fill"};
    run(b.voxelizer, 0.0f, passes);
    const auto state = test::read_words(gpu.device, b.voxelizer.state);
    EXPECT_EQ(state[cell_of(5, 1, 1)], 1u);  // enclosed
    EXPECT_EQ(state[cell_of(9, 2, 2)], 1u);  // touched by the surface
    std::uint32_t solid = 0;
    for (std::uint32_t i = 0; i < 192; ++i) solid += state[i];
    EXPECT_EQ(solid, 28u);  // the shell, its inside and the touched cell; all else stays fluid
}

const std::vector<std::string_view> kBoundaryPasses{"xform",      "brick_clear", "brick_count", "brick_scan",
                                                    "brick_fill", "walls",       "links",       "normals"};

std::uint32_t record_byte(const std::vector<std::uint32_t>& links, std::uint32_t record, std::uint32_t q) {
    return (links[7 * record + q / 4] >> (8 * (q % 4))) & 0xFFu;
}

void add_triangle(GpuVoxelWindow& w, std::array<float, 3> a, std::array<float, 3> b, std::array<float, 3> c) {
    for (const auto& v : {a, b, c}) w.base_triangles.push_back({v[0], v[1], v[2], 0.0f});
}

TEST_F(GpuVoxelizerTest, BoundaryCellsTakeLinksFromStaticAndMovingSurfaces) {
    GpuVoxelWindow w = parity_window(64);
    for (const std::uint32_t x : {2u, 5u, 8u}) w.state[cell_of(x, 1, 1)] = 1;
    // A surface through the centre of cell (3, 1, 1) and one through the centre of (8, 1, 1).
    add_triangle(w, {3.5f, 1.0f, 1.0f}, {3.5f, 2.2f, 1.0f}, {3.5f, 1.0f, 2.2f});
    add_triangle(w, {8.5f, 1.0f, 1.0f}, {8.5f, 2.2f, 1.0f}, {8.5f, 1.0f, 2.2f});
    // Cell (6, 1, 1) has a static wall a little way along its link towards (5, 1, 1).
    w.static_links[14 * cell_of(6, 1, 1)] = 0xFFFFu | (40u << 16);
    const Built b = build(w);
    run(b.voxelizer, 0.0f, kBoundaryPasses);
    const auto links = test::read_words(gpu.device, b.voxelizer.out_links);
    const auto index = test::read_words(gpu.device, b.voxelizer.out_index);
    const auto counters = test::read_words(gpu.device, b.voxelizer.counters);

    EXPECT_EQ(counters[0], 3u * 26u);  // the three solids' neighbourhoods do not meet
    for (std::uint32_t i = 0; i < 192; ++i) {
        const std::uint32_t x = i % 12, y = (i / 12) % 4, z = i / 48;
        const bool near = y <= 2 && z <= 2 && x >= 1 && x <= 9 && !(y == 1 && z == 1 && x % 3 == 2);
        EXPECT_EQ(index[i], near ? i : 0xFFFFFFFFu) << i;
    }
    struct Case {
        std::uint32_t cell, q, byte;
    };
    const Case cases[] = {
        {cell_of(6, 2, 2), 19, 128},  // only a corner neighbour is solid, and nothing lies between
        {cell_of(6, 2, 2), 1, 127},   // no solid neighbour that way
        {cell_of(6, 2, 2), 0, 127},
        {cell_of(3, 1, 1), 1, 0},     // the surface at the cell's own centre
        {cell_of(9, 1, 1), 1, 255},   // the surface at the neighbour's centre
        {cell_of(6, 1, 1), 1, 40},    // the static wall
        {cell_of(6, 1, 1), 2, 127},
    };
    for (const Case& c : cases) EXPECT_EQ(record_byte(links, c.cell, c.q), c.byte) << c.cell << " q " << c.q;
    for (std::uint32_t q = 0; q < 27; ++q) {
        if (q == 19) continue;
        EXPECT_EQ(record_byte(links, cell_of(6, 2, 2), q), 127u) << q;
    }
    EXPECT_EQ(links[7 * cell_of(6, 2, 2) + 6] >> 24, 0u);  // byte 27
}

TEST_F(GpuVoxelizerTest, TriModeBoundaryCellsTakeDistinctNormalSlots) {
    GpuVoxelWindow w = parity_window(64);
    w.fill = 1;
    w.tri = 1;
    for (const std::uint32_t x : {2u, 5u, 8u}) w.state[cell_of(x, 1, 1)] = 1;
    testing::internal::CaptureStdout();
    const Built b = build(w);
    const std::string line = testing::internal::GetCapturedStdout();
    EXPECT_EQ(line, "GPU voxels: tri mode without brick lists (0 MB saved; window 0 MB: 0 triangles x 96 B + 192 cells)\n");
    run(b.voxelizer, 0.0f, std::vector<std::string_view>{"brick_clear", "walls"});
    const auto index = test::read_words(gpu.device, b.voxelizer.out_index);
    const auto slots = test::read_words(gpu.device, b.voxelizer.out_norm);
    const auto counters = test::read_words(gpu.device, b.voxelizer.counters);
    std::set<std::uint32_t> taken;
    for (std::uint32_t i = 0; i < 192; ++i)
        if (index[i] != 0xFFFFFFFFu) taken.insert(slots[i]);
    EXPECT_EQ(taken.size(), 78u);  // one slot each, all different
    EXPECT_EQ(*taken.rbegin(), 77u);
    EXPECT_EQ(counters[4], 78u);
    EXPECT_EQ(counters[0], 78u);
    EXPECT_EQ(counters[1], 0u);  // 192 slots for 192 cells
}

// With the mirror plane at z = 0, the cell below it reads as its image on the plane, so a
// link from z = 0 towards z = -1 leads into a solid neighbour.
TEST_F(GpuVoxelizerTest, MirroredLinksReachBelowThePlane) {
    for (const std::uint8_t mirror : {std::uint8_t{0}, std::uint8_t{1}}) {
        GpuVoxelWindow w = parity_window(64);
        w.mirror = mirror;
        w.state[cell_of(5, 1, 0)] = 1;
        const Built b = build(w);
        run(b.voxelizer, 0.0f, kBoundaryPasses);
        const auto links = test::read_words(gpu.device, b.voxelizer.out_links);
        // Cell (5, 2, 0), direction (0, 1, 1): its neighbour (5, 1, -1) is the image of (5, 1, 0).
        EXPECT_EQ(record_byte(links, cell_of(5, 2, 0), 15), mirror ? 128u : 127u) << int(mirror);
        EXPECT_EQ(record_byte(links, cell_of(5, 2, 0), 3), 128u) << int(mirror);  // (5, 1, 0) itself
    }
}

// A convex edge along z: the solids x < 5, y < 2 (or, mirrored, x >= 7, y < 2) with one
// large face on each side, seen from the fluid cell at the edge.
struct EdgeCase {
    const char* name;
    bool mirrored;
    std::uint32_t upstream_rule;
    bool third_face;
    std::uint32_t cell_x;
    std::array<int, 3> direction;  // packed components expected
    std::uint32_t wall;
};

GpuVoxelWindow edge_window(const EdgeCase& c) {
    GpuVoxelWindow w = parity_window(64);
    w.sharp_threshold = 0.766f;
    w.upstream_rule = c.upstream_rule;
    for (std::uint32_t z = 0; z < 4; ++z)
        for (std::uint32_t y = 0; y < 2; ++y)
            for (std::uint32_t x = 0; x < 12; ++x)
                if (c.mirrored ? x >= 7 : x < 5) w.state[cell_of(x, y, z)] = 1;
    const float side = c.mirrored ? 7.0f : 5.0f;
    const float away = c.mirrored ? 27.0f : -15.0f;
    add_triangle(w, {side, 2.0f, -20.0f}, {side, -18.0f, -20.0f}, {side, 2.0f, 20.0f});  // the x face, first
    add_triangle(w, {side, 2.0f, -20.0f}, {away, 2.0f, -20.0f}, {side, 2.0f, 20.0f});    // the y face, same area
    if (c.third_face) add_triangle(w, {5.2f, 2.2f, 1.0f}, {5.8f, 2.2f, 1.0f}, {5.2f, 2.8f, 1.0f});
    return w;
}

TEST_F(GpuVoxelizerTest, NormalsMarkSharpEdgesWithTheEdgeDirection) {
    const std::int32_t diagonal = 90;  // round(127 / sqrt 2)
    const EdgeCase cases[] = {
        // Equal cosines: the x face (lower key) is a, so the edge runs along x cross y = +z.
        {"edge", false, 0, false, 5, {0, 0, 127}, 127},
        {"flat face only", false, 0, false, 2, {0, 127, 0}, 0},
        {"third face across the edge", false, 0, true, 5, {0, 0, 0}, 127},
        {"upstream face, no rule", true, 0, false, 6, {0, 0, -127}, 127},
        {"upstream face, plain rule", true, 1, false, 6, {-diagonal, diagonal, 0}, 0},
        {"upstream face, strict rule", true, 2, false, 6, {-diagonal, diagonal, 0}, 0},
    };
    for (const EdgeCase& c : cases) {
        const Built b = build(edge_window(c));
        run(b.voxelizer, 0.0f, kBoundaryPasses);
        const auto normals = test::read_words(gpu.device, b.voxelizer.out_norm);
        const std::uint32_t word = normals[cell_of(c.cell_x, 2, 1)];
        const auto component = [&](int k) { return static_cast<std::int32_t>(static_cast<std::int8_t>(word >> (8 * k))); };
        EXPECT_EQ((std::array<int, 3>{component(0), component(1), component(2)}), c.direction) << c.name;
        EXPECT_EQ(word >> 24, c.wall) << c.name;
    }
}

TEST_F(GpuVoxelizerTest, ReadBackReturnsWholeWordsOfTheSource) {
    GpuVoxelWindow w = parity_window(16);
    w.state[0] = 7;
    w.state[1] = 0xDEADBEEF;
    w.state[2] = 3;
    const Built b = build(w);
    struct Case {
        std::uint64_t size;
        std::vector<std::uint32_t> words;
    };
    for (const Case& c : {Case{12, {7, 0xDEADBEEF, 3}}, Case{11, {7, 0xDEADBEEF}}, Case{3, {}}}) {
        const auto words = read_gpu_voxel_output(gpu.device, gpu.queue, b.voxelizer.state, c.size);
        ASSERT_TRUE(words.has_value());
        EXPECT_EQ(*words, c.words) << c.size;
    }
    gpu.device.destroy();  // a lost device is an error, not the end of the process
    EXPECT_FALSE(read_gpu_voxel_output(gpu.device, gpu.queue, b.voxelizer.state, 12).has_value());
}

}  // namespace
}  // namespace kestrum
