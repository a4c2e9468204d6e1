#pragma once
// Publication of a running model's fields for the view. With one device the view reads
// the level views directly and nothing is published; the two-device mode copies the fields
// into shared slots after every batch and sends the view the slots and the display masks.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/gpu_devices.hpp"
#include "app/sim/dual_device.hpp"
#include "app/sim/solver_handle.hpp"
#include "core/channel.hpp"
#include "amr/model_advance.hpp"

namespace kestrum {

// The solver thread's slots, empty until the two-device mode creates them.
struct SlotCell {
    std::optional<SharedSlots> slots;
};

// What the solver thread lends the publication: its devices (none: one device), the
// window's event channel and its slot cell.
struct PublicationContext {
    const GpuDevices* devices = nullptr;
    const Sender<SolverEvent>& events;
    SlotCell& cell;
};

// After a build or swap: with one device success and "the window listens" at once;
// otherwise creates the slots, publishes them at step 0, announces them with `SlotsReady`
// and keeps them in the cell. False: the window no longer receives events.
std::expected<bool, std::string> publish_display_fields(const PublicationContext& context, const ModelViews& views);

// After an in-place geometry patch: the same slots with new masks while the levels keep
// their field buffers (and KESTRUM_DISPLAY_FULL is unset), else new slots.
std::expected<bool, std::string> display_mask_readback(const PublicationContext& context, const ModelViews& views);

// Every level's whole display-mask buffer, read back on the solver's device.
std::expected<std::vector<std::vector<std::uint8_t>>, std::string> read_display_masks(
    const gpu::Device& device, const gpu::Queue& queue, const std::vector<ModelLevelView>& levels);

// After every batch: publishes the fields at the model's total step when slots exist.
void publish_batch_result(SlotCell& cell, std::uint64_t step);

}  // namespace kestrum
