#pragma once
// The window's side of the two-device mode. The view's device cannot bind a buffer of the
// solver's device, so the view draws from its own copies: each level's display mask as a bit
// mask written on the view device, and the fields from the slot copy of the newest finished
// publication, held under a read guard from the frame's upkeep until its submission.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "app/sim/dual_device.hpp"
#include "app/sim/solver_handle.hpp"
#include "gpu/gpu.hpp"

namespace kestrum {

// Tag word of the one-bit mask form the view reads: the tag, the cell count, then one bit
// per cell (cell i at bit i mod 32 of word 2 + i div 32), set for a solid cell.
inline constexpr std::uint32_t kBitMaskMarker = 0x4d303100u;

// The bit form of a published mask of `cells` cells (any form `solid_flags_of_mask` reads).
// A mask that cannot be read gives an all-fluid mask, so that the view still binds a
// buffer of the right size.
std::vector<std::uint32_t> display_bit_mask(std::span<const std::uint8_t> mask, std::uint64_t cells);

// A new run's or model's level views, as the two-device batch starts from them: the
// solver's buffers are dropped (the view may not bind them) and the fields wait for a
// bound copy, the masks for their display masks. The previous slots and binding go.
void begin_two_device_batch(SolverHandle& handle, const ViewsCopy& views);

// The display masks of a `SlotsReady`: each level present in the masks and the two-device
// batch gets "kestrum display mask {level}" on the view device as its mask. Nothing is
// written with one device or before a two-device batch.
void take_display_masks(SolverHandle& handle, const std::vector<std::vector<std::uint8_t>>& masks,
                        const gpu::Device& view_device, const gpu::Queue& view_queue);

// Points both field references of every level the batch and the copy have at the copy's
// view buffer of that level.
void point_batch_at_copy(ViewsCopy& batch, const SharedSlotsState& slots, std::uint32_t copy);

struct SlotIntake {
    std::optional<SlotReadGuard> guard;  // stays with the frame until its submission
    bool new_publication = false;        // the guard reads a publication no earlier frame read
};

// The frame's read guard on the newest finished publication, and the handle bound to its
// copy and step; the batch's fields move only when the copy changes. No guard with one
// device, without slots, before any finished publication, or while another guard is out.
SlotIntake take_slot_publication(SolverHandle& handle);

// The batch a frame draws with the step its fields belong to.
struct PublishedFrameBatch {
    ViewsCopy batch;  // its generation is the model key
    std::uint64_t step = 0;
};

// The two-device batch with the bound publication's step, once a copy is bound and every
// level has its fields and mask on the view device; none otherwise.
std::optional<PublishedFrameBatch> two_device_frame_batch(const SolverHandle& handle);

// The frame's submission. With a guard, the submission waits for the guard's copy and
// signals its ticket, and the read ends with it.
gpu::SubmissionIndex submit_frame(const gpu::Queue& queue, gpu::CommandBuffer commands,
                                  std::optional<SlotReadGuard>& guard);

}  // namespace kestrum
