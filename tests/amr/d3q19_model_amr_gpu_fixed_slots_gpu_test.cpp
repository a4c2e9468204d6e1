// The fixed-slot update of a running Mid model of the sample sphere (one refinement level,
// smallest cell 80 mm: 28 × 14 × 14 and 36 × 22 × 22 cells) built with a sweep box, on the
// software driver.
#include "amr/d3q19_model_amr_gpu_fixed_slots.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <fmt/format.h>
#include <regex>
#include <string>
#include <vector>

#include "amr/d3q19_model_amr_gpu_batch.hpp"
#include "amr/d3q19_model_amr_gpu_build.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "support/scoped_env.hpp"
#include "shared_gpu_fixture.hpp"
#include "sphere_run_fixture.hpp"

namespace kestrum {
namespace {

// Patches a small two-level sphere model in place on the test device and reads masks, populations
// and pass counts back to see what the update wrote. build_swept_sphere builds the model with a
// sweep box and throws on failure, because it returns a value and gtest's ASSERT macros need a
// void function. update runs one patch and keeps its printed lines. The test feeds a single model
// an unchanged geometry, three refused ones and then accepted ones, so later steps start from the
// state that earlier ones left.
std::unique_ptr<AmrModel> build_swept_sphere() {
    RunSettings run = sphere_run();
    run.tunnel.smallest_cell_mm = 80.0;
    run.tunnel.levels = 1;
    run.turbulence = 0;
    const test::TestGpu& gpu = test::process_test_gpu();
    // The first axis spans 0.3 against 200 for the others, so the box leaves out cells that the
    // refusal case can change.
    const SweepBox sweep{{0.0, -100.0, -100.0}, {0.3, 100.0, 100.0}};
    testing::internal::CaptureStdout();
    auto model = build_amr_model(run, SolverMode::Mid, false, RefinementOptions{}, gpu.device, gpu.queue, std::nullopt,
                                 std::nullopt, sweep, nullptr);
    // The capture ends before the throw: gtest allows one stdout capture at a time, and one left
    // open would abort the next.
    testing::internal::GetCapturedStdout();
    if (!model) throw std::runtime_error("sphere model: " + model.error());
    return std::make_unique<AmrModel>(std::move(*model));
}

// Copies the CPU records, so a caller can edit the result into a new geometry and still compare
// the model's own records after the update.
std::vector<LevelGeometry> stored_geometry(const AmrModel& m) {
    std::vector<LevelGeometry> levels;
    for (const LevelBuildRecord& record : m.level_records) levels.push_back(record.geometry);
    return levels;
}

// Three outcomes share this type: an error, true for an applied patch, and false for a refused
// one, whose reason is then in `out`.
struct Outcome {
    std::expected<bool, std::string> result;
    std::string out;
};

Outcome update(AmrModel& m, std::span<const LevelGeometry> geometry) {
    testing::internal::CaptureStdout();
    auto result = amr_update_fixed_slots(m, geometry);
    return {std::move(result), testing::internal::GetCapturedStdout()};
}

// x runs fastest, then y, then z: on the 28 × 14 × 14 grid (0, 5, 7) is 28 · (5 + 14 · 7) = 2884.
// The widening to 64 bits comes before the products.
std::uint64_t cell_at(const AmrLevel& level, std::uint64_t x, std::uint64_t y, std::uint64_t z) {
    return x + std::uint64_t{level.dims[0]} * (y + std::uint64_t{level.dims[1]} * z);
}

// Undoes cell_at by division: 2884 % 28 = 0, (2884 / 28) % 14 = 5, 2884 / 392 = 7. The box is
// half-open, so box_end itself lies outside.
bool inside_box(const SlotLayout& layout, const AmrLevel& level, std::uint64_t cell) {
    const std::uint64_t nx = level.dims[0], ny = level.dims[1];
    const std::array<std::int64_t, 3> xyz{static_cast<std::int64_t>(cell % nx),
                                          static_cast<std::int64_t>((cell / nx) % ny),
                                          static_cast<std::int64_t>(cell / (nx * ny))};
    for (std::size_t a = 0; a < 3; ++a)
        if (xyz[a] < layout.box_lo[a] || xyz[a] >= layout.box_end[a]) return false;
    return true;
}

// The first cell of the level that passes `pick`.
template <typename Pick>
std::uint64_t find_cell(const AmrModel& m, std::size_t level, Pick pick) {
    const LevelGeometry& g = m.level_records[level].geometry;
    for (std::uint64_t c = 0; c < g.mask.size(); ++c)
        if (pick(c)) return c;
    // Throwing stops the test here; a returned sentinel would be used as a cell index by the
    // callers.
    throw std::runtime_error("no such cell");
}

// Uncovered cells with a mask value of 2 or more: the wall list of an unchanged level.
std::uint64_t uncovered_walls(const AmrModel& m, std::size_t level) {
    const LevelBuildRecord& record = m.level_records[level];
    std::uint64_t n = 0;
    for (std::uint64_t c = 0; c < record.geometry.mask.size(); ++c)
        n += record.geometry.mask[c] >= 2 && record.covered[c] == 0;
    return n;
}

// Invocation counts of the snap (3) and wall (5) passes in both pass lists.
std::vector<std::uint32_t> wall_pass_counts(const AmrLevel& level) {
    std::vector<std::uint32_t> counts;
    for (const auto& passes : level.passes)
        for (const PassEntry& entry : passes)
            if (entry.pipeline == AmrPass::mid_base_snap || entry.pipeline == AmrPass::mid_base_wall)
                counts.push_back(entry.invocations);
    return counts;
}

// Works out the counts in the order wall_pass_counts collects them, so the two vectors compare
// element by element. The snap pass takes one invocation for each x-z column plus one for each
// wall; the wall pass keeps one idle invocation when there are no walls. For 28 × 14 × 14 cells
// without walls that gives 392 and 1.
std::vector<std::uint32_t> expected_pass_counts(const AmrLevel& level, std::uint32_t walls) {
    std::vector<std::uint32_t> counts;
    for (const auto& passes : level.passes)
        for (const PassEntry& entry : passes) {
            if (entry.pipeline == AmrPass::mid_base_snap) counts.push_back(level.dims[0] * level.dims[2] + walls);
            if (entry.pipeline == AmrPass::mid_base_wall) counts.push_back(std::max(walls, 1u));
        }
    return counts;
}

// `mask` and `solid` describe the same cell and have to agree. A mask of 1 is solid without a
// boundary record; values from 2 up mark a wall cell.
void make_solid(LevelGeometry& g, std::uint64_t cell) {
    g.mask[cell] = 1;
    g.solid[cell] = 1;
}

void make_fluid(LevelGeometry& g, std::uint64_t cell) {
    g.mask[cell] = 0;
    g.solid[cell] = 0;
}

// Writes a mark (65504) over direction 0 of a cell: buffer A, element `cell`, in the device's
// width. Returns the word index, the mark and the bits of the element.
struct RestMark {
    std::uint64_t word = 0;
    std::uint32_t mark = 0;
    // Selects the element inside its word: half of the bits in 16-bit precision, the full word
    // otherwise.
    std::uint32_t bits = 0;
};
RestMark mark_rest_population(const AmrModel& m, std::size_t level, std::uint64_t cell) {
    const bool half = m.device.features().contains(gpu::Feature::ShaderF16);
    const gpu::Buffer& rest = m.levels[level].populations.buffers[0];
    RestMark at;
    // Two half-precision elements share a word, the even cell in the low bits: cell 7 is the upper
    // half of word 3. Both mark patterns encode 65504, the largest finite half float.
    at.word = half ? cell / 2 : cell;
    at.mark = half ? (cell % 2 ? 0x7BFF0000u : 0x00007BFFu) : 0x477FE000u;
    at.bits = half ? (cell % 2 ? 0xFFFF0000u : 0x0000FFFFu) : 0xFFFFFFFFu;
    const std::vector<std::uint32_t> words = test::read_words(m.device, rest);
    // Reads, changes and writes back the word, so the neighbour in the other half keeps its
    // population. The write offset is in bytes, hence 4 · word.
    test::write_words(m.queue, rest, {(words[at.word] & ~at.bits) | at.mark}, 4 * at.word);
    return at;
}

bool still_marked(const AmrModel& m, std::size_t level, const RestMark& at) {
    return (test::read_words(m.device, m.levels[level].populations.buffers[0])[at.word] & at.bits) == at.mark;
}

TEST(AmrFixedSlotsGpu, ChecksBeforeWritingThenPatchesRefillsAndRemaps) {
    std::unique_ptr<AmrModel> model = build_swept_sphere();
    AmrModel& m = *model;
    ASSERT_EQ(m.slot_layouts.size(), 2u);
    ASSERT_TRUE(m.levels[0].slot_wall_list && m.levels[1].slot_wall_list);
    const SlotLayout& fine_slots = m.slot_layouts[1];
    // The sweep is a slab across the flow: the fine level's box leaves cells on both sides.
    ASSERT_GT(fine_slots.box_lo[2], 0);

    // An identical geometry: every list rebuilt and written with its pass counts, nothing
    // refilled, every level remapped to the same numbering.
    {
        // Overwrites the counts with 12345, so that a snap or wall count the update fails to write
        // shows up in the checks below.
        for (AmrLevel& level : m.levels)
            for (auto& passes : level.passes)
                for (PassEntry& entry : passes) entry.invocations = 12345;
        const std::vector<LevelGeometry> same = stored_geometry(m);
        const auto populations = test::read_words(m.device, m.levels[1].populations.buffers[0]);
        // An empty value is enough to turn the timing lines on. The variable is scoped to this
        // block, and later updates are expected to print no timings.
        ScopedEnv timing("KESTRUM_SWAP_TIMING", "");
        const Outcome applied = update(m, same);
        ASSERT_TRUE(applied.result.has_value()) << applied.result.error();
        EXPECT_TRUE(*applied.result);
        EXPECT_TRUE(std::regex_match(applied.out, std::regex("CPU PATCH   diff \\+ SA wall distances \\(parallel\\) \\d+ ms\n"
                                                             "CPU PATCH   wall lists \\d+ ms\n"
                                                             "CPU PATCH   SA wall distances \\d+ ms\n"
                                                             "CPU PATCH   production patch writes \\d+ ms\n"
                                                             "CPU PATCH   refill \\+ bulk bits \\d+ ms\n"
                                                             "CPU PATCH   remap \\(parallel\\) \\d+ ms\n"
                                                             "CPU PATCH   wall list writes \\d+ ms\n")))
            << applied.out;
        // The sphere lies inside the fine box: the coarse wall list is empty.
        EXPECT_EQ(uncovered_walls(m, 0), 0u);
        EXPECT_EQ(wall_pass_counts(m.levels[0]), expected_pass_counts(m.levels[0], 0));
        const auto fine_walls = static_cast<std::uint32_t>(uncovered_walls(m, 1));
        EXPECT_GT(fine_walls, 0u);
        EXPECT_EQ(wall_pass_counts(m.levels[1]), expected_pass_counts(m.levels[1], fine_walls));
        // The numbering is the same and no cell is fresh, so the fine populations must come back
        // bit for bit.
        EXPECT_EQ(test::read_words(m.device, m.levels[1].populations.buffers[0]), populations);
        for (std::size_t l = 0; l < 2; ++l) EXPECT_EQ(m.level_records[l].geometry.mask, same[l].mask);
    }

    // Refusals: nothing is written and the geometry records stay.
    const std::vector<LevelGeometry> before = stored_geometry(m);
    const auto coarse_mask = test::read_words(m.device, m.levels[0].mask);
    const auto fine_mask = test::read_words(m.device, m.levels[1].mask);
    const std::uint64_t outside = find_cell(m, 1, [&](std::uint64_t c) {
        return before[1].mask[c] == 0 && !inside_box(fine_slots, m.levels[1], c);
    });
    std::vector<LevelGeometry> outside_sweep = before;
    make_solid(outside_sweep[1], outside);
    // The cell is fluid and lies in the coarse box, so what is left to refuse it is its place on
    // the x = 0 face.
    const std::uint64_t inlet = cell_at(m.levels[0], 0, 5, 7);
    ASSERT_EQ(before[0].mask[inlet], 0u);
    ASSERT_TRUE(inside_box(m.slot_layouts[0], m.levels[0], inlet));
    std::vector<LevelGeometry> on_inlet = before;
    make_solid(on_inlet[0], inlet);
    const std::uint64_t closing = find_cell(m, 1, [&](std::uint64_t c) {
        return before[1].mask[c] == 0 && m.level_records[1].covered[c] == 0 && inside_box(fine_slots, m.levels[1], c);
    });
    std::vector<LevelGeometry> closed = before;
    make_solid(closed[1], closing);
    // The cell to be closed gets mask 1, which uncovered_walls does not count, yet it takes a
    // place in the list; hence the + 1.
    const std::uint64_t list_length = uncovered_walls(m, 1) + 1;
    // One place short of what `closed` needs, yet enough for the list as it stands.
    m.levels[1].wall_slots = list_length - 1;

    struct Refusal {
        const char* name;
        // A reference, so the three edited geometries have to outlive the table.
        const std::vector<LevelGeometry>& geometry;
        std::string line;
    };
    const Refusal refusals[] = {
        {"outside the sweep", outside_sweep,
         fmt::format("CPU patch unavailable: level 1 cell {} changed outside sweep ([{}, {}, {}], [{}, {}, {}])\n",
                     outside, fine_slots.box_lo[0], fine_slots.box_lo[1], fine_slots.box_lo[2], fine_slots.box_end[0],
                     fine_slots.box_end[1], fine_slots.box_end[2])},
        {"on the inlet", on_inlet, "CPU patch unavailable: level 0 cell [0, 5, 7] changed on an open domain face\n"},
        {"one over capacity", closed,
         fmt::format("CPU patch unavailable: level 1 wall list {} > capacity {}\n", list_length, list_length - 1)},
    };
    for (const Refusal& r : refusals) {
        const Outcome refused = update(m, r.geometry);
        // A refusal is a normal result: the call succeeds with false and prints one line saying
        // why.
        ASSERT_TRUE(refused.result.has_value()) << r.name << ": " << refused.result.error();
        EXPECT_FALSE(*refused.result) << r.name;
        EXPECT_EQ(refused.out, r.line) << r.name;
        for (std::size_t l = 0; l < 2; ++l) EXPECT_EQ(m.level_records[l].geometry.mask, before[l].mask) << r.name;
    }
    EXPECT_EQ(test::read_words(m.device, m.levels[0].mask), coarse_mask);
    EXPECT_EQ(test::read_words(m.device, m.levels[1].mask), fine_mask);

    // A wall list exactly at capacity applies; the closed cell joins the list.
    m.levels[1].wall_slots = list_length;
    const Outcome at_capacity = update(m, closed);
    ASSERT_TRUE(at_capacity.result.has_value()) << at_capacity.result.error();
    EXPECT_TRUE(*at_capacity.result) << at_capacity.out;
    EXPECT_EQ(at_capacity.out, "");
    EXPECT_EQ(wall_pass_counts(m.levels[1]),
              expected_pass_counts(m.levels[1], static_cast<std::uint32_t>(list_length)));
    EXPECT_EQ(test::read_words(m.device, m.levels[1].mask)[closing], 1u);
    EXPECT_EQ(m.level_records[1].geometry.mask[closing], 1u);

    // A covered coarse cell turning fluid is neither refilled nor reset.
    std::vector<LevelGeometry> covered_open = stored_geometry(m);
    const std::uint64_t covered_cell = find_cell(m, 0, [&](std::uint64_t c) {
        return covered_open[0].mask[c] == 1 && m.level_records[0].covered[c] != 0 &&
               inside_box(m.slot_layouts[0], m.levels[0], c);
    });
    make_fluid(covered_open[0], covered_cell);
    // Set before the update, so a refill of this cell would overwrite it.
    const RestMark covered_mark = mark_rest_population(m, 0, covered_cell);
    const Outcome covered = update(m, covered_open);
    ASSERT_TRUE(covered.result.has_value() && *covered.result) << covered.out;
    EXPECT_TRUE(still_marked(m, 0, covered_mark)) << "a covered cell is not refilled";
    // The mark goes again: code 0 stands for the direction's weight.
    test::write_words(m.queue, m.levels[0].populations.buffers[0],
                      {test::read_words(m.device, m.levels[0].populations.buffers[0])[covered_mark.word] &
                       ~covered_mark.bits},
                      4 * covered_mark.word);

    // A fine wall cell opening up is refilled, and the flow runs on.
    std::vector<LevelGeometry> opened = stored_geometry(m);
    // As an uncovered wall inside the box, this cell has to be given populations when it turns
    // fluid; as a wall it has no flow state of its own to go on from.
    const std::uint64_t opening = find_cell(m, 1, [&](std::uint64_t c) {
        return opened[1].mask[c] >= 2 && m.level_records[1].covered[c] == 0 && inside_box(fine_slots, m.levels[1], c);
    });
    make_fluid(opened[1], opening);
    const RestMark fresh = mark_rest_population(m, 1, opening);
    const Outcome refilled = update(m, opened);
    ASSERT_TRUE(refilled.result.has_value() && *refilled.result) << refilled.out;
    EXPECT_FALSE(still_marked(m, 1, fresh)) << "the fresh node got its populations";
    EXPECT_EQ(m.level_records[1].geometry.mask[opening], 0u);
    testing::internal::CaptureStderr();
    // Stepping twice shows that the model still runs after the whole series of patches, with the
    // rebuilt lists and the refilled cell in use.
    for (int batch = 0; batch < 2; ++batch) {
        auto stepped = amr_step_batch(m, 2);
        EXPECT_TRUE(stepped) << stepped.error();
    }
    testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace kestrum
