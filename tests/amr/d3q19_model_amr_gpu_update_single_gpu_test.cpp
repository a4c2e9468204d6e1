// The in-place update of a running single-grid Fast model of the sample cube (no reserved
// sweep) on the software driver: every mismatch is a silent "rebuild", a change of link
// records alone is patched.
#include "amr/d3q19_model_amr_gpu_update.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "amr/single_grid_model.hpp"
#include "cube_run_fixture.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "shared_gpu_fixture.hpp"

namespace kestrum {
namespace {

// Setup and build errors become exceptions because a helper that returns a value cannot use
// gtest's ASSERT_ macros. The builder's output is captured and dropped.
FastMidModel build_fast_cube() {
    const test::TestGpu& gpu = test::process_test_gpu();
    const RunSettings run = cube_run();
    const auto setup = validate_physical_setup(run.tunnel, SolverMode::Fast);
    if (!setup) throw std::runtime_error(std::string(message(setup.error())));
    testing::internal::CaptureStdout();
    auto built = build_d3q19_model(std::nullopt, std::nullopt, gpu.device, gpu.queue, run, *setup, nullptr, false,
                                   SolverMode::Fast);
    testing::internal::GetCapturedStdout();
    if (!built) throw std::runtime_error(built.error());
    return FastMidModel{std::move(*built)};
}

TEST(SingleGridUpdateGpu, MismatchesAreSilentAndLinkChangesArePatched) {
    FastMidModel model = build_fast_cube();
    D3q19Model& m = *model.single_grid();
    ASSERT_TRUE(m.geometry);
    const LevelGeometry stored = *m.geometry;
    std::vector<MovingPart> one_part(1);
    one_part[0].to_rest = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    // Mask values from 2 up hold a link slot plus 2. The scan takes the first such cell and relies
    // on the cube having one, since nothing else ends it.
    std::size_t wall = 0;
    while (stored.mask[wall] < 2) ++wall;
    LevelGeometry mask_changed = stored;
    // Takes the cell's link slot away while the link array keeps its length, so the mask alone
    // differs.
    mask_changed.mask[wall] = 1;

    struct Case {
        const char* name;
        std::function<void(RunSettings&, D3q19Model&)> change;
        std::vector<MovingPart> parts;
        std::vector<LevelGeometry> geometry;
    };
    const std::vector<Case> cases = {
        {"reference check on", [](RunSettings&, D3q19Model& d) { d.verification = true; }, {}, {stored}},
        {"floor kind", [](RunSettings& s, D3q19Model&) { s.tunnel.floor = FloorKind::no_slip; }, {}, {stored}},
        {"moving parts added", [](RunSettings&, D3q19Model&) {}, one_part, {stored}},
        {"two levels", [](RunSettings&, D3q19Model&) {}, {}, {stored, stored}},
        {"mask without fixed slots", [](RunSettings&, D3q19Model&) {}, {}, {mask_changed}},
        {"wheel count", [](RunSettings&, D3q19Model& d) { d.wheels.resize(2); }, {}, {stored}},
    };
    for (const Case& c : cases) {
        RunSettings settings = cube_run();
        c.change(settings, m);
        testing::internal::CaptureStdout();
        const auto result =
            update_amr_model_geometry(model, settings, has_floor(settings.tunnel.floor), c.parts, c.geometry, {});
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
        // Undoes what a case may have set on the shared model before an assert can leave the loop
        // body, so the next case is judged on its own change. The settings are made anew for each
        // case.
        m.verification = false;
        m.wheels.clear();
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
        // A value of false asks for a rebuild and is not an error, hence the separate check above
        // that a value is present.
        EXPECT_FALSE(*result) << c.name;
    }

    LevelGeometry relinked = stored;
    const std::uint32_t r = stored.mask[wall] - 2;
    // A record takes seven words: a mask value of 5 would give slot 3 and word 7 · 3 + 2 = 23. One
    // flipped bit leaves the mask and the array length as stored.
    relinked.links[7 * r + 2] ^= 0x00000100u;
    const std::vector<LevelGeometry> next{relinked};
    const auto result = update_amr_model_geometry(model, cube_run(), false, {}, next, {});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(*result);
    const std::vector<std::uint32_t> links = test::read_words(m.device, m.buffers.links);
    // The patch has to reach both the device buffer and the geometry kept on the CPU, or the two
    // would disagree.
    EXPECT_EQ(links[7 * r + 2], relinked.links[7 * r + 2]);
    EXPECT_EQ(m.geometry->links, relinked.links);
}

}  // namespace
}  // namespace kestrum
