// The frontal image of an animation's static model, made once on its own thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "app/link/frontal_image.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
// The raster is square, so one full row or column has frontal_raster_size cells.
constexpr std::size_t kAllCells = frontal_raster_size * frontal_raster_size;

std::shared_ptr<const TriangleMesh> unit_cube() {
    return std::make_shared<const TriangleMesh>(test::mesh_of(test::box_triangles({0, 0, 0}, {1, 1, 1})));
}

// Counts cells that hold exactly 1, the mark of a covered cell.
std::size_t marked(const FrontalRaster& raster) {
    return static_cast<std::size_t>(std::count(raster.cells.begin(), raster.cells.end(), std::uint8_t{1}));
}

// Builds the input as for an animation without a sweep: the image box is that of the base model,
// moving triangles included, so leaving them out does not shrink the image.
FrontalImageInput input_of(std::shared_ptr<const TriangleMesh> base,
                           std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges) {
    // Minimum above maximum and both infinite: a box around nothing, which the widening has to
    // pass over.
    const SweepBox none{{kInf, kInf, kInf}, {-kInf, -kInf, -kInf}};
    FrontalImageInput input;
    input.moving_ranges = std::move(ranges);
    // The box must be taken before the next step moves the pointer away, as base is empty
    // afterwards.
    std::tie(input.min, input.max) = frontal_image_box(*base, none);
    input.base = std::move(base);
    return input;
}

TEST(FrontalImageBox, WidensOnlyOnCoordinatesWithFiniteSweepBounds) {
    const auto cube = unit_cube();
    struct Case {
        const char* name;
        SweepBox sweep;
        std::array<float, 3> min;
        std::array<float, 3> max;
    };
    // A coordinate is widened or left as a whole. With x from minus infinity to 5 the model's 0 to
    // 1 stays, although the 5 alone would be usable, while y and z of the same sweep still widen.
    // A sweep inside the model does not shrink the box.
    const Case cases[] = {
        {"finite", {{-1, 0.5, 0.2}, {0.5, 3, 1.5}}, {-1, 0, 0}, {1, 3, 1.5f}},
        {"infinite x", {{-kInf, -2, -2}, {5, 2, 2}}, {0, -2, -2}, {1, 2, 2}},
        {"NaN y", {{-1, kNan, -2}, {5, 2, 2}}, {-1, 0, -2}, {5, 1, 2}},
        {"inside the model", {{0.2, 0.2, 0.2}, {0.8, 0.8, 0.8}}, {0, 0, 0}, {1, 1, 1}},
        {"no sweep", {{kInf, kInf, kInf}, {-kInf, -kInf, -kInf}}, {0, 0, 0}, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        const auto [min, max] = frontal_image_box(*cube, c.sweep);
        EXPECT_EQ(min, c.min) << c.name;
        EXPECT_EQ(max, c.max) << c.name;
    }
}

TEST(FrontalImageWorker, AStaticCubeCoversEveryCell) {
    ::testing::internal::CaptureStdout();
    // The range from 0 to 0 is empty, so it must not take the first triangle out of the image.
    const auto image = frontal_image_worker(input_of(unit_cube(), {{0, 0}}));
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(marked(*image), kAllCells);
    // The time between the two parts differs from run to run, so the beginning and the end are
    // compared on their own.
    EXPECT_TRUE(out.starts_with("Animation: frontal image of the static model in ")) << out;
    EXPECT_TRUE(out.ends_with(" s (background)\n")) << out;
}

TEST(FrontalImageWorker, TrianglesOfMovingObjectsAreLeftOut) {
    // The cube's first half are static; a second cube beside it moves. The image box covers
    // both, so the static cube fills only its share of the width.
    std::vector<Triangle> triangles = test::box_triangles({0, 0, 0}, {1, 1, 1});
    const auto moving = test::box_triangles({1, 0, 0}, {2, 1, 1});
    triangles.insert(triangles.end(), moving.begin(), moving.end());
    auto base = std::make_shared<const TriangleMesh>(test::mesh_of(triangles));
    ::testing::internal::CaptureStdout();
    const auto with_both = frontal_image_worker(input_of(base, {}));
    const auto static_only = frontal_image_worker(input_of(base, {{12, 24}}));
    // The ranges overlap at triangles 10 and 11 and together cover all 24. The result is an image
    // with no marked cell, which is not the same as no image.
    const auto nothing_static = frontal_image_worker(input_of(base, {{0, 12}, {10, 24}}));
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(with_both && static_only && nothing_static);
    EXPECT_EQ(marked(*with_both), kAllCells);
    // The box spans x from 0 to 2 and the static cube takes 0 to 1, which is half of the columns
    // at full height.
    EXPECT_EQ(marked(*static_only), kAllCells / 2);
    EXPECT_EQ(marked(*nothing_static), 0u);
}

TEST(FrontalImageWorker, AFlatModelStillGivesAnImageWithUnitCells) {
    // Flat in z, Blender's up: no height seen from the front.
    const std::vector<Triangle> flat{Triangle{{Vertex{0, 0, 0}, Vertex{1, 0, 0}, Vertex{0, 1, 0}}}};
    ::testing::internal::CaptureStdout();
    const auto image = frontal_image_worker(input_of(std::make_shared<const TriangleMesh>(test::mesh_of(flat)), {}));
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(image.has_value());
    // The first cell size runs along the height, which is zero here, and is 1 instead of 0. The
    // second is the width of 1 divided among the raster's cells.
    EXPECT_EQ(image->cell_size[0], 1.0);
    EXPECT_EQ(image->cell_size[1], 1.0 / frontal_raster_size);
}

TEST(FrontalImageWorker, ANonFiniteStaticCoordinateGivesNoImage) {
    std::vector<Triangle> triangles = test::box_triangles({0, 0, 0}, {1, 1, 1});
    // Appended after the cube's 12 triangles, so its index is 12 and the range 12 to 13 below
    // takes out just this one.
    triangles.push_back(Triangle{{Vertex{0, 0, 0}, Vertex{std::numeric_limits<float>::quiet_NaN(), 0, 0},
                                  Vertex{0, 1, 1}}});
    auto base = std::make_shared<const TriangleMesh>(test::mesh_of(triangles));
    ::testing::internal::CaptureStdout();
    const auto static_nan = frontal_image_worker(input_of(base, {}));
    const auto moving_nan = frontal_image_worker(input_of(base, {{12, 13}}));
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(static_nan.has_value());
    // The same model gives a full image once the bad triangle counts as moving: a moving
    // triangle's coordinates do not decide whether there is an image.
    ASSERT_TRUE(moving_nan.has_value());
    EXPECT_EQ(marked(*moving_nan), kAllCells);
}

TEST(SpawnFrontalImageThread, TheWorkerFinishesAndIsJoinedWithoutWaiting) {
    // The second cube moves. Its list of matrices may stay empty because the image needs the
    // triangle range alone; how far it moves comes from the sweep.
    std::vector<MovingObject> objects{{12, 24, {}}};
    std::vector<Triangle> triangles = test::box_triangles({0, 0, 0}, {1, 1, 1});
    const auto moving = test::box_triangles({0, 0, 1}, {1, 1, 2});
    triangles.insert(triangles.end(), moving.begin(), moving.end());
    // The sweep reaches up to z = 3: the static cube fills a third of the image's height.
    const SweepBox sweep{{0, 0, 0}, {1, 1, 3}};
    ::testing::internal::CaptureStdout();
    FrontalImageWorker worker =
        spawn_frontal_image_thread(std::make_shared<const TriangleMesh>(test::mesh_of(triangles)), objects, sweep);
    // A limit for a worker that hangs: the test then fails at the ASSERT below and not by waiting
    // without end.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!worker.finished() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(worker.finished());
    // The worker has reported that it is finished, so this join has nothing to wait for. The
    // result has two layers: the outer one is empty if the worker failed, the inner one if there
    // was no image to make.
    auto result = worker.join();
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value());
    const FrontalRaster& image = **result;
    EXPECT_NEAR(image.extents[1], 3.0, 1e-6);
    // A third of the rows need not be a whole number, so the count may be off by one row, which is
    // frontal_raster_size cells.
    EXPECT_NEAR(static_cast<double>(marked(image)), kAllCells / 3.0, frontal_raster_size);
}

}  // namespace
}  // namespace kestrum
