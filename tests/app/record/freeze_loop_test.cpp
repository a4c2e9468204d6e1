// The Freeze loop's rules without a GPU: factor, capacity, device check, record interval,
// dispatch sizes, the ring's bookkeeping, the panels' estimate and the unsaved-work count.
#include "app/record/freeze_loop.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/project/unsaved_work.hpp"
#include "app/shell/settings.hpp"

namespace kestrum {
namespace {

using Dims = std::array<std::uint32_t, 3>;

// The text is read as a whole number and held between 1 and 4, so "9" gives 4 and "0" gives 1.
// Text that is no whole number, such as "x" or "2.0", falls back to 1. Only "auto" looks at the
// memory.
TEST(FreezeFactor, FollowsTheResolutionTextAndTheBudgets) {
    const std::vector<Dims> four_million{{200, 200, 100}};  // 32,000,000 bytes at full resolution
    struct Case {
        std::string resolution;
        std::uint64_t in_use;
        std::uint32_t factor;
    };
    const Case cases[] = {
        {"auto", 1'000'000'000, 1}, {"auto", 7'900'000'000, 4}, {"3", 0, 3}, {"+2", 0, 2}, {"9", 0, 4},
        {"0", 0, 1},                {"x", 0, 1},                {"2.0", 0, 1}, {"", 0, 1},  {"4", 0, 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(freeze_choose_factor(c.resolution, four_million, 100.0, 8.0, c.in_use), c.factor)
            << "\"" << c.resolution << "\" with " << c.in_use << " bytes in use";
    // Sixteen frames must fit the room: at 4.5 GB in use sixteen full frames (512 MB) do
    // not fit the 0.5 GB left, sixteen half-resolution ones (64 MB) do.
    EXPECT_EQ(freeze_choose_factor("auto", four_million, 100.0, 8.0, 4'500'000'000), 2);
    // A frame above the MB limit is reduced however much room there is.
    EXPECT_EQ(freeze_choose_factor("auto", four_million, 31.0, 1000.0, 0), 2);
    // Without levels there is nothing to reduce, so the factor stays 1.
    EXPECT_EQ(freeze_choose_factor("auto", {}, 100.0, 8.0, 0), 1);
}

// The capacity is the memory divided by the frame size, held between 2 and 256 frames: 1 GB over
// 10 MB gives 100, and over 800 MB the single frame that fits is raised to 2. The memory has
// limits too: 0.0 GB counts as 0.1 GB, which is 100 frames of 1 MB, and 100 GB as 64 GB. A frame
// size of zero gives the largest capacity instead of a division by zero.
TEST(FreezeFactor, CapacityFollowsPlaybackMemory) {
    struct Case {
        double ram_gb;
        std::uint64_t frame;
        std::uint64_t capacity;
    };
    const Case cases[] = {{1.0, 10'000'000, 100}, {1.0, 1'000, 256},   {1.0, 800'000'000, 2},
                          {1.0, 0, 256},          {0.0, 1'000'000, 100}, {100.0, 1'000'000'000, 64}};
    for (const Case& c : cases)
        EXPECT_EQ(freeze_capacity(c.ram_gb, c.frame), c.capacity) << c.ram_gb << " GB, frames of " << c.frame;
}

// The factor doubles from its starting value, 1, 2, 4 or 3, 6, until five frames of the largest
// level fit, and a size equal to the limit still fits. At 1,000 bytes factor 4 needs 1,080 and is
// refused, although a further doubling to 8 would need only 320, so the search ends at 4 or, from
// 3, at 6.
TEST(FreezeFactor, DeviceCheckRaisesTheFactorUntilFramesFitOneBinding) {
    // Five coarse frames of a 10³ level: 40,000 bytes at f = 1, 5,000 at 2, 2,560 at 3,
    // 1,080 at 4, 320 at 6.
    const std::vector<Dims> level{{10, 10, 10}};
    struct Case {
        std::uint32_t from;
        std::uint64_t limit;
        std::uint32_t factor;  // 0: refused
        std::uint32_t refused_at = 0;
    };
    const Case cases[] = {
        {1, 40'000, 1}, {1, 39'999, 2}, {1, 4'999, 4}, {2, 4'999, 4}, {3, 2'559, 6},
        {4, 1'080, 4},  {1, 1'000, 0, 4}, {3, 319, 0, 6}, {2, 1'000, 0, 4},
    };
    for (const Case& c : cases) {
        const auto got = freeze_device_factor(c.from, level, c.limit);
        if (c.factor != 0) {
            ASSERT_TRUE(got.has_value()) << c.from << " under " << c.limit << ": " << got.error();
            EXPECT_EQ(*got, c.factor) << c.from << " under " << c.limit;
        } else {
            ASSERT_FALSE(got.has_value()) << c.from << " under " << c.limit;
            EXPECT_EQ(got.error(), "Freeze: a refinement level is too large for this GPU (factor " +
                                       std::to_string(c.refused_at) + ")");
        }
    }
    // Only the largest level decides.
    const std::vector<Dims> two{{2, 2, 2}, {10, 10, 10}};
    // A refusal would show up as 0, which is never a valid factor.
    EXPECT_EQ(freeze_device_factor(1, two, 39'999).value_or(0), 2u);
}

TEST(FreezeFactor, RecordIntervalAndDispatchSizes) {
    // An interval of 0.0 asks the function to choose one from the factor and the speed, and
    // doubling the factor halves the 40 steps to 20. A given interval is rounded to whole steps
    // instead. Neither way goes below 1.
    EXPECT_EQ(freeze_record_interval(0.0, 1, 0.05), 40u);
    EXPECT_EQ(freeze_record_interval(0.0, 2, 0.05), 20u);
    EXPECT_EQ(freeze_record_interval(3.6, 1, 0.05), 4u);
    EXPECT_EQ(freeze_record_interval(2.5, 1, 0.05), 3u);  // halves away from zero
    EXPECT_EQ(freeze_record_interval(0.2, 1, 0.05), 1u);
    EXPECT_EQ(freeze_record_interval(0.0, 3, 0.4), 1u);

    // One group covers 128 items, and zero items still get one group. When the groups exceed the
    // limit in x, they are spread over rows: 300 items need 3 groups, which under a limit of 2
    // become 2 by 2. The last case needs 70,312,500 groups, and divided by 65,535 that rounds up
    // to 1,073 rows.
    struct Case {
        std::uint64_t items;
        std::uint32_t limit;
        std::array<std::uint32_t, 2> groups;
    };
    const Case cases[] = {{0, 65535, {1, 1}},       {128, 65535, {1, 1}},   {129, 65535, {2, 1}},
                          {1000, 65535, {8, 1}},    {300, 2, {2, 2}},       {5 * 128, 2, {2, 3}},
                          {9'000'000'000, 65535, {65535, 1073}}};
    for (const Case& c : cases)
        EXPECT_EQ(freeze_dispatch_size(c.items, c.limit), c.groups) << c.items << " items, limit " << c.limit;
}

TEST(FreezeFactor, CoarseDimsAndFrameSize) {
    // Each side is divided by the factor and rounded up, so 5 over 2 gives 3 and a side of 1 never
    // drops to 0.
    EXPECT_EQ(freeze_coarse_dims({5, 5, 5}, 2), (Dims{3, 3, 3}));
    EXPECT_EQ(freeze_coarse_dims({8, 1, 9}, 4), (Dims{2, 1, 3}));
    const std::vector<Dims> levels{{5, 5, 5}, {4, 4, 4}};
    // At factor 2 the levels shrink to 27 and 8 coarse cells, and at 8 bytes a cell the frame
    // takes 280 bytes.
    EXPECT_EQ(freeze_frame_size(levels, 2), 8u * (27 + 8));
    EXPECT_EQ(freeze_frame_size(levels, 1), 8u * (125 + 64));
}

// A loop without GPU objects: levels of the given coarse cell counts and empty slots.
FreezeLoop ring(std::uint64_t capacity, std::vector<std::uint64_t> coarse_cells) {
    FreezeLoop loop;
    loop.capacity = capacity;
    // A step of -1 marks a slot that holds no frame.
    loop.slot_steps.assign(capacity, -1);
    for (auto cells : coarse_cells) {
        FreezeLevel level;
        level.coarse_cells = cells;
        level.slots.assign(capacity, std::nullopt);
        loop.levels.push_back(std::move(level));
        loop.frame_bytes += 8 * cells;
    }
    return loop;
}

// Stores frame `value` (every byte equal to it) with its step at the cursor, as a capture does.
void store_at_cursor(FreezeLoop& loop, std::uint8_t value, std::int64_t step) {
    const std::vector<std::uint8_t> bytes(loop.frame_bytes, value);
    // The step has to be set after the store, because freeze_store_frame resets the slot's step to
    // -1.
    ASSERT_TRUE(freeze_store_frame(loop, loop.cursor, bytes));
    loop.slot_steps[loop.cursor] = step;
    loop.cursor = (loop.cursor + 1) % loop.capacity;
    // Once the ring is full the count stays at the capacity, while the cursor goes on overwriting
    // the oldest slot.
    loop.count = std::min(loop.count + 1, loop.capacity);
}

// The steps of the frames are known before their data arrives, so count and slot_steps are filled
// while the slots stay empty. The capacity is the number of steps but at least 2, and an interval
// of 0 becomes 1.
TEST(FreezeRing, ResetMakesAContainerForKnownFrames) {
    FreezeLoop loop = ring(5, {2, 3});
    store_at_cursor(loop, 7, 100);
    loop.gpu_slots = {0, 1, 2, 3};
    const std::int64_t steps[] = {40};
    freeze_reset(loop, steps, 0);
    EXPECT_EQ(loop.capacity, 2u);
    EXPECT_EQ(loop.count, 1u);
    EXPECT_EQ(loop.cursor, 0u);
    EXPECT_EQ(loop.interval, 1u);
    EXPECT_EQ(loop.slot_steps, (std::vector<std::int64_t>{40, -1}));
    for (const auto& level : loop.levels) {
        ASSERT_EQ(level.slots.size(), 2u);
        EXPECT_FALSE(level.slots[0] || level.slots[1]);
    }
    // The slots have been replaced, so nothing on the GPU may still count as a copy of them.
    EXPECT_EQ(loop.gpu_slots, (std::array<std::int64_t, 4>{-1, -1, -1, -1}));
    freeze_reset(loop, std::vector<std::int64_t>{1, 2, 3}, 12);
    EXPECT_EQ(loop.capacity, 3u);
    EXPECT_EQ(loop.interval, 12u);
}

// A level is taken whole or not at all, and the first one cut short makes the rest zero too. Of 34
// bytes, 16 fill level 0; the 18 left are too few for the 24 of level 1, and level 2 does not take
// them instead. The slot is filled in each level even so.
TEST(FreezeRing, StoreFrameFillsLevelsInOrderAndZeroesWhatTheBytesDoNotReach) {
    // Levels of 2, 3 and 1 coarse cells: 16, 24 and 8 bytes.
    struct Case {
        const char* name;
        std::size_t bytes;
        std::array<bool, 3> from_input;
    };
    const Case cases[] = {{"no bytes", 0, {false, false, false}},
                          {"a whole frame", 48, {true, true, true}},
                          {"level 1 cut short; level 2 zero though 8 bytes are left", 16 + 10 + 8, {true, false, false}},
                          {"level 0 cut short", 10, {false, false, false}}};
    for (const Case& c : cases) {
        FreezeLoop loop = ring(3, {2, 3, 1});
        loop.gpu_slots = {1, 0, 1, 2};
        std::vector<std::uint8_t> bytes(c.bytes);
        // The values start at 1, so no input byte is zero and a zero word can only come from the
        // filling.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
        ASSERT_TRUE(freeze_store_frame(loop, 1, bytes));
        std::size_t offset = 0;
        for (std::size_t l = 0; l < 3; ++l) {
            ASSERT_TRUE(loop.levels[l].slots[1].has_value()) << c.name;
            const auto& words = *loop.levels[l].slots[1];
            ASSERT_EQ(words.size(), 2 * loop.levels[l].coarse_cells) << c.name;
            for (std::size_t w = 0; w < words.size(); ++w) {
                std::uint32_t want = 0;
                // The bytes of a word come lowest first: 1, 2, 3, 4 become 0x04030201.
                if (c.from_input[l])
                    for (int b = 0; b < 4; ++b) want |= std::uint32_t{bytes[offset + 4 * w + b]} << (8 * b);
                EXPECT_EQ(words[w], want) << c.name << ", level " << l << ", word " << w;
            }
            if (c.from_input[l]) offset += 8 * loop.levels[l].coarse_cells;
            EXPECT_FALSE(loop.levels[l].slots[0] || loop.levels[l].slots[2]) << c.name;
        }
        // The GPU slots that held ring slot 1 must upload it again.
        EXPECT_EQ(loop.gpu_slots, (std::array<std::int64_t, 4>{-1, 0, -1, 2})) << c.name;
        // The slot has data but no step yet; the caller sets that after the store.
        EXPECT_EQ(loop.slot_steps[1], -1) << c.name;
    }
}

TEST(FreezeRing, FrameBytesAreTheLevelsWordsInOrder) {
    FreezeLoop loop = ring(2, {1, 2});
    std::vector<std::uint8_t> bytes(24);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(3 * i + 1);
    ASSERT_TRUE(freeze_store_frame(loop, 0, bytes));
    EXPECT_EQ(freeze_frame_bytes(loop, 0), bytes);
    EXPECT_FALSE(freeze_frame_bytes(loop, 1).has_value());
    // With one level missing the whole frame is refused, not returned in part.
    loop.levels[1].slots[0].reset();
    EXPECT_FALSE(freeze_frame_bytes(loop, 0).has_value());
}

TEST(FreezeRing, StoredFramesStartAtTheCursorOnceTheRingWrapped) {
    FreezeLoop loop = ring(3, {1});
    store_at_cursor(loop, 1, 10);
    store_at_cursor(loop, 2, 20);
    using Frames = std::vector<std::pair<std::uint64_t, std::int64_t>>;
    // Before the ring wraps, the oldest frame is in slot 0. Each pair is a slot and its step.
    EXPECT_EQ(freeze_stored_frames(loop), (Frames{{0, 10}, {1, 20}}));
    store_at_cursor(loop, 3, 30);
    store_at_cursor(loop, 4, 40);  // overwrites slot 0; the cursor moves to 1
    EXPECT_EQ(loop.cursor, 1u);
    EXPECT_EQ(freeze_stored_frames(loop), (Frames{{1, 20}, {2, 30}, {0, 40}}));
    // A slot without a step or missing in a level is left out.
    loop.slot_steps[2] = -1;
    EXPECT_EQ(freeze_stored_frames(loop), (Frames{{1, 20}, {0, 40}}));
    loop.levels[0].slots[0].reset();
    EXPECT_EQ(freeze_stored_frames(loop), (Frames{{1, 20}}));
}

TEST(FreezeRing, StepsPerFrameFallBackToTheInterval) {
    FreezeLoop loop = ring(4, {1});
    loop.interval = 7;
    EXPECT_EQ(freeze_steps_per_frame(loop), 7.0);  // empty
    store_at_cursor(loop, 1, 100);
    EXPECT_EQ(freeze_steps_per_frame(loop), 7.0);  // one frame
    store_at_cursor(loop, 1, 110);
    store_at_cursor(loop, 1, 140);
    // The two gaps, 100 to 110 and 110 to 140, average to (140 - 100) / 2 = 20.
    EXPECT_EQ(freeze_steps_per_frame(loop), 20.0);
    loop.slot_steps[2] = 90;  // the newest not above the oldest
    EXPECT_EQ(freeze_steps_per_frame(loop), 7.0);
    // With the frames still unusable and no interval either, the last resort is 1, so the result
    // never becomes 0.
    loop.interval = 0;
    EXPECT_EQ(freeze_steps_per_frame(loop), 1.0);
    // Full ring: from the slot at the cursor to the one before it.
    FreezeLoop full = ring(3, {1});
    // Step 45 overwrites 10 in slot 0 and leaves the cursor at 1. The frames run from 20 to 45, so
    // two gaps give 12.5.
    for (std::int64_t step : {10, 20, 30, 45}) store_at_cursor(full, 1, step);
    EXPECT_EQ(freeze_steps_per_frame(full), 12.5);
}

// The range counts positions from the start slot, and position p stands for slot (3 + p) % 4 here.
// Its first value moves past each slot returned, so repeated calls on the same range continue the
// search instead of finding the same slot again.
TEST(FreezeRing, FindFreeSlotReturnsTheFirstSlotEmptyInSomeLevel) {
    FreezeLoop loop = ring(4, {1, 1});
    const std::vector<std::uint8_t> frame(16, 1);
    for (std::uint64_t slot : {0u, 1u, 3u}) ASSERT_TRUE(freeze_store_frame(loop, slot, frame));
    loop.levels[1].slots[1].reset();  // slot 1 is empty in level 1 only
    std::pair<std::uint64_t, std::uint64_t> range{0, 4};
    // From start 3: slots 3, 0, 1, 2.
    EXPECT_EQ(freeze_find_free_slot(range, loop.levels, 3, 4), std::optional<std::uint64_t>(1));
    EXPECT_EQ(range.first, 3u);
    EXPECT_EQ(freeze_find_free_slot(range, loop.levels, 3, 4), std::optional<std::uint64_t>(2));
    EXPECT_EQ(range.first, 4u);
    EXPECT_EQ(freeze_find_free_slot(range, loop.levels, 3, 4), std::nullopt);
    EXPECT_EQ(range.first, 4u);
}

// The estimate knows only a cell count, so the frame is ceil(cells / factor³) × 8 bytes. With
// 4,000,000 cells at factor 1 that is 32 MB, and 1 GB holds 31 of them. At factor 4 a frame takes
// 500,000 bytes, and the 2,000 that would fit are cut to 256. A RAM budget of 0.5 GB holds a
// single 400 MB frame, which is raised to 2.
TEST(FreezeEstimate, FrameSizeAndCapacityOfThePanels) {
    struct Case {
        const char* resolution;
        std::uint64_t cells;
        std::uint64_t in_use;
        double ram_budget;
        double capacity;
        double frame;
    };
    const Case cases[] = {
        {"auto", 4'000'000, 0, 8.0, 31.0, 32'000'000.0},          // sixteen full frames fit
        {"auto", 4'000'000, 4'900'000'000, 8.0, 250.0, 4'000'000.0},  // half resolution fits
        {"auto", 4'000'000, 7'900'000'000, 8.0, 256.0, 500'000.0},
        {"2", 10'000'001, 0, 8.0, 99.0, 10'000'008.0},  // ceil(cells / 8) × 8
        {"4", 1'000, 0, 8.0, 256.0, 128.0},
        {"1", 50'000'000, 0, 0.5, 2.0, 400'000'000.0},  // the RAM budget below clip_ram
        {"1", 0, 0, 8.0, 256.0, 0.0},
    };
    for (const Case& c : cases) {
        Settings settings;
        ASSERT_TRUE(settings.clip_res.set(c.resolution));
        const FreezeEstimate got = freeze_clip_estimate(settings, c.cells, c.in_use, 8.0, c.ram_budget);
        EXPECT_EQ(got.frame_bytes, c.frame) << c.resolution << " " << c.cells;
        EXPECT_EQ(got.capacity, c.capacity) << c.resolution << " " << c.cells;
    }
}

TEST(FreezeUnsavedWork, ALoopCountsFromTwoFrames) {
    AppState state;
    state.model_summary = ModelSummary{};
    auto loop = std::make_shared<FreezeLoop>(ring(4, {1}));
    state.freeze = loop;
    // The count is set by hand while the slots stay empty, so the result rests on the count and
    // not on stored data.
    loop->count = 1;
    EXPECT_FALSE(has_unsaved_work(state).freeze);
    loop->count = 2;
    EXPECT_TRUE(has_unsaved_work(state).freeze);
    state.freeze.reset();
    EXPECT_FALSE(has_unsaved_work(state).freeze);
}

}  // namespace
}  // namespace kestrum
