#pragma once
// Publication of a running model's fields for the view. With one device the view reads
// the level views directly and nothing is published; the two-device mode copies the fields
// into shared slots after every batch.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "app/shell/gpu_devices.hpp"
#include "app/sim/solver_handle.hpp"
#include "core/channel.hpp"
#include "amr/model_advance.hpp"

namespace kestrum {

// The solver's current two-device slots; made by the two-device mode.
class SharedSlots;

// The solver thread's slots, empty until the two-device mode creates them.
struct SlotCell {
    std::shared_ptr<SharedSlots> slots;
};

// After a build or swap: with one device success and "the window listens" at once;
// otherwise creates the slots and announces them with `SlotsReady`.
std::expected<bool, std::string> publish_display_fields(DeviceMode mode, const Sender<SolverEvent>& events,
                                                        SlotCell& cell, const ModelViews& views);

// After every batch: publishes the fields at the model's total step when slots exist.
void publish_batch_result(SlotCell& cell, std::uint64_t step);

}  // namespace kestrum
