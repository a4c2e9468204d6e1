// The static part of the window against the CPU voxeliser's surface links, on the sample car
// with its four wheels moving.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "geometry/voxel/voxel.hpp"
#include "geometry/wall/surface_links.hpp"
#include "moving/gpu_voxel_window.hpp"
#include "moving/window_ahead.hpp"
#include "support/voxel_fixtures.hpp"
#include "shared/fixture_paths.hpp"

namespace kestrum {
namespace {

// The car's triangles are told apart by index alone: the first 2296 are the body, then come four
// wheels of 112 each, 2744 in all. A model file with another order needs new numbers here.
constexpr std::size_t kFirstWheelTriangle = 2296;
constexpr std::size_t kWheelTriangles = 112;
constexpr std::array<std::uint32_t, 3> kGrid{122, 44, 60};

// A failed read is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The caller then gets an empty mesh and stops at its triangle count.
TriangleMesh read_car() {
    std::ifstream in(kestrum::test::assets_dir() + "/car.stl", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto mesh = read_stl(std::string_view(bytes));
    EXPECT_TRUE(mesh.has_value());
    return mesh.value_or(TriangleMesh{});
}

// Up +z, front -y, 40 mm cells, the model centre off the lattice by 0.37, 0.29, 0.13 cells.
GridPlacement car_placement() { return test::z_up_placement({60.37, 20.29, 30.13}, 1.0, 1.0, 25.0); }

// Copies the bounds of the whole model instead of measuring the given triangles, so anything
// derived from min and max is the same for the body alone as for the whole car.
TriangleMesh with_bounds_of(const TriangleMesh& model, std::vector<Triangle> triangles) {
    TriangleMesh mesh;
    mesh.triangles = std::move(triangles);
    mesh.min = model.min;
    mesh.max = model.max;
    return mesh;
}

// Works in the model's own coordinates, before placement. The box starts inverted so that the
// first vertex sets both ends; without wheel triangles it would stay inverted, so the count must
// be checked first.
SweepBox wheels_box(const TriangleMesh& car) {
    SweepBox box{{1e9, 1e9, 1e9}, {-1e9, -1e9, -1e9}};
    for (std::size_t i = kFirstWheelTriangle; i < car.triangles.size(); ++i) {
        for (const Vertex& v : car.triangles[i].v) {
            for (int a = 0; a < 3; ++a) {
                box.min[a] = std::min(box.min[a], double(v[a]));
                box.max[a] = std::max(box.max[a], double(v[a]));
            }
        }
    }
    return box;
}

TEST(GpuVoxelWindowOnTheCar, StaticLinksMatchTheCpuSurfaceLinksOfTheBody) {
    // Empties the window-ahead slot, so that nothing an earlier test left there can take part in
    // this run.
    take_window_ahead();
    const TriangleMesh car = read_car();
    // Has to come before the slicing below: it keeps the iterator offsets in range and the wheel
    // numbers at 0 to 3.
    ASSERT_EQ(car.triangles.size(), kFirstWheelTriangle + 4 * kWheelTriangles);
    const GridPlacement gp = car_placement();
    const GridSize grid{std::int32_t(kGrid[0]), std::int32_t(kGrid[1]), std::int32_t(kGrid[2])};

    const auto placed = placed_triangles(car, gp);
    ASSERT_TRUE(placed.has_value());
    // Cutting by index relies on the placed triangles having the same order as those of the mesh.
    const std::vector<Triangle> body(placed->begin(), placed->begin() + kFirstWheelTriangle);
    std::vector<MovingTriangle> wheels;
    for (std::size_t i = kFirstWheelTriangle; i < placed->size(); ++i)
        wheels.push_back({(*placed)[i], std::uint32_t((i - kFirstWheelTriangle) / kWheelTriangles)});

    // The window gets the mask of the whole car, while the reference links come from the body
    // alone, so that wheel surfaces cannot enter them.
    const auto whole = voxelize_into_lattice(car, grid, gp, false, {}, kFillParity);
    ASSERT_TRUE(whole.has_value());
    const TriangleMesh body_mesh =
        with_bounds_of(car, std::vector<Triangle>(car.triangles.begin(), car.triangles.begin() + kFirstWheelTriangle));
    auto body_lattice = voxelize_into_lattice(body_mesh, grid, gp, false, {}, kFillParity);
    ASSERT_TRUE(body_lattice.has_value());
    const auto links = build_surface_links(body_mesh, grid, gp, false, *body_lattice, LinkSkipBox{});
    ASSERT_TRUE(links.has_value());

    const auto swept = part_frame_placement(car, gp, kGrid, wheels_box(car));
    ASSERT_TRUE(swept.has_value());
    testing::internal::CaptureStdout();
    // No mirror plane, sharp threshold 0.766, upstream rule 0 and no static solids.
    const auto window = check_gpu_voxel_window(body, wheels, kGrid, false, whole->mask, *swept, 0.766, 0, std::nullopt);
    const std::string log = testing::internal::GetCapturedStdout();
    std::cout << log;
    ASSERT_TRUE(window.has_value()) << window.error();

    const auto& lo = window->lo;
    std::size_t compared = 0;
    std::size_t exact = 0;
    std::size_t missed = 0;
    for (std::uint32_t z = window->win_lo[2]; z < window->win_hi[2]; ++z) {
        for (std::uint32_t y = window->win_lo[1]; y < window->win_hi[1]; ++y) {
            for (std::uint32_t x = window->win_lo[0]; x < window->win_hi[0]; ++x) {
                // x, y and z count from the box corner; adding lo gives grid cells, with x running
                // fastest.
                const std::size_t g = std::size_t(x + lo[0]) +
                                      kGrid[0] * (std::size_t(y + lo[1]) + kGrid[1] * std::size_t(z + lo[2]));
                // 0 and 1 carry no links; from 2 on the value is a boundary cell's link record
                // plus 2.
                const std::uint32_t value = body_lattice->mask[g];
                if (value < 2) continue;
                const std::size_t record = value - 2;
                // Static links are numbered over the window only, so win_lo is taken off and the
                // window's own extents are the strides.
                const std::size_t cell = (x - window->win_lo[0]) +
                                         (window->win_hi[0] - window->win_lo[0]) *
                                             ((y - window->win_lo[1]) + (window->win_hi[1] - window->win_lo[1]) *
                                                                            (z - window->win_lo[2]));
                for (int q = 1; q < 27; ++q) {
                    // Reference links are bytes, four to a word, seven words to a record: q 13 is
                    // in word 3, bits 8 to 15.
                    const std::uint32_t byte = (links->words[record * 7 + std::size_t(q / 4)] >> (8 * (q % 4))) & 0xFF;
                    if (byte == link_byte_none) continue;
                    // Window links are 16-bit codes, two to a word, 14 words to a cell: q 13 is
                    // the upper half of word 6.
                    const std::uint32_t word = window->static_links[cell * 14 + std::size_t(q / 2)];
                    const std::uint32_t code = q % 2 == 0 ? word & 0xFFFF : word >> 16;
                    ++compared;
                    // 128 is both "no surface found" and a surface met at t in [0.5, 0.504).
                    const bool missed_both = byte == link_byte_missed && code == 0xFFFFu;
                    // One step of difference is allowed for rounding. A code of 0xFFFF passes only
                    // against the missed byte, as it is far from every byte value.
                    ASSERT_TRUE(missed_both || std::abs(int(code) - int(byte)) <= 1)
                        << "cell " << g << " q " << q << ": code " << code << ", byte " << byte;
                    missed += missed_both;
                    // Links missed by both are not counted here, since 0xFFFF never equals a byte.
                    // What is left of compared after exact and missed is off by one step.
                    exact += code == byte;
                }
            }
        }
    }
    // Keeps the test from passing when the loops skip nearly every link.
    EXPECT_GT(compared, 1000u);
    std::cout << compared << " links compared, " << exact << " equal, " << missed << " missed by both\n";
}

}  // namespace
}  // namespace kestrum
