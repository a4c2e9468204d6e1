#include "app/sim/field_publication.hpp"

namespace kestrum {

std::expected<bool, std::string> publish_display_fields(DeviceMode mode, const Sender<SolverEvent>&, SlotCell&,
                                                        const ModelViews&) {
    if (mode == DeviceMode::OneDevice) return true;
    // The two-device mode's create_shared_slots, its publish at step 0 and the SlotsReady
    // event belong here once the shared slots are in the build.
    return std::unexpected(std::string("The two-device solver mode is not in this build."));
}

void publish_batch_result(SlotCell& cell, std::uint64_t) {
    // The cell stays empty until the two-device mode fills it: there is nothing to publish.
    if (!cell.slots) return;
}

}  // namespace kestrum
