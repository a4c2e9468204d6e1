// The moving-parts view: spans and base positions on the CPU, the "UI moving pose" pass on
// the test device against posed triangles computed here, and the tick's per-frame pass.
#include "app/view/movview.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "app/shell/app_state.hpp"
#include "app/sim/application_tick.hpp"
#include "gpu/readback.hpp"
#include "support/gpu_test_device.hpp"
#include "support/shared_gpu_suite.hpp"

namespace kestrum::test {
namespace {

using Vec = std::array<double, 3>;

// A model of `count` small triangles spread along x, each a little different.
TriangleMesh strip_model(std::size_t count) {
    // The x step of 0.37 and the seven-step height h give neighbouring triangles different
    // coordinates, so a result written to the wrong triangle shows up. Triangle 11 starts at x =
    // 4.07 with h = 0.05 × 4 = 0.2.
    std::vector<Triangle> triangles;
    for (std::size_t k = 0; k < count; ++k) {
        const float x = 0.37f * static_cast<float>(k);
        const float h = 0.05f * static_cast<float>(k % 7);
        triangles.push_back(Triangle{{{{x, 0.0f, h}, {x + 0.3f, 0.1f, 0.2f}, {x + 0.1f, 0.4f + h, 0.6f}}}});
    }
    return make_triangle_mesh(std::move(triangles));
}

// ---- spans ---------------------------------------------------------------------------

TEST(MovingSpans, RangesBecomeSpansWithRunningBases) {
    // A range is a half-open pair of triangle indices. A span holds the first triangle, the
    // triangle count and the base, which is the number of moving triangles in the spans before it:
    // {10, 12} after {0, 4} becomes first 10, count 2, base 4.
    struct Case {
        std::vector<PartTriangleRange> ranges;
        std::vector<MovingSpan> spans;
    };
    // An empty range still yields a span, with count 0, so spans and ranges stay one to one and a
    // later matrix list can be matched by index. In the third case the bases run 0, 2, 2 because
    // {7, 7} adds nothing.
    const std::vector<Case> cases{
        {{{0, 4}, {10, 12}}, {{0, 4, 0}, {10, 2, 4}}},
        {{{10, 10}}, {{10, 0, 0}}},
        {{{3, 5}, {7, 7}, {8, 20}}, {{3, 2, 0}, {7, 0, 2}, {8, 12, 2}}},  // last index = triangle count
    };
    for (const Case& c : cases) {
        auto spans = moving_spans(c.ranges, 20);
        ASSERT_TRUE(spans) << spans.error();
        EXPECT_EQ(*spans, c.spans);
    }
}

TEST(MovingSpans, ARangeBeyondTheModelIsRefused) {
    // With 20 triangles, {0, 21} ends one too far, {19, 21} does so after a good first range, and
    // {6, 5} lies inside the model but runs backwards. One bad range refuses the whole list.
    const std::vector<std::vector<PartTriangleRange>> bad{{{0, 21}}, {{0, 4}, {19, 21}}, {{6, 5}}};
    for (const auto& ranges : bad) {
        auto spans = moving_spans(ranges, 20);
        ASSERT_FALSE(spans);
        EXPECT_EQ(spans.error(), "moving range outside the model");
    }
}

// ---- base positions ----------------------------------------------------------------------

const std::array<std::array<double, 3>, 3> kTurn{{{0, -1, 0}, {0, 0, 1}, {-1, 0, 0}}};

TEST(MovingBasePositions, EachVertexIsScaledAndTurnedAboutTheCentreInDoublePrecision) {
    const TriangleMesh model = strip_model(12);
    // The base is packed without gaps: model triangle 11 is the second of the span that starts at
    // 10, so it lands at base triangle 4 + 1 = 5.
    const std::vector<MovingSpan> spans{{0, 4, 0}, {10, 2, 4}};
    const Vec centre{1.5, 0.25, -0.75};
    const double scale = 0.001;
    auto base = moving_base_positions(model, spans, kTurn, centre, scale);
    ASSERT_TRUE(base) << base.error();
    ASSERT_EQ(base->size(), 6u * 9u);  // 216 bytes
    // Triangle 11's second vertex is the base's sixth triangle's second vertex.
    const auto& v = model.triangles[11].v[1];
    // The vertex is widened to double before the centre is taken off; the centre's z is −0.75,
    // hence the plus sign. With v ≈ (4.37, 0.1, 0.2) the offset is about (2.87, −0.15, 0.95). The
    // rows of kTurn then pick −y, z and −x, which a transposed matrix would not give.
    const Vec d{double{v[0]} - 1.5, double{v[1]} - 0.25, double{v[2]} + 0.75};
    const Vec expected{-scale * d[1], scale * d[2], -scale * d[0]};
    // Nine floats a triangle and three a vertex put this vertex at floats 48 to 50. The comparison
    // is exact, so rounding to float may happen only once, at the end.
    for (int a = 0; a < 3; ++a) EXPECT_EQ((*base)[5 * 9 + 3 + a], static_cast<float>(expected[a])) << a;
}

TEST(MovingBasePositions, WorkersGiveTheSameBitsAsTheCallingThread) {
    for (std::size_t count : {std::size_t{500}, std::size_t{40000}}) {
        const TriangleMesh model = strip_model(count);
        // The two spans leave out three triangles in the middle. For a count of 500 they are {0,
        // 250, 0} and {253, 247, 250}, together 497 triangles or 4473 floats, so work split
        // between threads has to respect both the gap and the running base.
        const std::vector<MovingSpan> spans{{0, static_cast<std::uint32_t>(count / 2), 0},
                                            {static_cast<std::uint32_t>(count / 2 + 3),
                                             static_cast<std::uint32_t>(count / 2 - 3),
                                             static_cast<std::uint32_t>(count / 2)}};
        auto alone = moving_base_positions(model, spans, kTurn, {0.3, 0.2, 0.1}, 0.7, 1);
        auto shared = moving_base_positions(model, spans, kTurn, {0.3, 0.2, 0.1}, 0.7, 4);
        ASSERT_TRUE(alone && shared);
        ASSERT_EQ(alone->size(), (count - 3) * 9);
        // Comparing bytes is stricter than comparing floats: 0 and −0 would count as different
        // here.
        EXPECT_EQ(0, std::memcmp(alone->data(), shared->data(), alone->size() * sizeof(float))) << count;
    }
}

TEST(MovingBasePositions, AFailedWorkerIsAnErrorTextNotAnException) {
    const TriangleMesh model = strip_model(100);
    // Spans beyond the model make the workers fail.
    const std::vector<MovingSpan> spans{{0, 40000, 0}};
    // The two paths report differently. With four workers the failure comes back as the workers'
    // general text, while the single-threaded call below names the range: its span runs from 90 to
    // 110 in a model of 100 triangles.
    auto shared = moving_base_positions(model, spans, kTurn, {}, 1.0, 4);
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error(), "worker panicked");
    auto alone = moving_base_positions(model, {{MovingSpan{90, 20, 0}}}, kTurn, {}, 1.0, 1);
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error(), "moving range outside the model");
}

TEST(MovingBasePositions, ABaseThatCannotBeBoundIsRefusedWithItsSizeInMiB) {
    // No value means that the buffer can be bound. A size equal to the limit still fits, and so
    // does an empty base.
    EXPECT_FALSE(moving_base_binding_error(216, 216));
    EXPECT_FALSE(moving_base_binding_error(0, 0));
    // The text gives the size in whole MiB, rounded down, so 217 bytes read as 0 MB and 3 MiB plus
    // 5 bytes as 3 MB.
    EXPECT_EQ(moving_base_binding_error(217, 216), "base vertices 0 MB over the binding limit");
    EXPECT_EQ(moving_base_binding_error(3 * (1u << 20) + 5, 1u << 20), "base vertices 3 MB over the binding limit");
}

TEST(MovingPoseDispatch, OneRowWhileItFitsElseRowsOf32768Groups) {
    struct Case {
        std::uint64_t total;
        std::array<std::uint32_t, 3> groups;
    };
    // One group covers 64 items, rounded up, and a total of 0 still gives one group. 4194240 / 64
    // = 65535 groups is the longest single row. One item more needs 65536 groups, which become two
    // rows of 32768, and 5000000 needs 78125 groups, which take three rows with the last one
    // partly surplus.
    const std::vector<Case> cases{
        {0, {1, 1, 1}},          {1, {1, 1, 1}},          {64, {1, 1, 1}},        {65, {2, 1, 1}},
        {3000000, {46875, 1, 1}}, {4194240, {65535, 1, 1}}, {4194241, {32768, 2, 1}}, {5000000, {32768, 3, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(moving_pose_dispatch(c.total), c.groups) << c.total;
}

// ---- on the device -------------------------------------------------------------------------

struct DeviceOnly {
    bool valid() const { return true; }
};

// The suite shares only the device between its tests. Display buffers are made inside each test
// that needs one, so what one test writes cannot reach the next.
class MovingViewGpu : public SharedGpuSuite<MovingViewGpu, DeviceOnly> {
public:
    static DeviceOnly build(const gpu::Device&) { return {}; }

protected:
    const gpu::Device& device() { return gpu_->device; }
    const gpu::Queue& queue() { return gpu_->queue; }

    // A model vertex buffer of `triangles` triangles, every float `fill`.
    ModelView model_view(std::uint32_t triangles, float fill) {
        ModelView view{device(), queue(), {}, {}, 3 * triangles};
        // A triangle takes 18 floats: three vertices of position and normal, three floats each.
        // The uniform fill lets a test recognise floats that the pass never wrote.
        const std::vector<float> floats(triangles * 18u, fill);
        view.model_vertices = device().create_buffer(
            {"UI model vertices", floats.size() * sizeof(float),
             gpu::BufferUsage::STORAGE | gpu::BufferUsage::VERTEX | gpu::BufferUsage::COPY_DST |
                 gpu::BufferUsage::COPY_SRC});
        queue().write_buffer(view.model_vertices, 0, std::span<const float>(floats));
        return view;
    }

    std::vector<float> read_floats(const gpu::Buffer& buffer) {
        // WebGPU lets a mappable read buffer have copy-destination as its only other usage, so the
        // vertex buffer has to be copied into a staging buffer first. The copy must be submitted
        // before the blocking read.
        const gpu::Buffer staging = device().create_buffer(
            {"moving view readback", buffer.size(), gpu::BufferUsage::MAP_READ | gpu::BufferUsage::COPY_DST});
        gpu::CommandEncoder encoder = device().create_command_encoder();
        encoder.copy_buffer_to_buffer(buffer, 0, staging, 0, buffer.size());
        queue().submit(encoder.finish());
        auto bytes = gpu::read_buffer_blocking(device(), {staging, 0, 0});
        EXPECT_TRUE(bytes);
        // The expectation above has already failed the test at this point; the empty result only
        // keeps the code from reading bytes that are not there.
        if (!bytes) return {};
        std::vector<float> floats(bytes->size() / sizeof(float));
        std::memcpy(floats.data(), bytes->data(), floats.size() * sizeof(float));
        return floats;
    }
};

// The model in millimetres, up +z and front −y (turned axes rather than the identity); the
// view is in metres.
constexpr double kUnit = 0.001;
const SignedAxis kUp{2, 1};
const SignedAxis kFront{1, -1};

// A pose turning 90° about y (x → −z, z → x) and one moving 0.1 m along x.
PoseMatrix turn_about_y() { return {0, 0, 1, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 0, 1}; }
// The matrices are row-major, with the translation in elements 3, 7 and 11.
PoseMatrix move_along_x() { return {1, 0, 0, 0.1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

// The translation is in metres while the vertices are in model units, so it is divided by the
// unit: 0.1 / 0.001 = 100 mm. The turning part has no unit and is used as it is.
Vec apply(const PoseMatrix& m, const Vec& v, double unit) {
    Vec out{};
    for (int r = 0; r < 3; ++r)
        out[r] = m[4 * r] * v[0] + m[4 * r + 1] * v[1] + m[4 * r + 2] * v[2] + m[4 * r + 3] / unit;
    return out;
}

TEST_F(MovingViewGpu, ThePassPosesEachPartsTrianglesAndLeavesTheRestAlone) {
    const TriangleMesh model = strip_model(14);
    const std::vector<PartTriangleRange> ranges{{2, 5}, {6, 6}, {8, 12}};
    // The scope stays open from the making of the view to the end of the pass, so a validation
    // error in either one is caught by the pop below.
    gpu_->device.push_error_scope(gpu::ErrorFilter::Validation);
    auto view = update_moving_parts_view(device(), queue(), model, kUnit, kUp, kFront, kUnit, ranges);
    ASSERT_TRUE(view) << view.error();
    // The ranges hold 3 + 0 + 4 triangles.
    EXPECT_EQ(view->total, 7u);
    const auto placement = place_model(model.min, model.max, kUnit, kUp, kFront);
    ASSERT_TRUE(placement);

    const float untouched = 7.5f;
    ModelView display = model_view(14, untouched);
    MovingPartsDisplay posted;
    posted.view = std::move(*view);
    // One matrix is needed for each range, the empty one included; leaving out the middle matrix
    // would make the counts differ.
    posted.matrices = std::vector<PoseMatrix>{turn_about_y(), move_along_x(), move_along_x()};
    update_moving_parts_display(display, posted);
    // The pass takes the posted matrices away, so one posting is drawn once.
    EXPECT_FALSE(posted.matrices);
    const auto error = gpu_->device.pop_error_scope();
    ASSERT_FALSE(error) << error->message;

    const std::vector<float> out = read_floats(display.model_vertices);
    ASSERT_EQ(out.size(), 14u * 18u);
    const Vec centre{(double{model.min[0]} + model.max[0]) / 2, (double{model.min[1]} + model.max[1]) / 2,
                     (double{model.min[2]} + model.max[2]) / 2};
    for (std::uint32_t t = 0; t < 14; ++t) {
        const float* tri = out.data() + t * 18;
        const PoseMatrix turn = turn_about_y(), move = move_along_x();
        // The middle range {6, 6} is empty, so triangle 6 must keep its fill just like 0, 1, 5, 7,
        // 12 and 13.
        const PoseMatrix* pose = (t >= 2 && t < 5) ? &turn : (t >= 8 && t < 12) ? &move : nullptr;
        if (!pose) {
            for (int f = 0; f < 18; ++f) EXPECT_EQ(tri[f], untouched) << "triangle " << t;
            continue;
        }
        std::array<Vec, 3> p{};
        for (int k = 0; k < 3; ++k) {
            const auto& v = model.triangles[t].v[k];
            // The order matters: the vertex is posed in model units about the model's own origin,
            // then moved to the box centre, turned by the placement's axes and scaled to metres
            // last. Centring before posing would turn the part about the wrong point.
            const Vec posed = apply(*pose, {v[0], v[1], v[2]}, kUnit);
            for (int r = 0; r < 3; ++r) {
                double sum = 0.0;
                for (int a = 0; a < 3; ++a) sum += placement->axes[r][a] * (posed[a] - centre[a]);
                p[k][r] = kUnit * sum;
            }
        }
        const Vec e1{p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
        const Vec e2{p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
        Vec n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        // The length cannot be zero: before the rigid pose, the z component of the cross product
        // is at least 0.3 × 0.4 − 0.1 × 0.1 = 0.11 for these triangles.
        const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        for (double& c : n) c /= length;
        for (int k = 0; k < 3; ++k)
            for (int a = 0; a < 3; ++a) {
                EXPECT_NEAR(tri[6 * k + a], p[k][a], 1e-6) << "triangle " << t << " vertex " << k;
                // All three vertices carry the same flat face normal, stored after the position in
                // each group of six floats.
                EXPECT_NEAR(tri[6 * k + 3 + a], n[a], 1e-5) << "triangle " << t << " normal " << k;
            }
    }
}

TEST_F(MovingViewGpu, AFailedPreparationReturnsItsText) {
    const TriangleMesh model = strip_model(10);
    const std::vector<PartTriangleRange> beyond{{0, 11}};
    auto outside = update_moving_parts_view(device(), queue(), model, 1.0, kUp, kFront, 1.0, beyond);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "moving range outside the model");
    const std::vector<PartTriangleRange> fine{{0, 10}};
    // Up is +z and front is −z here, so the two span no plane. The range is valid this time, which
    // leaves the axes as the only cause of the error.
    auto parallel = update_moving_parts_view(device(), queue(), model, 1.0, kUp, SignedAxis{2, -1}, 1.0, fine);
    ASSERT_FALSE(parallel);
    EXPECT_EQ(parallel.error(), std::string(message(MeshError::ParallelAxes)));
}

TEST_F(MovingViewGpu, TheTickPassDispatchesNothingWhenThePartsDoNotMatch) {
    const TriangleMesh model = strip_model(6);
    const std::vector<PartTriangleRange> ranges{{0, 2}, {4, 6}};
    auto view = update_moving_parts_view(device(), queue(), model, 1.0, kUp, kFront, 1.0, ranges);
    ASSERT_TRUE(view) << view.error();

    struct Case {
        std::uint32_t display_triangles;
        std::size_t matrices;
    };
    // Another part count than the spans, and spans beyond the display model.
    for (const Case c : {Case{6, 1}, Case{6, 3}, Case{5, 2}}) {
        ModelView display = model_view(c.display_triangles, 2.0f);
        // The view is copied, not moved, because each case posts it again.
        MovingPartsDisplay posted{*view, std::vector<PoseMatrix>(c.matrices, move_along_x()), std::nullopt};
        testing::internal::CaptureStdout();
        update_moving_parts_display(display, posted);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Animation: moving parts not updated on screen (by matrices)\n");
        for (float f : read_floats(display.model_vertices)) ASSERT_EQ(f, 2.0f);
    }
}

TEST_F(MovingViewGpu, PostedPiecesAreWrittenOnlyWhereTheyFit) {
    ModelView display = model_view(4, 0.0f);
    MovingPartsDisplay posted;
    // A piece starts at a triangle index and is dropped whole when its end lies beyond the buffer.
    // The last one guards the arithmetic: 2^62 × 72 bytes wraps to 0 in 64 bits, so an unchecked
    // product would write 4.0 over triangle 0, which is expected to stay 0.
    posted.pieces = std::vector<ViewPiece>{
        {1, std::vector<float>(18, 1.0f)},   // triangle 1
        {3, std::vector<float>(36, 2.0f)},   // triangles 3 and 4: beyond the buffer
        {3, std::vector<float>(18, 3.0f)},   // the last triangle
        {1ull << 62, std::vector<float>(18, 4.0f)},
    };
    update_moving_parts_display(display, posted);
    EXPECT_FALSE(posted.pieces);
    const std::vector<float> out = read_floats(display.model_vertices);
    ASSERT_EQ(out.size(), 4u * 18u);
    for (std::size_t f = 0; f < out.size(); ++f) {
        const float expected = f < 18 ? 0.0f : f < 36 ? 1.0f : f < 54 ? 0.0f : 3.0f;
        ASSERT_EQ(out[f], expected) << f;
    }
}

TEST_F(MovingViewGpu, TheTickRunsThePassWhileAModelViewExists) {
    const TriangleMesh model = strip_model(4);
    const std::vector<PartTriangleRange> ranges{{1, 3}};
    auto view = update_moving_parts_view(device(), queue(), model, 1.0, kUp, kFront, 1.0, ranges);
    ASSERT_TRUE(view) << view.error();
    AppState state;
    state.model_view = model_view(4, 9.0f);
    state.moving_parts = std::make_shared<MovingPartsDisplay>();
    state.moving_parts->view = std::move(*view);
    state.moving_parts->matrices = std::vector<PoseMatrix>{move_along_x()};
    // The test calls no display update itself: the tick has to find the model view and the posted
    // matrices in the state and run the pass.
    tick_application(state);
    EXPECT_FALSE(state.moving_parts->matrices);
    const std::vector<float> out = read_floats(state.model_view->model_vertices);
    ASSERT_EQ(out.size(), 4u * 18u);
    for (std::size_t f = 0; f < out.size(); ++f) {
        // Range {1, 3} covers floats 18 to 53. The written values cannot happen to equal 9, since
        // the model is under 2 units wide and normal components stay within 1.
        const bool moved = f >= 18 && f < 54;
        if (moved) EXPECT_NE(out[f], 9.0f) << f;
        else EXPECT_EQ(out[f], 9.0f) << f;
    }
}

}  // namespace
}  // namespace kestrum::test
