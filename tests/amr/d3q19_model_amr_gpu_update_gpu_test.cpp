// The in-place update of a running multi-level Fast model of the sample sphere (one
// refinement level, smallest cell 80 mm) built without a reserved sweep, on the software
// driver: what it refuses with which line, and what it writes when it applies.
#include "amr/d3q19_model_amr_gpu_update.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "gpu/gpu_test_helpers.hpp"
#include "support/scoped_env.hpp"
#include "shared_gpu_fixture.hpp"
#include "sphere_model_fixture.hpp"
#include "sphere_run_fixture.hpp"

namespace kestrum {
namespace {

// Settings that describe the grid of the built model. Cell size and levels must agree with it, or
// the update refuses with a changed layout before it looks at the geometry.
RunSettings sphere_80mm() {
    RunSettings run = sphere_run();
    run.tunnel.smallest_cell_mm = 80.0;
    run.tunnel.levels = 1;
    return run;
}

FastMidModel build_fast_sphere() {
    return FastMidModel{AmrModelHandle(build_sphere_one_level(SolverMode::Fast, kNoTurbulenceModel))};
}

// Returns copies, so a test can alter a level and offer it as the new geometry while the model's
// own record stays as it was.
std::vector<LevelGeometry> stored_geometry(const AmrModel& m) {
    std::vector<LevelGeometry> levels;
    for (const LevelBuildRecord& record : m.level_records) levels.push_back(record.geometry);
    return levels;
}

// result has three outcomes: an error text for a failure, false for a refusal whose reason is
// printed, and true for an applied update. out holds what was printed meanwhile.
struct Outcome {
    std::expected<bool, std::string> result;
    std::string out;
};

// Runs the update with stdout captured. The result is stored first because the capture may only be
// closed once the update has printed its lines.
Outcome update(FastMidModel& model, const RunSettings& settings, std::span<const MovingPart> parts,
               std::span<const LevelGeometry> geometry, FrontalAreaOverride area = {}) {
    testing::internal::CaptureStdout();
    auto result = update_amr_model_geometry(model, settings, has_floor(settings.tunnel.floor), parts, geometry, area);
    return {std::move(result), testing::internal::GetCapturedStdout()};
}

// The first boundary cell of the level at or after `from`.
std::size_t boundary_cell(const LevelGeometry& level, std::size_t from) {
    // Mask values from 2 up mark boundary cells, and value minus 2 is the number of the cell's
    // record in the link and normal arrays.
    for (std::size_t c = from; c < level.mask.size(); ++c)
        if (level.mask[c] >= 2) return c;
    throw std::runtime_error("no boundary cell");
}

TEST(AmrModelUpdateGpu, RefusesWhatTheModelCannotHoldAndChangesNothing) {
    FastMidModel model = build_fast_sphere();
    AmrModel& m = *model.multi_level();
    const std::vector<LevelGeometry> same = stored_geometry(m);
    const auto center_before = m.physical.model_position;
    // Read from the GPU before the first attempt and compared after the last case, so a write by
    // any of the refused updates in the table would show.
    const std::vector<std::uint32_t> links_before = test::read_words(m.device, m.levels[1].links);

    const std::string incompatible =
        "CPU patch unavailable: incompatible session, moving-part pipeline, or domain flags\n";
    std::vector<MovingPart> one_part(1);
    // Three rows of four numbers: the identity rotation with zero translation. The part moves
    // nothing; its mere presence has to cause the refusal.
    one_part[0].to_rest = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    std::vector<LevelGeometry> coarse_mask_changed = same;
    // The boundary cell loses its record, since 1 is below the first boundary value.
    coarse_mask_changed[0].mask[boundary_cell(same[0], 0)] = 1;
    std::vector<LevelGeometry> fine_solid_changed = same;
    const std::size_t fine_cell = boundary_cell(same[1], 0);
    // Flips a single bit in one cell, the smallest change the comparison has to notice.
    fine_solid_changed[1].solid[fine_cell] ^= 1;
    std::vector<LevelGeometry> fine_skip_changed = same;
    fine_skip_changed[1].skip[0] ^= 1;
    const std::vector<LevelGeometry> coarse_only(same.begin(), same.begin() + 1);

    // change edits the settings or the model just before the update. parts and geometry are views
    // into the vectors above, which therefore have to live until the loop ends.
    struct Case {
        const char* name;
        std::function<void(RunSettings&, AmrModel&)> change;
        std::span<const MovingPart> parts;
        std::span<const LevelGeometry> geometry;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"reference check on", [](RunSettings&, AmrModel& a) { a.verify = true; }, {}, same, incompatible},
        {"floor kind", [](RunSettings& s, AmrModel&) { s.tunnel.floor = FloorKind::no_slip; }, {}, same, incompatible},
        {"closed tunnel", [](RunSettings& s, AmrModel&) { s.closed_tunnel = 1; }, {}, same, incompatible},
        {"moving parts added", [](RunSettings&, AmrModel&) {}, one_part, same, incompatible},
        {"one level fewer", [](RunSettings&, AmrModel&) {}, {}, coarse_only, incompatible},
        {"coarse mask", [](RunSettings&, AmrModel&) {}, {}, coarse_mask_changed,
         "CPU patch unavailable: level 0 needs fixed slots but no sweep was reserved\n"},
        {"fine solid byte", [](RunSettings&, AmrModel&) {}, {}, fine_solid_changed,
         "CPU patch unavailable: level 1 needs fixed slots but no sweep was reserved\n"},
        {"fine skip list", [](RunSettings&, AmrModel&) {}, {}, fine_skip_changed,
         "CPU patch unavailable: level 1 needs fixed slots but no sweep was reserved\n"},
        {"two wheels become none",
         [](RunSettings&, AmrModel& a) {
             // The model is made to hold two wheel records per level while the update brings none.
             // The line names level 0 because the levels are checked from the coarsest on.
             for (auto& level : a.wheel_records) level.resize(2);
         },
         {}, same, "CPU patch unavailable: level 0 wheel or motion buffer capacity changed\n"},
    };
    for (const Case& c : cases) {
        RunSettings settings = sphere_80mm();
        // The cases share one model, so the wheel records are saved here and put back after the
        // update, together with the verify flag. The settings are rebuilt for each case and need
        // no restoring.
        const auto kept_records = m.wheel_records;
        c.change(settings, m);
        const Outcome outcome = update(model, settings, c.parts, c.geometry);
        m.verify = false;
        m.wheel_records = kept_records;
        // A refusal is not an error: the call must succeed and return false.
        ASSERT_TRUE(outcome.result.has_value()) << c.name << ": " << outcome.result.error();
        EXPECT_FALSE(*outcome.result) << c.name;
        EXPECT_EQ(outcome.out, c.line) << c.name;
        EXPECT_EQ(m.physical.model_position, center_before) << c.name;
    }
    EXPECT_EQ(test::read_words(m.device, m.levels[1].links), links_before);

    // Another cell size moves the grid: both centres are named.
    RunSettings finer = sphere_80mm();
    finer.tunnel.smallest_cell_mm = 70.0;
    const Outcome moved = update(model, finer, {}, same);
    ASSERT_TRUE(moved.result.has_value()) << moved.result.error();
    EXPECT_FALSE(*moved.result);
    const std::string number = R"(-?\d+\.\d+(e-?\d+)?)";
    const std::string center = R"(\[)" + number + ", " + number + ", " + number + R"(\])";
    EXPECT_TRUE(std::regex_match(moved.out, std::regex("CPU patch unavailable: grid or refinement layout changed \\(old "
                                                       "center " + center + ", new center " + center + "\\)\n")))
        << moved.out;
    // The pattern accepts any numbers; this ties the old centre to the value the model really
    // holds.
    EXPECT_NE(moved.out.find(center_text(center_before)), std::string::npos) << moved.out;

    // Timing: a refusal at the per-level checks has passed only the first phase.
    ScopedEnv timing("KESTRUM_SWAP_TIMING", "");
    // The changed coarse mask passes the session and layout checks, so the time of the first phase
    // is printed before level 0 is refused. No later phase may print a line.
    const Outcome timed = update(model, sphere_80mm(), {}, coarse_mask_changed);
    EXPECT_TRUE(std::regex_match(timed.out, std::regex("CPU PATCH checks \\+ validate \\d+ ms\n"
                                                       "CPU patch unavailable: level 0 needs fixed slots but no "
                                                       "sweep was reserved\n")))
        << timed.out;
}

TEST(AmrModelUpdateGpu, ShiftedModelPatchesOnlyChangedRecordsAndRescalesCoefficients) {
    FastMidModel model = build_fast_sphere();
    AmrModel& m = *model.multi_level();
    const test::TestGpu& gpu = test::process_test_gpu();
    std::vector<LevelGeometry> next = stored_geometry(m);
    LevelGeometry& fine = next[1];
    // Two different boundary cells of the fine level: the record of the first is changed, that of
    // the second must stay untouched.
    const std::size_t changed = boundary_cell(fine, 0);
    const std::size_t kept = boundary_cell(fine, changed + 1);
    const std::uint32_t r = fine.mask[changed] - 2, r_kept = fine.mask[kept] - 2;
    // A record has 7 link words and 27 link fractions, and a cell has one normal. One value of
    // each is altered in record r, while mask, solid and skip stay equal, so no fixed slots are
    // needed and the patch can apply.
    fine.links[7 * r + 3] ^= 0x00010000u;
    fine.cell_normal[changed].first ^= 0x00000101u;
    fine.link_fractions[27 * r] = 0.125f;

    // Marks where nothing may be written: the unchanged record and its normal.
    const std::vector<std::uint32_t> marker(7, 0xDEADBEEFu);
    // The marker goes to the GPU buffers only. The model's stored geometry still equals the new
    // one for this record, so a patch that writes just the differences leaves the marker alone.
    // Offsets are in bytes: 7 words of 4 bytes make 28 per link record.
    test::write_words(gpu.queue, m.levels[1].links, marker, 28ull * r_kept);
    test::write_words(gpu.queue, m.levels[1].normals, {0xDEADBEEFu}, 4ull * r_kept);

    // A shift of a quarter cell along x keeps every level where it was.
    RunSettings shifted = sphere_80mm();
    shifted.tunnel.model_shift = {0.25 * m.physical.dx, 0.0, 0.0};
    const auto center_before = m.physical.model_position;
    // Copied before the update, so the expected scales below do not depend on what the update
    // writes into the model.
    const double u = m.physical.lattice_speed, dx = m.physical.dx, length = shifted.tunnel.reference_length;
    // A model built with frontal area 0: its scale was made with the reference length squared.
    m.frontal_area = 0.0;
    m.coefficient_scale = 0.5 * u * u * length * length / (dx * dx);
    constexpr double area = 0.75;

    ScopedEnv timing("KESTRUM_SWAP_TIMING", "1");
    const Outcome applied = update(model, shifted, {}, next, {true, area});
    ASSERT_TRUE(applied.result.has_value()) << applied.result.error();
    EXPECT_TRUE(*applied.result) << applied.out;
    // An applied update passes through all five phases, and each prints its time in this order.
    EXPECT_TRUE(std::regex_match(applied.out, std::regex("CPU PATCH checks \\+ validate \\d+ ms\n"
                                                         "CPU PATCH moving words \\+ wheels \\d+ ms\n"
                                                         "CPU PATCH frontal area \\d+ ms\n"
                                                         "CPU PATCH fixed slots \\(diff, GPU patch, refill, remap\\) "
                                                         "\\d+ ms\n"
                                                         "CPU PATCH writes \\+ submit \\d+ ms\n")))
        << applied.out;

    // The shift is a length and the position is in cells: 0.25 * dx divided by dx adds 0.25.
    EXPECT_DOUBLE_EQ(m.physical.model_position[0], center_before[0] + 0.25);
    EXPECT_EQ(m.physical.model_position[1], center_before[1]);
    // The given area takes the place of the squared reference length in the scale; the other
    // factors stay the same.
    EXPECT_DOUBLE_EQ(m.coefficient_scale, 0.5 * u * u * area / (dx * dx));
    EXPECT_EQ(m.frontal_area, area);

    const std::vector<std::uint32_t> links = test::read_words(m.device, m.levels[1].links);
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(links[7 * r + i], fine.links[7 * r + i]) << i;
        // If the whole buffer were uploaded again, the marker would be overwritten with the
        // record's real words.
        EXPECT_EQ(links[7 * r_kept + i], 0xDEADBEEFu) << "unchanged record " << i << " rewritten";
    }
    const std::vector<std::uint32_t> normals = test::read_words(m.device, m.levels[1].normals);
    EXPECT_EQ(normals[r], fine.cell_normal[changed].first);
    EXPECT_EQ(normals[r_kept], 0xDEADBEEFu);
    // The stored copy must follow the GPU, because the next update finds its differences against
    // it.
    const LevelGeometry& stored = m.level_records[1].geometry;
    EXPECT_EQ(stored.links, fine.links);
    EXPECT_EQ(stored.link_fractions, fine.link_fractions);
    EXPECT_EQ(stored.cell_normal, fine.cell_normal);

    // Back to a frontal area of 0: the reference length squared again.
    const Outcome back = update(model, shifted, {}, next, {true, 0.0});
    ASSERT_TRUE(back.result.has_value() && *back.result) << back.out;
    EXPECT_DOUBLE_EQ(m.coefficient_scale, 0.5 * u * u * length * length / (dx * dx));
    EXPECT_EQ(m.frontal_area, length * length);
}

TEST(AmrModelUpdate, CenterTextIsShortestRoundTripWithADecimal) {
    // Whole numbers keep a ".0", so each printed number can be told from an integer.
    EXPECT_EQ(center_text({12.0, 0.5, -3.25}), "[12.0, 0.5, -3.25]");
    // The notation changes with the magnitude: 0.0001 and 9999999999999998.0 are written out,
    // while 1e-5 and 1e16 take an exponent and then need no decimal point.
    EXPECT_EQ(center_text({1e-5, 0.0, 1e16}), "[1e-5, 0.0, 1e16]");
    EXPECT_EQ(center_text({0.0001, -2.5e-7, 9999999999999998.0}), "[0.0001, -2.5e-7, 9999999999999998.0]");
    // 0.1 + 0.2 is not the double nearest to 0.3, so 17 digits are needed to read the same value
    // back. The sign of a negative zero is kept too.
    EXPECT_EQ(center_text({0.1 + 0.2, 1.5e300, -0.0}), "[0.30000000000000004, 1.5e300, -0.0]");
}

}  // namespace
}  // namespace kestrum
