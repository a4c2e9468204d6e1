/*
 * Feeds the view's device with results from the solver's device, using per-run state kept in the
 * solver handle. A run opens with begin_two_device_batch, which empties the batch;
 * take_display_masks then fills in the masks. Each frame calls take_slot_publication to bind the
 * newest copy, two_device_frame_batch to get something drawable, and submit_frame to give the read
 * guard back. The batch stays undrawable until both the masks and a bound copy have arrived, in
 * either order.
 */
#include "app/sim/two_device_intake.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/grid_dims.hpp"
#include "gpu/readback.hpp"
#include "lbm/flow_handover.hpp"

namespace kestrum {
namespace {

std::vector<std::byte> word_bytes(const std::vector<std::uint32_t>& words) {
    std::vector<std::byte> bytes(words.size() * sizeof(std::uint32_t));
    // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

bool level_ready(const ModelLevelView& level) {
    return level.fields[0].valid() && level.fields[1].valid() && level.mask.valid();
}

}  // namespace

std::vector<std::uint32_t> display_bit_mask(std::span<const std::uint8_t> mask, std::uint64_t cells) {
    // Two header words plus the bits rounded up to whole words: 33 cells take 2 + 2 words, 32
    // cells take 2 + 1.
    std::vector<std::uint32_t> words(2 + (cells + 31) / 32, 0u);
    words[0] = kBitMaskMarker;
    words[1] = static_cast<std::uint32_t>(cells);
    const auto solid = solid_flags_of_mask(std::as_bytes(mask), cells);
    if (!solid) return words;
    // Cell 37, for example, sets bit 5 of word 3.
    for (std::uint64_t i = 0; i < cells; ++i)
        if ((*solid)[i] != 0) words[2 + i / 32] |= 1u << (i % 32);
    return words;
}

void begin_two_device_batch(SolverHandle& handle, const ViewsCopy& views) {
    ViewsCopy batch = views;
    for (ModelLevelView& level : batch.views.levels) {
        level.fields = {gpu::Buffer{}, gpu::Buffer{}};
        level.mask = gpu::Buffer{};
        level.mask_bytes = 0;
    }
    handle.two_device_batch = std::move(batch);
    // With no bound copy, the next take_slot_publication repoints the fresh batch even if the
    // guard lands on the same copy number as before.
    handle.bound.reset();
    // The slots of these views come with their display masks; older ones may not fit.
    handle.slots.reset();
}

void take_display_masks(SolverHandle& handle, const std::vector<std::vector<std::uint8_t>>& masks,
                        const gpu::Device& view_device, const gpu::Queue& view_queue) {
    if (!handle.two_device || !handle.two_device_batch) return;
    std::vector<ModelLevelView>& levels = handle.two_device_batch->views.levels;
    // Levels past the shorter list keep their empty mask, and level_ready then holds the whole
    // batch back.
    const std::size_t count = std::min(levels.size(), masks.size());
    for (std::size_t k = 0; k < count; ++k) {
        // A level whose cell count fails the check gets a mask of the two header words only, 8
        // bytes.
        const std::uint64_t cells = checked_cell_count(levels[k].dims).value_or(0);
        const auto bytes = word_bytes(display_bit_mask(masks[k], cells));
        levels[k].mask = gpu::create_buffer_with_data(view_device, view_queue, fmt::format("kestrum display mask {}", k),
                                                      bytes, gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_SRC);
        levels[k].mask_bytes = bytes.size();
    }
}

void point_batch_at_copy(ViewsCopy& batch, const SharedSlotsState& slots, std::uint32_t copy) {
    const std::vector<gpu::Buffer>& buffers = slots.view_buffers[copy];
    const std::size_t count = std::min(batch.views.levels.size(), buffers.size());
    for (std::size_t k = 0; k < count; ++k) {
        ModelLevelView& level = batch.views.levels[k];
        level.fields = {buffers[k], buffers[k]};
        level.field_bytes = {slots.sizes[k], slots.sizes[k]};
    }
}

SlotIntake take_slot_publication(SolverHandle& handle) {
    if (!handle.two_device || !handle.slots) return {};
    SlotIntake intake{acquire_slot_guard(handle.slots)};
    if (!intake.guard) return intake;
    const SlotReadGuard& guard = *intake.guard;
    // Guards on copies 1, 1, 0 move the fields at the first and third. An absent binding also
    // counts as a change.
    if (handle.two_device_batch && (!handle.bound || handle.bound->copy != guard.copy))
        point_batch_at_copy(*handle.two_device_batch, *handle.slots, guard.copy);
    // The window may miss a publication, and the next one lands in the same copy: the
    // buffers stay, the step moves on.
    handle.bound = BoundCopy{guard.copy, guard.step};
    intake.new_publication = guard.changed;
    return intake;
}

std::optional<PublishedFrameBatch> two_device_frame_batch(const SolverHandle& handle) {
    if (!handle.two_device_batch || !handle.bound) return std::nullopt;
    const auto& levels = handle.two_device_batch->views.levels;
    // A batch without levels passes this test, as all_of is true for an empty range.
    if (!std::all_of(levels.begin(), levels.end(), level_ready)) return std::nullopt;
    return PublishedFrameBatch{*handle.two_device_batch, handle.bound->step};
}

gpu::SubmissionIndex submit_frame(const gpu::Queue& queue, gpu::CommandBuffer commands,
                                  std::optional<SlotReadGuard>& guard) {
    if (!guard) return queue.submit(commands);
    // The wait and signal must be queued before the submit they belong to. Unlocking comes after
    // it, since the copy has to stay held until the commands reading it are submitted.
    queue_a_sync(*guard->state, queue, guard->value, guard->ticket);
    const gpu::SubmissionIndex index = queue.submit(commands);
    shared_slot_unlock(*guard);
    guard.reset();
    return index;
}

}  // namespace kestrum
