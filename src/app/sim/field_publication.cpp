/*
 * Delivers fields and display masks to the view when two devices are in use; with one device the
 * build and patch calls return true and copy nothing. A full publication creates new slots, fills
 * them and sends them with the masks. The lighter path reads only the masks again and resends the
 * existing slots, without copying the fields. Later batches publish through the slots kept in the
 * cell.
 */
#include "app/sim/field_publication.hpp"

#include <memory>
#include <utility>

#include "core/diagnostic_logs.hpp"

namespace kestrum {
namespace {

bool one_device(const PublicationContext& context) {
    return context.devices == nullptr || context.devices->kind == DeviceMode::OneDevice;
}

// The slots still serve the levels when each level keeps the very field buffers they copy.
bool slots_match_levels(const SharedSlots& slots, const std::vector<ModelLevelView>& levels) {
    const auto& sources = slots.sources();
    if (sources.size() != levels.size()) return false;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        // Order counts as well: with the two buffers exchanged, an odd coarse step would copy
        // level 0 from the wrong one.
        if (!(levels[i].fields[0] == sources[i].buffer0) || !(levels[i].fields[1] == sources[i].buffer1)) return false;
    }
    return true;
}

}  // namespace

std::expected<bool, std::string> publish_display_fields(const PublicationContext& context, const ModelViews& views) {
    if (one_device(context)) return true;
    auto created = create_shared_slots(*context.devices, views.levels);
    if (!created) return std::unexpected(created.error());
    // Submitted before the slots are announced, so the window's first read finds a publication
    // that is pending or finished. Step 0 is even, so every level is copied from its buffer0.
    created->slots.publish(0);
    const bool delivered = context.events.send(SlotsReady{std::move(created->display_masks), created->slots.state()});
    // The cell takes the new slots even when the window did not accept the event. A failed
    // creation returns earlier and leaves the old slots in place.
    context.cell.slots.reset();
    context.cell.slots.emplace(std::move(created->slots));
    return delivered;
}

std::expected<bool, std::string> display_mask_readback(const PublicationContext& context, const ModelViews& views) {
    if (one_device(context)) return true;
    // The test for empty slots must come first, as the comparison at the end dereferences them.
    const bool full = !context.cell.slots || env_var_present("KESTRUM_DISPLAY_FULL") ||
                      !slots_match_levels(*context.cell.slots, views.levels);
    if (full) return publish_display_fields(context, views);
    auto masks = read_display_masks(context.devices->solver_device(), context.devices->solver_queue(), views.levels);
    if (!masks) return std::unexpected(masks.error());
    return context.events.send(SlotsReady{std::move(*masks), context.cell.slots->state()});
}

std::expected<std::vector<std::vector<std::uint8_t>>, std::string> read_display_masks(
    const gpu::Device& device, const gpu::Queue& queue, const std::vector<ModelLevelView>& levels) {
    // A copy the queue refuses (a mask buffer without COPY_SRC) would otherwise leave the
    // read-back buffers unwritten and hand the window masks that were never read.
    device.push_error_scope(gpu::ErrorFilter::Validation);
    gpu::CommandEncoder encoder = device.create_command_encoder({.label = "kestrum display mask readback"});
    std::vector<gpu::Buffer> readbacks;
    readbacks.reserve(levels.size());
    for (const ModelLevelView& level : levels) {
        const std::uint64_t size = level.mask.size();
        readbacks.push_back(device.create_buffer({.label = "kestrum display mask readback",
                                                  .size = size,
                                                  .usage = gpu::BufferUsage::MAP_READ | gpu::BufferUsage::COPY_DST}));
        encoder.copy_buffer_to_buffer(level.mask, 0, readbacks.back(), 0, size);
    }
    queue.submit(encoder.finish());
    if (const auto refused = device.pop_error_scope())
        return std::unexpected("display mask read-back: " + refused->message);

    // Each mapping's outcome, filled by its callback during the poll.
    auto outcomes = std::make_shared<std::vector<std::expected<void, gpu::BufferMapError>>>(
        levels.size(), std::unexpected(gpu::BufferMapError::Aborted));
    // The callbacks share ownership of the outcomes, because an early return below can come before
    // all of them have run. An entry whose callback never ran stays Aborted and so counts as a
    // failure.
    for (std::size_t i = 0; i < readbacks.size(); ++i)
        readbacks[i].map_async(gpu::MapMode::Read, [outcomes, i](std::expected<void, gpu::BufferMapError> done) {
            (*outcomes)[i] = done;
        });
    if (auto polled = device.poll(gpu::Maintain::wait()); !polled)
        return std::unexpected(std::string(gpu::message(polled.error())));

    std::vector<std::vector<std::uint8_t>> masks;
    masks.reserve(levels.size());
    for (std::size_t i = 0; i < readbacks.size(); ++i) {
        if (!(*outcomes)[i]) return std::unexpected(std::string(gpu::message((*outcomes)[i].error())));
        {
            // The inner block ends the mapped range's life before the unmap; by then its bytes
            // have been copied into the result.
            auto range = readbacks[i].get_mapped_range();
            if (!range) return std::unexpected(std::string(gpu::message(range.error())));
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(range->bytes().data());
            masks.emplace_back(bytes, bytes + range->bytes().size());
        }
        readbacks[i].unmap();
    }
    return masks;
}

void publish_batch_result(SlotCell& cell, std::uint64_t step) {
    if (cell.slots) cell.slots->publish(step);
}

}  // namespace kestrum
