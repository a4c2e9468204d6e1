// The read-back completion callbacks, completed from a second thread as the device's poller
// would: the state each leaves in its shared record, and the records freed by their last
// holder.
#include "app/view/readback_completion.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kestrum {
namespace {

using MapResult = std::expected<void, gpu::BufferMapError>;

const MapResult kMapped{};
const MapResult kFailed{std::unexpected(gpu::BufferMapError::InvalidBuffer)};

// Calls the callback on another thread, then drops it there, as the GPU interface does.
void complete_elsewhere(gpu::MapCallback callback, MapResult result) {
    std::thread([callback = std::move(callback), result]() mutable {
        callback(result);
        callback = nullptr;
    }).join();
}

TEST(ReadbackCompletion, AGroupIsReadyOnlyAfterItsLastSuccessAndAFailureSticks) {
    struct Case {
        const char* name;
        std::vector<bool> outcomes;           // in completion order
        std::vector<std::uint8_t> slot_after;  // after each completion
    };
    const Case cases[] = {
        {"three successes", {true, true, true}, {kGroupPending, kGroupPending, kGroupReady}},
        {"the second fails", {true, false, true}, {kGroupPending, kGroupFailed, kGroupFailed}},
        {"the last fails", {true, true, false}, {kGroupPending, kGroupPending, kGroupFailed}},
        {"the first fails", {false, true, true}, {kGroupFailed, kGroupFailed, kGroupFailed}},
    };
    for (const Case& c : cases) {
        CompletionSlot slot = make_completion_slot(kGroupPending);
        GroupCounter counter = make_group_counter(static_cast<std::uint8_t>(c.outcomes.size()));
        std::vector<gpu::MapCallback> callbacks;
        for (std::size_t i = 0; i < c.outcomes.size(); ++i) callbacks.push_back(grouped_completion(slot, counter));
        for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
            complete_elsewhere(std::move(callbacks[i]), c.outcomes[i] ? kMapped : kFailed);
            EXPECT_EQ(slot->load(), c.slot_after[i]) << c.name << ", completion " << i;
        }
    }
}

TEST(ReadbackCompletion, TheCpAndVideoSlotsTakeTheirOutcome) {
    struct Case {
        const char* name;
        gpu::MapCallback (*make)(CompletionSlot);
        std::uint8_t start;
        bool success;
        std::uint8_t expected;
    };
    const Case cases[] = {
        {"Cp mapped", cp_histogram_completion, kCpMapRequested, true, kCpMapped},
        {"Cp failed", cp_histogram_completion, kCpMapRequested, false, kCpIdle},
        {"video frame ready", video_frame_completion, 0, true, kFrameReady},
        {"video frame failed", video_frame_completion, 0, false, kFrameFailed},
    };
    for (const Case& c : cases) {
        CompletionSlot slot = make_completion_slot(c.start);
        complete_elsewhere(c.make(slot), c.success ? kMapped : kFailed);
        EXPECT_EQ(slot->load(), c.expected) << c.name;
    }
}

TEST(ReadbackCompletion, EveryRecordIsFreedByItsLastHolder) {
    // The callback lets go once it has run, even while the GPU interface still holds it.
    CompletionSlot slot = make_completion_slot();
    GroupCounter counter = make_group_counter(1);
    std::weak_ptr<std::atomic<std::uint8_t>> slot_alive = slot;
    std::weak_ptr<std::atomic<std::uint8_t>> counter_alive = counter;
    gpu::MapCallback group = grouped_completion(slot, counter);
    gpu::MapCallback cp = cp_histogram_completion(slot);
    EXPECT_EQ(slot.use_count(), 3);
    EXPECT_EQ(counter.use_count(), 2);
    std::thread([&] {
        group(kMapped);
        cp(kFailed);
    }).join();
    EXPECT_EQ(slot.use_count(), 1);
    EXPECT_EQ(counter.use_count(), 1);
    slot.reset();
    counter.reset();
    EXPECT_TRUE(slot_alive.expired());
    EXPECT_TRUE(counter_alive.expired());

    // A callback that is dropped without being called frees its references too.
    CompletionSlot video = make_completion_slot();
    std::weak_ptr<std::atomic<std::uint8_t>> video_alive = video;
    { gpu::MapCallback dropped = video_frame_completion(video); }
    video.reset();
    EXPECT_TRUE(video_alive.expired());
}

}  // namespace
}  // namespace kestrum
