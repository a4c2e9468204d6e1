// Tri mode of the GPU voxeliser against brick mode on the same fill-mode record: each
// scene is posed once in each mode through the whole per-pose schedule.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gpu/gpu_test_helpers.hpp"
#include "moving/gpu_pose.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum {
namespace {

constexpr std::array<double, 12> kIdentity3x4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
constexpr std::array<double, 16> kIdentity4x4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

struct Box {
    std::uint32_t x, y, z;
};

// A fill-mode record whose box, window and grid are all `size`, with the static solids
// given (in the state and as the window's bitmask) and one moving part.
struct Scene {
    Box size{12, 4, 4};
    std::vector<std::uint32_t> solid;
    std::vector<std::array<float, 4>> triangles;
    float sharp = 0.766f;
    std::uint32_t upstream_rule = 0;

    explicit Scene(Box s) : size(s), solid(std::size_t{s.x} * s.y * s.z, 0u) {}
    std::uint32_t cells() const { return size.x * size.y * size.z; }
    std::uint32_t index(std::uint32_t x, std::uint32_t y, std::uint32_t z) const {
        return x + size.x * (y + size.y * z);
    }
    void triangle(std::array<float, 3> a, std::array<float, 3> b, std::array<float, 3> c) {
        for (const auto& v : {a, b, c}) triangles.push_back({v[0], v[1], v[2], 0.0f});
    }

    GpuVoxelWindow record(bool tri) const {
        GpuVoxelWindow w;
        w.dims = w.win_hi = w.grid = {size.x, size.y, size.z};
        w.state = solid;
        w.state.insert(w.state.end(), solid.begin(), solid.end());
        w.column_info.assign(std::size_t{size.y} * size.z, {0, 0, 0, 0});
        w.column_values.assign((cells() + 31) / 32, 0u);
        for (std::uint32_t i = 0; i < cells(); ++i)
            if (solid[i] == 1) w.column_values[i / 32] |= 1u << (i % 32);
        w.static_links.assign(14 * std::size_t{cells()}, kNone);
        w.normal_offsets.assign(cells() + 1, 0u);
        w.base_triangles = triangles;
        w.sharp_threshold = sharp;
        w.upstream_rule = upstream_rule;
        w.brick_item_capacity = 4096;
        w.output_record_count = cells();
        w.static_bits = 1;
        w.fill = 1;
        w.tri = tri ? 1 : 0;
        w.part_transforms = {kIdentity3x4};
        w.outer_matrix = w.inner_matrix = kIdentity4x4;
        return w;
    }
};

struct Output {
    std::vector<std::uint32_t> index, links, normals, counters;
};

std::uint32_t link_byte(const Output& o, std::uint32_t cell, std::uint32_t q) {
    return (o.links[7 * cell + q / 4] >> (8 * (q % 4))) & 0xFFu;
}

std::array<int, 3> direction(std::uint32_t word) {
    return {std::int8_t(word & 0xFF), std::int8_t((word >> 8) & 0xFF), std::int8_t((word >> 16) & 0xFF)};
}

class GpuVoxelTriMode : public test::GpuTest {
protected:
    // Builds the voxeliser of the scene in one mode and records one pose at the build.
    Output pose(const Scene& scene, bool tri) {
        const GpuVoxelWindow w = scene.record(tri);
        const std::uint64_t cells = scene.cells();
        const auto storage = gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_DST | gpu::BufferUsage::COPY_SRC;
        const gpu::Buffer mask = gpu.device.create_buffer({"mask", 4 * cells, storage});
        const gpu::Buffer links = gpu.device.create_buffer({"links", 28 * cells, storage});
        const gpu::Buffer normals = gpu.device.create_buffer({"normals", 4 * cells, storage});
        const gpu::Buffer impulse = gpu.device.create_buffer({"impulse", 16 * cells, storage});
        const gpu::Buffer wall_velocity =
            gpu.device.create_buffer({"wall velocity", 528, gpu::BufferUsage::UNIFORM | gpu::BufferUsage::COPY_DST});
        gpu.device.push_error_scope(gpu::ErrorFilter::Validation);
        testing::internal::CaptureStdout();
        GpuVoxelizer v = build_gpu_voxelizer(gpu.device, w, mask, links, normals,
                                             GpuVoxelTargetModel{impulse, std::nullopt, std::nullopt, 0}, wall_velocity,
                                             WallVelocityInputs{});
        testing::internal::GetCapturedStdout();
        MovingPart at_build;
        at_build.to_rest = kIdentity3x4;
        gpu::CommandEncoder encoder = gpu.device.create_command_encoder();
        const auto posed = gpu_voxelize_pose(v, gpu.queue, encoder, std::vector<MovingPart>{at_build});
        EXPECT_TRUE(posed.has_value()) << posed.error();
        gpu.queue.submit(encoder.finish());
        const auto error = gpu.device.pop_error_scope();
        EXPECT_FALSE(error.has_value()) << error->message;
        return {test::read_words(gpu.device, v.out_index), test::read_words(gpu.device, v.out_links),
                test::read_words(gpu.device, v.out_norm), test::read_words(gpu.device, v.counters)};
    }

    // The same boundary cells in both modes, link bytes equal but for 255 against 254 and
    // normal words with components within 1 and the same code byte.
    void expect_modes_agree(const Scene& scene, const Output& brick, const Output& tri) {
        EXPECT_EQ(brick.index, tri.index);
        EXPECT_EQ(brick.counters[0], tri.counters[0]);
        for (std::uint32_t i = 0; i < scene.cells(); ++i) {
            if (brick.index[i] == kNone) continue;
            for (std::uint32_t q = 0; q < 27; ++q) {
                const std::uint32_t b = link_byte(brick, i, q), t = link_byte(tri, i, q);
                EXPECT_TRUE(b == t || (b == 255 && t == 254)) << "cell " << i << " q " << q << ": " << b << " " << t;
            }
            const auto db = direction(brick.normals[i]), dt = direction(tri.normals[i]);
            for (int k = 0; k < 3; ++k) EXPECT_LE(std::abs(db[k] - dt[k]), 1) << "cell " << i << " axis " << k;
            EXPECT_EQ(brick.normals[i] >> 24, tri.normals[i] >> 24) << "cell " << i;
        }
    }
};

// Static solids x 2..3 on the floor rows; a moving plane through the centres of the cells
// x = 8 (they turn solid: the surface touches them), its sizes powers of two so that the
// crossing from x = 9 lies exactly at the neighbour's centre; a small face inside cell
// (5, 1, 1), and a slanted one over the static block.
Scene links_scene() {
    Scene s({12, 4, 4});
    for (std::uint32_t z = 0; z < 4; ++z)
        for (std::uint32_t x = 2; x < 4; ++x) s.solid[s.index(x, 0, z)] = 1;
    s.triangle({8.5f, -0.5f, -0.5f}, {8.5f, 7.5f, -0.5f}, {8.5f, -0.5f, 7.5f});
    s.triangle({5.5f, 1.1f, 1.1f}, {5.5f, 1.95f, 1.1f}, {5.5f, 1.1f, 1.95f});
    s.triangle({1.6f, 1.3f, 0.5f}, {4.4f, 1.7f, 0.5f}, {2.5f, 1.6f, 3.5f});
    return s;
}

TEST_F(GpuVoxelTriMode, LinksAndNormalsMatchBrickMode) {
    const Scene scene = links_scene();
    const Output brick = pose(scene, false);
    const Output tri = pose(scene, true);
    expect_modes_agree(scene, brick, tri);
    EXPECT_GT(tri.counters[0], 40u);
    EXPECT_EQ(tri.counters[1], 0u);  // 192 slots for 192 cells

    struct Case {
        Box cell;
        std::uint32_t q, brick, tri;
    };
    const Case cases[] = {
        {{9, 1, 1}, 1, 255, 254},  // the surface at the neighbour's centre
        {{9, 1, 1}, 2, 127, 127},  // no solid neighbour that way
        {{5, 2, 1}, 3, 128, 128},  // (5, 1, 1) below turned solid; the link runs in the face's plane
    };
    for (const Case& c : cases) {
        const std::uint32_t i = scene.index(c.cell.x, c.cell.y, c.cell.z);
        ASSERT_NE(tri.index[i], kNone) << c.cell.x << "," << c.cell.y << "," << c.cell.z;
        EXPECT_EQ(link_byte(brick, i, c.q), c.brick) << c.cell.x << " q " << c.q;
        EXPECT_EQ(link_byte(tri, i, c.q), c.tri) << c.cell.x << " q " << c.q;
    }
}

// A convex edge along z, solids x < 5, y < 2 (or, mirrored, x >= 7, y < 2), with one large
// face on each side, an eighth of a cell inside the solid so that the surface marks touch
// only solid cells; seen from the fluid cell at the edge, (cell_x, 2, 1).
struct EdgeCase {
    const char* name;
    bool mirrored;
    std::uint32_t upstream_rule;
    bool third_face;
    std::uint32_t cell_x;
    std::array<int, 3> direction;
    std::uint32_t wall;
};

Scene edge_scene(const EdgeCase& c) {
    Scene s({12, 4, 4});
    s.upstream_rule = c.upstream_rule;
    for (std::uint32_t z = 0; z < 4; ++z)
        for (std::uint32_t y = 0; y < 2; ++y)
            for (std::uint32_t x = 0; x < 12; ++x)
                if (c.mirrored ? x >= 7 : x < 5) s.solid[s.index(x, y, z)] = 1;
    // Binary fractions, so that both faces have exactly the same area.
    const float side = c.mirrored ? 7.125f : 4.875f;
    const float away = c.mirrored ? 27.125f : -15.125f;
    s.triangle({side, 1.875f, -20.0f}, {side, -18.125f, -20.0f}, {side, 1.875f, 20.0f});  // the x face, first
    s.triangle({side, 1.875f, -20.0f}, {away, 1.875f, -20.0f}, {side, 1.875f, 20.0f});    // the y face
    // A small face across the edge direction, inside the solid corner cell (4, 1, 1).
    if (c.third_face) s.triangle({4.2f, 1.2f, 1.5f}, {4.8f, 1.2f, 1.5f}, {4.2f, 1.8f, 1.5f});
    return s;
}

TEST_F(GpuVoxelTriMode, SharpEdgesInBothModes) {
    const int diagonal = 90;  // round(127 / sqrt 2)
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
        const Scene scene = edge_scene(c);
        const std::uint32_t cell = scene.index(c.cell_x, 2, 1);
        for (const bool tri : {false, true}) {
            const Output out = pose(scene, tri);
            ASSERT_NE(out.index[cell], kNone) << c.name;
            EXPECT_EQ(direction(out.normals[cell]), c.direction) << c.name << (tri ? " tri" : " brick");
            EXPECT_EQ(out.normals[cell] >> 24, c.wall) << c.name << (tri ? " tri" : " brick");
        }
    }
}

// Triangles far larger than the window lie just inside the floor row: every cell of row
// y = 1 gathers their whole normal, 40,000 cells² a triangle, which in units of 1/65536
// is past 2^31.
TEST_F(GpuVoxelTriMode, LargeTrianglesDoNotWrapTheNormalSums) {
    struct Case {
        const char* name;
        std::vector<std::array<std::array<float, 3>, 3>> triangles;
    };
    const Case cases[] = {
        {"one triangle with legs of 200 cells", {{{{-50, 0.9f, -50}, {150, 0.9f, -50}, {-50, 0.9f, 150}}}}},
        // Each term alone fits once the conversion saturates; their sum does not.
        {"two such triangles, stacked", {{{{-50, 0.9f, -50}, {150, 0.9f, -50}, {-50, 0.9f, 150}}},
                                         {{{-50, 0.8f, -50}, {150, 0.8f, -50}, {-50, 0.8f, 150}}}}},
    };
    for (const Case& c : cases) {
        Scene scene({12, 4, 4});
        for (const auto& t : c.triangles) scene.triangle(t[0], t[1], t[2]);
        EXPECT_LT(gpu_voxel_normal_scale(scene.record(true)), 65536.0) << c.name;
        const Output brick = pose(scene, false);
        const Output tri = pose(scene, true);
        for (std::uint32_t z = 0; z < 4; ++z)
            for (std::uint32_t x = 0; x < 12; ++x) {
                const std::uint32_t i = scene.index(x, 1, z);
                ASSERT_NE(tri.index[i], kNone) << c.name;
                EXPECT_EQ(tri.normals[i], brick.normals[i]) << c.name << " x " << x << " z " << z;
                EXPECT_EQ(direction(tri.normals[i]), (std::array<int, 3>{0, 127, 0})) << c.name;
            }
    }
}

TEST(GpuVoxelNormalScale, LargestPowerOfTwoThatKeepsTheSumsIn32Bits) {
    struct Case {
        const char* name;
        float leg;       // a right triangle with two legs of this length
        std::uint8_t tri;
        double scale;
    };
    const Case cases[] = {
        {"brick mode keeps the full scale", 200.0f, 0, 65536.0},
        {"a small triangle", 1.0f, 1, 65536.0},
        {"|n| 40,000: 2.6e9 at 65536", 200.0f, 1, 32768.0},
        {"|n| 1e6", 1000.0f, 1, 2048.0},  // 1e6 x 2048 = 2.05e9 < 2^31 <= 1e6 x 4096
    };
    for (const Case& c : cases) {
        Scene scene({4, 4, 4});
        scene.triangle({0, 0, 0}, {c.leg, 0, 0}, {0, 0, c.leg});
        GpuVoxelWindow w = scene.record(c.tri != 0);
        EXPECT_EQ(gpu_voxel_normal_scale(w), c.scale) << c.name;
    }
    Scene empty({4, 4, 4});
    EXPECT_EQ(gpu_voxel_normal_scale(empty.record(true)), 65536.0);
}

// Solid planes x = 0, 3, 6, ... leave two fluid cells between them, both boundary cells:
// 2/3 of 100,000 cells want a normal slot, and there are 65,536.
TEST_F(GpuVoxelTriMode, BoundaryCellsBeyondTheSlotsGetNormalWordZero) {
    Scene scene({50, 40, 50});
    for (std::uint32_t z = 0; z < 50; ++z)
        for (std::uint32_t y = 0; y < 40; ++y)
            for (std::uint32_t x = 0; x < 50; x += 3) scene.solid[scene.index(x, y, z)] = 1;
    ASSERT_EQ(gpu_voxel_normal_slots(scene.cells()), 65536u);
    const Output tri = pose(scene, true);
    std::uint32_t boundary = 0, without = 0;
    for (std::uint32_t i = 0; i < scene.cells(); ++i) {
        if (tri.index[i] == kNone) continue;
        ++boundary;
        without += tri.normals[i] == 0u;
    }
    EXPECT_EQ(boundary, 16u * 2 * 40 * 50 + 40 * 50);  // x = 49 is fluid next to the plane x = 48
    EXPECT_EQ(tri.counters[0], boundary);
    EXPECT_EQ(tri.counters[1], 1u);
    EXPECT_EQ(tri.counters[4], boundary);
    EXPECT_EQ(without, boundary - 65536u);  // every cell with a slot points away from its plane
}

}  // namespace
}  // namespace kestrum
