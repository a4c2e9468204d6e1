/*
 * Checks how a model's coefficient reference follows a newly measured frontal area, and the worker
 * that measures this area from a placed mesh. The rescaling test runs one table over both kinds of
 * model, reaching their differently named fields through reference_fields. The worker is tested
 * once on its own thread and twice as a direct call with input it has to turn down.
 */
#include "app/sim/frontal_area_worker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "geometry/mesh/mesh_file.hpp"
#include "shared/fixture_paths.hpp"

namespace kestrum {
namespace {

struct RescaleCase {
    const char* name;
    double scale;
    double stored_area;
    double reference_length;
    double area;
    double expected_scale;
    double expected_area;
};

// Scale made with area a, new area A: the scale goes by A / a; a model whose stored area is 0
// was scaled with the reference length squared.
const RescaleCase kRescaleCases[] = {
    {"a new area", 6.0, 2.0, 1.5, 3.0, 9.0, 3.0},
    {"a zero area changes nothing", 6.0, 2.0, 1.5, 0.0, 6.0, 2.0},
    {"a negative area changes nothing", 6.0, 2.0, 1.5, -1.0, 6.0, 2.0},
    {"an empty projection rescales from the reference length", 6.0, 0.0, 1.5, 4.5, 12.0, 4.5},
    {"no reference to rescale from", 6.0, 0.0, 0.0, 4.5, 6.0, 0.0},
};

// The reference fields of either kind of model: the coefficient scale and the stored area.
struct ReferenceFields {
    double* scale;
    double* area;
};

// The two kinds are owned differently, the single grid by a unique pointer and the multi-level
// model by a shared one.
FastMidModel model_of_kind(FastMidModel::Kind kind) {
    if (kind == FastMidModel::SingleGrid) return FastMidModel{.model = std::make_unique<D3q19Model>()};
    return FastMidModel{.model = std::make_shared<AmrModel>()};
}

// The pointers lead into the model itself, so they are valid only while it lives. For a single
// grid the scale is held in pressure_area.
ReferenceFields reference_fields(FastMidModel& model) {
    if (D3q19Model* single = model.single_grid()) return {&single->pressure_area, &single->frontal_area_m2};
    AmrModel* levels = model.multi_level();
    return {&levels->coefficient_scale, &levels->frontal_area};
}

TEST(RescaleReferenceValue, ScalesTheCoefficientReferenceByTheAreaRatio) {
    for (const FastMidModel::Kind kind : {FastMidModel::SingleGrid, FastMidModel::MultiLevel}) {
        for (const RescaleCase& c : kRescaleCases) {
            SCOPED_TRACE(fmt::format("kind {}: {}", static_cast<int>(kind), c.name));
            FastMidModel model = model_of_kind(kind);
            const ReferenceFields fields = reference_fields(model);
            *fields.scale = c.scale;
            *fields.area = c.stored_area;
            // "a new area" gives 6 * 3 / 2 = 9. With a stored area of 0 the divisor is the
            // reference length squared: 6 * 4.5 / 1.5² = 12. If that length is 0 as well, both
            // fields stay unchanged.
            rescale_reference_value(model, c.area, c.reference_length);
            EXPECT_DOUBLE_EQ(*fields.scale, c.expected_scale);
            EXPECT_DOUBLE_EQ(*fields.area, c.expected_area);
        }
    }
}

// ASSERT cannot be used in a function that returns a value, so a failed read is recorded and null
// comes back; each caller therefore checks for null before going on.
std::shared_ptr<const TriangleMesh> sample_cube() {
    auto read = read_stl_file(kestrum::test::assets_dir() + "/cube.stl");
    EXPECT_TRUE(read.has_value());
    return read ? std::make_shared<const TriangleMesh>(std::move(*read)) : nullptr;
}

TEST(FrontalAreaWorker, MeasuresThePlacedMeshOnItsThread) {
    const auto cube = sample_cube();
    ASSERT_NE(cube, nullptr);
    // The sample cube is one model unit across: 2 m per unit shows 4 m² to the flow.
    FrontalAreaWorker worker = start_frontal_area_worker(cube, 2.0, SignedAxis{0, 1}, SignedAxis{2, 1});
    while (!worker.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // finished() only says that the result is ready; join() hands it over and ends the run, so
    // running() is false afterwards.
    const std::optional<FrontalAreaResult> result = worker.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->ok);
    EXPECT_NEAR(result->area, 4.0, 0.05);
    EXPECT_FALSE(worker.running());
}

TEST(FrontalAreaWorker, AMeshThatCannotBeMeasuredIsNotOk) {
    // Called directly on the test's own thread: a missing mesh and a negative scale both come back
    // as a result with ok unset.
    EXPECT_FALSE(frontal_area_worker(nullptr, 1.0, SignedAxis{0, 1}, SignedAxis{2, 1}).ok);
    const auto cube = sample_cube();
    ASSERT_NE(cube, nullptr);
    EXPECT_FALSE(frontal_area_worker(cube, -1.0, SignedAxis{0, 1}, SignedAxis{2, 1}).ok);
}

}  // namespace
}  // namespace kestrum
