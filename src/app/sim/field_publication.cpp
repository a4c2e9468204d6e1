#include "app/sim/field_publication.hpp"

namespace kestrum {

std::expected<bool, std::string> publish_display_fields(DeviceMode mode, const Sender<SolverEvent>&, SlotCell&,
                                                        const ModelViews&) {
    if (mode == DeviceMode::OneDevice) return true;
    // The two-device mode's create_shared_slots, its publish at step 0 and the SlotsReady
    // event belong here once the shared slots are in the build.
    return std::unexpected(std::string("The two-device solver mode is not in this build."));
}

void publish_batch_result(SlotCell&, std::uint64_t) {
    // Only the two-device mode fills the cell (SharedSlots::publish at the model's total
    // step belongs here with it); with one device the view reads the model's own buffers.
}

}  // namespace kestrum
