/*
 * Turns lists of cell changes into byte writes for a level's mask, link and normal buffers and
 * checks the offsets, the bytes and the refusals. The helpers build a level of 100 cells with ten
 * slots, its three buffers and single changes; the tests hand these to the planner or to the call
 * that also writes through the GPU queue. Planning results are compared as data, while the last
 * two tests read the buffers back from the device. Merging of neighbouring writes is a flag in the
 * planner calls but follows an environment variable on the queue path, so the test comparing both
 * modes sets and clears that variable.
 */
#include "amr/geometry_patch_gpu_production.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "gpu/gpu_test_helpers.hpp"
#include "shared_gpu_fixture.hpp"

namespace kestrum {
namespace {

// COPY_DST lets the queue write into the buffers and COPY_SRC lets the tests read them back. A
// buffer with STORAGE alone is refused by the planner.
constexpr std::uint32_t kRw = gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_DST | gpu::BufferUsage::COPY_SRC;

// 100 cells; cells 10 … 19 own slots 0 … 9.
SlotLayout ten_slots() {
    // Resizing leaves the other 90 entries without a value, which is how a cell with no slot is
    // marked. Cell 13, for example, owns slot 3, while cells 9 and 20 own none.
    SlotLayout layout;
    layout.slots.resize(100);
    for (std::uint32_t c = 10; c < 20; ++c) layout.slots[c] = c - 10;
    layout.dims = {100, 1, 1};
    layout.box_slots = 10;
    return layout;
}

// A link record is attached only on request, so a change to a wall can also be built without one
// and must then be refused. The seventh word repeats the cell number, which shows a record that
// landed in the wrong slot.
CellChange change(std::uint64_t cell, std::uint8_t from, std::uint8_t to, bool record = false,
                  std::uint32_t wall_word = 0) {
    CellChange c;
    c.cell = cell;
    c.old_class = from;
    c.new_class = to;
    if (record) c.link_record = std::array<std::uint32_t, 7>{1, 2, 3, 4, 5, 6, std::uint32_t(cell)};
    c.wall_word = wall_word;
    return c;
}

struct LevelBuffers {
    gpu::Buffer mask, links, normals;
};

// Sizes follow the data: 4 bytes of mask per cell, 28 bytes of links (seven words) and 4 bytes of
// normals per slot. The defaults give 400, 280 and 40 bytes. `links_less` is counted in bytes, so
// 1 makes a links buffer that misses its last byte.
LevelBuffers level_buffers(std::uint64_t cells = 100, std::uint64_t slots = 10, std::uint64_t links_less = 0,
                           std::uint32_t usage = kRw) {
    const gpu::Device& device = test::process_test_gpu().device;
    return {test::make_buffer(device, 4 * cells, usage), test::make_buffer(device, 28 * slots - links_less, usage),
            test::make_buffer(device, 4 * slots, usage)};
}

// The level receives the address of `slots`, so the layout has to outlive the returned value.
PatchLevel patch_level(const LevelBuffers& b, const SlotLayout& slots, std::span<const CellChange> changes) {
    return {b.mask, b.links, b.normals, &slots, changes};
}

// The least significant byte comes first, so 0xBEEF becomes EF BE 00 00. Expected bytes are thus
// spelled out independently of the host's own byte order.
std::vector<std::uint8_t> word_bytes(std::initializer_list<std::uint32_t> words) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t w : words)
        for (int k = 0; k < 4; ++k) bytes.push_back(std::uint8_t(w >> (8 * k)));
    return bytes;
}

TEST(MergeByteWrites, RunsFollowTheSortedOffsets) {
    // `writes` stands in call order, which matters where writes overlap; `runs` is the expected
    // result in rising offset order.
    struct Case {
        const char* name;
        std::vector<ByteRun> writes;
        std::vector<ByteRun> runs;
    };
    using B = std::vector<std::uint8_t>;
    // In the second case bytes 0 to 3, 4 to 5 and 6 join into one run of seven. In the fourth, the
    // write at 1 covers bytes 1 to 3 and extends the run by one. The last case needs a stable
    // sort: both writes at 8 keep their order, so 6 replaces only the first 5 and leaves {6, 5}.
    const std::vector<Case> cases = {
        {"one write", {{12, B{1, 2}}}, {{12, B{1, 2}}}},
        {"adjacent after sorting", {{4, B{2, 2}}, {0, B{1, 1, 1, 1}}, {6, B{3}}}, {{0, B{1, 1, 1, 1, 2, 2, 3}}}},
        {"a gap starts a new run", {{0, B{1}}, {2, B{2}}}, {{0, B{1}}, {2, B{2}}}},
        {"a later write inside the run wins and grows it", {{0, B{1, 1, 1}}, {1, B{9, 9, 9}}}, {{0, B{1, 9, 9, 9}}}},
        {"equal offsets keep their order", {{8, B{5, 5}}, {8, B{6}}, {0, B{7}}}, {{0, B{7}}, {8, B{6, 5}}}},
    };
    for (const Case& c : cases) {
        const std::vector<ByteRun> runs = merge_byte_writes(c.writes);
        // The size has to match before the loop indexes both lists with the same k.
        ASSERT_EQ(runs.size(), c.runs.size()) << c.name;
        for (std::size_t k = 0; k < runs.size(); ++k) {
            EXPECT_EQ(runs[k].offset, c.runs[k].offset) << c.name;
            EXPECT_EQ(runs[k].bytes, c.runs[k].bytes) << c.name;
        }
    }
}

TEST(PlanGpuPatchWrites, NeighbouringMaskWordsMergeUnlessSwitchedOff) {
    const SlotLayout slots = ten_slots();
    const LevelBuffers b = level_buffers();
    // The cells are consecutive, so their mask words occupy bytes 40 to 51 without a gap. None of
    // the changes involves a wall, so neither links nor normals appear in the plan.
    const std::vector<CellChange> changes{change(10, kCellSolid, kCellFluid), change(11, kCellSolid, kCellFluid),
                                          change(12, kCellFluid, kCellSolid)};
    const std::vector<PatchLevel> levels{patch_level(b, slots, changes)};

    const auto merged = plan_gpu_patch_writes(levels, true);
    ASSERT_TRUE(merged.has_value());
    ASSERT_EQ(merged->size(), 1u);
    EXPECT_EQ((*merged)[0].target, PatchTarget::Mask);
    EXPECT_EQ((*merged)[0].offset, 40u);
    EXPECT_EQ((*merged)[0].bytes, word_bytes({0, 0, 1}));

    // With merging off each mask word stays a write of its own, at offsets 40, 44 and 48.
    const auto single = plan_gpu_patch_writes(levels, false);
    ASSERT_TRUE(single.has_value());
    ASSERT_EQ(single->size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ((*single)[k].offset, 40u + 4 * k);
        EXPECT_EQ((*single)[k].bytes.size(), 4u);
    }
}

TEST(PlanGpuPatchWrites, WordsWrittenPerKindOfChange) {
    const SlotLayout slots = ten_slots();
    const LevelBuffers b = level_buffers();
    struct Expected {
        PatchTarget target;
        std::uint64_t offset;
        std::vector<std::uint8_t> bytes;
    };
    struct Case {
        const char* name;
        CellChange change;
        std::vector<Expected> writes;
    };
    // Seven words of 0x7F7F7F7F, the content of a slot whose cell is not a wall.
    const std::vector<std::uint8_t> neutral(28, 0x7f);
    // Mask offsets are 4 times the cell; link and normal offsets are 28 and 4 times the slot. Cell
    // 15 owns slot 5, giving 60, 140 and 20, and its mask word is 5 + 2 because 0 and 1 already
    // mean fluid and solid. A cell that stops being a wall gets its record and normal reset,
    // whereas a change between fluid and solid touches the mask only and therefore needs no slot.
    const std::vector<Case> cases = {
        {"boundary to fluid",
         change(13, kCellBoundary, kCellFluid),
         {{PatchTarget::Mask, 52, word_bytes({0})},
          {PatchTarget::Links, 3 * 28, neutral},
          {PatchTarget::Normals, 12, word_bytes({0})}}},
        {"solid to fluid", change(13, kCellSolid, kCellFluid), {{PatchTarget::Mask, 52, word_bytes({0})}}},
        {"fluid to solid outside the slots", change(50, kCellFluid, kCellSolid), {{PatchTarget::Mask, 200, word_bytes({1})}}},
        {"boundary to boundary",
         change(15, kCellBoundary, kCellBoundary, true, 0xBEEF),
         {{PatchTarget::Mask, 60, word_bytes({5 + 2})},
          {PatchTarget::Links, 5 * 28, word_bytes({1, 2, 3, 4, 5, 6, 15})},
          {PatchTarget::Normals, 20, word_bytes({0xBEEF})}}},
        {"solid to boundary",
         change(19, kCellSolid, kCellBoundary, true, 7),
         {{PatchTarget::Mask, 76, word_bytes({9 + 2})},
          {PatchTarget::Links, 9 * 28, word_bytes({1, 2, 3, 4, 5, 6, 19})},
          {PatchTarget::Normals, 36, word_bytes({7})}}},
    };
    for (const Case& c : cases) {
        const std::vector<CellChange> changes{c.change};
        const std::vector<PatchLevel> levels{patch_level(b, slots, changes)};
        const auto plan = plan_gpu_patch_writes(levels, true);
        ASSERT_TRUE(plan.has_value()) << c.name;
        ASSERT_EQ(plan->size(), c.writes.size()) << c.name;
        // The order of the plan is checked too: mask first, then links, then normals.
        for (std::size_t k = 0; k < c.writes.size(); ++k) {
            EXPECT_EQ((*plan)[k].target, c.writes[k].target) << c.name;
            EXPECT_EQ((*plan)[k].offset, c.writes[k].offset) << c.name;
            EXPECT_EQ((*plan)[k].bytes, c.writes[k].bytes) << c.name;
        }
    }
}

TEST(PlanGpuPatchWrites, AnyIncompatibleLevelStopsEveryLevel) {
    const SlotLayout slots = ten_slots();
    const LevelBuffers good = level_buffers();
    // The links hold 279 of the 280 bytes that ten slots need.
    const LevelBuffers short_links = level_buffers(100, 10, 1);
    const LevelBuffers read_only = level_buffers(100, 10, 0, gpu::BufferUsage::STORAGE);
    const std::vector<CellChange> fine{change(10, kCellSolid, kCellFluid)};
    struct Case {
        const char* name;
        std::vector<CellChange> last;  // changes of level 2
        const LevelBuffers* last_buffers;
        const char* error;
    };
    // Only cells 10 to 19 own slots, so cell 40 cannot become a wall or stop being one, and cell
    // 100 is the first index past the grid. The two buffer cases change cell 50, which has no slot
    // and needs no link write, so the refusal shows that whole buffers are checked and not just
    // the bytes to be written.
    const std::vector<Case> cases = {
        {"fluid to boundary without a record", {change(14, kCellFluid, kCellBoundary)}, &good,
         "geometry patch level 2: incompatible cell 14"},
        {"a wall without a slot", {change(40, kCellFluid, kCellBoundary, true)}, &good,
         "geometry patch level 2: incompatible cell 40"},
        {"a wall that leaves a cell without a slot", {change(40, kCellBoundary, kCellFluid)}, &good,
         "geometry patch level 2: incompatible cell 40"},
        {"a cell past the grid", {change(100, kCellFluid, kCellSolid)}, &good,
         "geometry patch level 2: incompatible cell 100"},
        {"links one byte short, no slot touched", {change(50, kCellSolid, kCellFluid)}, &short_links,
         "geometry patch level 2: incompatible buffer capacity or usage"},
        {"buffers without copy destination", {change(50, kCellSolid, kCellFluid)}, &read_only,
         "geometry patch level 2: incompatible buffer capacity or usage"},
    };
    for (const Case& c : cases) {
        // Levels 0 and 1 are valid and come first. The call must still return an error instead of
        // their writes, and the number in the message counts levels from 0.
        const std::vector<PatchLevel> levels{patch_level(good, slots, fine), patch_level(good, slots, fine),
                                             patch_level(*c.last_buffers, slots, c.last)};
        const auto plan = plan_gpu_patch_writes(levels, true);
        ASSERT_FALSE(plan.has_value()) << c.name;
        EXPECT_EQ(plan.error(), c.error) << c.name;
    }
}

TEST(PlanGpuPatchWrites, LevelsWithoutChangesAreNotExamined) {
    const SlotLayout slots = ten_slots();
    // The level has default-constructed buffers and an empty change list. It passes only because
    // the buffer checks are skipped when there is nothing to write.
    const std::vector<PatchLevel> levels{{gpu::Buffer{}, gpu::Buffer{}, gpu::Buffer{}, &slots, {}}};
    const auto plan = plan_gpu_patch_writes(levels, true);
    ASSERT_TRUE(plan.has_value());
    EXPECT_TRUE(plan->empty());
    EXPECT_TRUE(plan_gpu_patch_writes({}, true).has_value());
}

// Holds the environment variable at one value for the length of a scope; a null pointer means
// unset. The destructor removes the variable instead of restoring an earlier value.
struct EnvValue {
    explicit EnvValue(const char* value) {
        if (value) setenv("KESTRUM_PATCH_COALESCE", value, 1);
        else unsetenv("KESTRUM_PATCH_COALESCE");
    }
    ~EnvValue() { unsetenv("KESTRUM_PATCH_COALESCE"); }
};

TEST(PatchCoalesceSwitch, OnlyAnExactZeroTurnsMergingOff) {
    // "00" and " 0" leave merging on, so the text is compared as a whole and not read as a number.
    const std::pair<const char*, bool> cases[] = {{nullptr, true}, {"0", false}, {"00", true}, {" 0", true},
                                                  {"false", true}, {"", true}};
    for (const auto& [value, on] : cases) {
        const EnvValue env(value);
        // The fallback text is needed because a null character pointer must not be streamed.
        EXPECT_EQ(patch_coalesce_enabled(), on) << (value ? value : "(unset)");
    }
}

TEST(ProduceGpuPatchWrites, MergedAndSingleWritesLeaveTheSameBuffers) {
    const test::TestGpu& gpu = test::process_test_gpu();
    const SlotLayout slots = ten_slots();
    // Cell 11 comes before cell 10 on purpose, so the merged pass has to sort the writes before it
    // can join them.
    const std::vector<CellChange> changes{change(11, kCellFluid, kCellSolid), change(10, kCellSolid, kCellFluid),
                                          change(12, kCellFluid, kCellBoundary, true, 0x55),
                                          change(13, kCellBoundary, kCellFluid)};
    std::array<std::vector<std::uint32_t>, 2> results;
    const char* values[] = {nullptr, "0"};
    for (int run = 0; run < 2; ++run) {
        // The first pass runs with the variable unset, hence merged, and the second with "0",
        // hence one write per word. Each pass gets fresh buffers.
        const EnvValue env(values[run]);
        const LevelBuffers b = level_buffers();
        // Filling the buffers with recognisable values shows up stray writes: untouched mask words
        // stay 9, and the 70 link words (ten slots of seven) stay 0x11111111.
        test::write_words(gpu.queue, b.mask, std::vector<std::uint32_t>(100, 9u));
        test::write_words(gpu.queue, b.links, std::vector<std::uint32_t>(70, 0x11111111u));
        const std::vector<PatchLevel> levels{patch_level(b, slots, changes)};
        ASSERT_TRUE(produce_gpu_patch_writes(gpu.queue, levels).has_value());
        results[run] = test::read_words(gpu.device, b.mask);
        const std::vector<std::uint32_t> links = test::read_words(gpu.device, b.links);
        const std::vector<std::uint32_t> normals = test::read_words(gpu.device, b.normals);
        // Slot 2 belongs to cell 12, whose record ends in its cell number. Slot 3 belongs to cell
        // 13, which stopped being a wall and was reset, and slot 4 has no change.
        EXPECT_EQ(links[2 * 7 + 6], 12u);
        EXPECT_EQ(links[3 * 7], 0x7f7f7f7fu);
        EXPECT_EQ(links[4 * 7], 0x11111111u);
        EXPECT_EQ(normals[2], 0x55u);
        // Links go behind the 100 mask words so that one comparison after the loop covers both
        // buffers.
        results[run].insert(results[run].end(), links.begin(), links.end());
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0][10], 0u);
    EXPECT_EQ(results[0][11], 1u);
    // Cell 12 became the wall in slot 2, so its mask word is 2 + 2, while cell 14 next to the
    // changes keeps the fill value.
    EXPECT_EQ(results[0][12], 2u + 2);
    EXPECT_EQ(results[0][14], 9u);
}

TEST(ProduceGpuPatchWrites, AFailingLevelLeavesTheEarlierOnesUnwritten) {
    const test::TestGpu& gpu = test::process_test_gpu();
    const SlotLayout slots = ten_slots();
    const std::vector<CellChange> fine{change(10, kCellSolid, kCellFluid)};
    const std::vector<CellChange> bad{change(14, kCellFluid, kCellBoundary)};
    const LevelBuffers b0 = level_buffers(), b1 = level_buffers(), b2 = level_buffers();
    // The masks start as solid because the valid change would write 0 to cell 10. Reading 1 there
    // afterwards proves that no write of levels 0 and 1 was issued before level 2 failed.
    for (const LevelBuffers* b : {&b0, &b1}) test::write_words(gpu.queue, b->mask, std::vector<std::uint32_t>(100, 1u));
    const std::vector<PatchLevel> levels{patch_level(b0, slots, fine), patch_level(b1, slots, fine),
                                         patch_level(b2, slots, bad)};
    const auto done = produce_gpu_patch_writes(gpu.queue, levels);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "geometry patch level 2: incompatible cell 14");
    EXPECT_EQ(test::read_words(gpu.device, b0.mask)[10], 1u);
    EXPECT_EQ(test::read_words(gpu.device, b1.mask)[10], 1u);
}

}  // namespace
}  // namespace kestrum
