#include "app/view/readback_completion.hpp"

#include <utility>

namespace kestrum {

namespace {

using MapResult = std::expected<void, gpu::BufferMapError>;

// A callback that stores the value chosen for the outcome and drops the slot at once, so that
// the record does not outlive its owner for as long as the GPU interface keeps the callback.
gpu::MapCallback store_outcome(CompletionSlot slot, std::uint8_t on_success, std::uint8_t on_failure) {
    return [slot = std::move(slot), on_success, on_failure](MapResult result) mutable {
        if (!slot) return;
        slot->store(result ? on_success : on_failure);
        slot.reset();
    };
}

}  // namespace

CompletionSlot make_completion_slot(std::uint8_t value) {
    return std::make_shared<std::atomic<std::uint8_t>>(value);
}

GroupCounter make_group_counter(std::uint8_t outstanding) {
    return std::make_shared<std::atomic<std::uint8_t>>(outstanding);
}

gpu::MapCallback cp_histogram_completion(CompletionSlot slot) {
    return store_outcome(std::move(slot), kCpMapped, kCpIdle);
}

gpu::MapCallback grouped_completion(CompletionSlot slot, GroupCounter counter) {
    return [slot = std::move(slot), counter = std::move(counter)](MapResult result) mutable {
        if (!slot || !counter) return;
        if (!result) {
            slot->store(kGroupFailed);
        } else if (counter->fetch_sub(1) == 1) {
            std::uint8_t pending = kGroupPending;
            slot->compare_exchange_strong(pending, kGroupReady);
        }
        slot.reset();
        counter.reset();
    };
}

gpu::MapCallback video_frame_completion(CompletionSlot slot) {
    return store_outcome(std::move(slot), kFrameReady, kFrameFailed);
}

}  // namespace kestrum
