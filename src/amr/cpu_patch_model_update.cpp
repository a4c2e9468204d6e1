/*
 * Applies a new geometry to a running model in stages: compare grids, diff the cells, test whether
 * the changes fit the fixed slots, then write GPU buffers and finally swap the CPU-side records.
 * The refusals and the CPU-only preparations come before the first buffer write, so a `false`
 * result leaves the model as it was. The cell changes from the diff drive the later stages: the
 * patch writes, the refill of fresh nodes and the clearing of slot impulses. The step counter's
 * parity tells which field buffer the refill works with.
 */
#include "amr/cpu_patch_model_update.hpp"

#include <array>
#include <optional>
#include <vector>

#include "amr/fresh_node_refill.hpp"
#include "amr/geometry_diff.hpp"
#include "amr/geometry_patch_gpu_production.hpp"
#include "amr/geometry_slot_layout.hpp"
#include "lbm/d3q19_model_gpu.hpp"
#include "lbm/gpu_sadist.hpp"
#include "lbm/sa.hpp"
#include "lbm/soft_start.hpp"

namespace kestrum {

namespace {

constexpr std::uint64_t kImpulseBytes = 16;

// Skip lists, symmetry and floor must match exactly, but the mask is compared by length alone; its
// differing cells are what the diff is for.
bool same_grid(const LevelGeometry& a, const LevelGeometry& b) {
    return a.mask.size() == b.mask.size() && a.skip == b.skip && a.symmetry == b.symmetry && a.floor == b.floor;
}

bool inside_slot_box(const SlotLayout& slots, std::uint64_t cell) {
    // A layout with a zero x or y extent contains no cell, and the index split below needs both
    // extents.
    if (slots.dims[0] == 0 || slots.dims[1] == 0) return false;
    const auto xyz = cell_index_to_xyz(cell, static_cast<std::int64_t>(slots.dims[0]),
                                       static_cast<std::int64_t>(slots.dims[1]));
    for (int a = 0; a < 3; ++a) {
        const auto v = static_cast<std::int64_t>(xyz[a]);
        // The box is half-open: with `box_lo` 4 and `box_end` 9 on an axis, 4 to 8 are inside and
        // 9 is out.
        if (v < slots.box_lo[a] || v >= slots.box_end[a]) return false;
    }
    return true;
}

// The inlet is always open and the outlet never; the other faces are walls of a closed
// tunnel, the floor when there is one, and the symmetry plane when the grid touches it.
bool on_open_face(const D3q19Model& m, std::uint64_t cell, bool touches_symmetry) {
    const std::uint64_t nx = m.dims.nx, ny = m.dims.ny, nz = m.dims.nz;
    // x runs fastest, then y, then z. In a 5 x 4 x 3 grid, cell 57 is x = 57 % 5 = 2, y = 11 % 4 =
    // 3 and z = 57 / 20 = 2.
    const std::uint64_t x = cell % nx, y = (cell / nx) % ny, z = cell / (nx * ny);
    if (x == 0) return true;
    if (m.closed_tunnel) return false;
    return (y == 0 && !has_floor(m.floor_kind)) || y == ny - 1 || (z == 0 && !touches_symmetry) || z == nz - 1;
}

// Every kind change must lie in the grid, in the slot box and off the open faces; the first
// that does not decides.
std::expected<bool, std::string> kind_changes_patchable(const D3q19Model& m, const SlotLayout& slots,
                                                        std::span<const CellChange> changes, bool touches_symmetry) {
    const std::optional<std::uint64_t> cells = checked_cell_count(m.dims);
    for (const CellChange& change : changes) {
        // A change that keeps the cell's class skips the box and face tests, so it never makes the
        // patch impossible.
        if (change.old_class == change.new_class) continue;
        // An index outside the grid is an error, not a refusal: `false` is kept for valid changes
        // that cannot be patched in place.
        if (!cells || *cells == 0 || change.cell >= *cells) return std::unexpected("CPU patch cell outside grid");
        if (!inside_slot_box(slots, change.cell) || on_open_face(m, change.cell, touches_symmetry)) return false;
    }
    return true;
}

void queue_words(const gpu::Queue& queue, const gpu::Buffer& buffer, std::span<const std::uint32_t> words) {
    queue.write_buffer(buffer, 0, words);
}

}  // namespace

std::expected<bool, std::string> cpu_patch_model_update(D3q19Model& m, const LevelGeometry& next) {
    if (!m.slot_layout || !m.geometry) return std::unexpected("CPU patch slots unavailable");
    const SlotLayout& slots = *m.slot_layout;
    const LevelGeometry& current = *m.geometry;
    if (!same_grid(current, next)) return false;
    auto diff = diff_geometry(current, next);
    if (!diff) return std::unexpected(std::move(diff.error()));
    const std::vector<CellChange>& changes = diff->changes;
    auto patchable = kind_changes_patchable(m, slots, changes, current.symmetry != 0);
    // Passes on both outcomes unchanged, the error text and the plain `false`.
    if (!patchable || !*patchable) return patchable;
    if (changes.empty()) return true;

    std::optional<std::vector<std::uint32_t>> distances;
    // Computed before any buffer is written, so a failure here leaves the model untouched. When
    // the solid cells are the same, the old distances stay in use.
    if (m.sa && current.solid != next.solid) {
        auto computed = sa_wall_distance_cpu(m.dims, next.mask, next.symmetry != 0);
        if (!computed) return std::unexpected(std::string(message(computed.error())));
        distances = std::move(*computed);
    }
    if (!m.kernels.base) return std::unexpected("CPU patch needs Mid bulk bits");

    const std::array<PatchLevel, 1> level{
        PatchLevel{m.buffers.mask, m.buffers.links, m.buffers.normals, &slots, changes}};
    if (auto patched = produce_gpu_patch_writes(m.queue, level); !patched) return std::unexpected(patched.error());

    // An even step selects `fields` and an odd one `next_fields`; step 7 gives parity 1 and so
    // `next_fields`.
    const std::uint32_t parity = static_cast<std::uint32_t>(m.step % 2);
    // Fresh nodes are given the ramp's inflow speed at the current step, so during a soft start
    // they do not get the full speed.
    const float inflow = static_cast<float>(soft_start_value(m.soft_start, m.step));
    RefillInputs refill{m.device,
                        m.queue,
                        m.dims,
                        m.buffers.populations.buffers,
                        parity == 0 ? m.buffers.fields : m.buffers.next_fields,
                        changes,
                        parity,
                        next.mask,
                        std::nullopt,
                        {inflow, 0.0f, 0.0f, 1.0f}};
    if (auto refilled = refill_fresh_nodes(refill); !refilled) return std::unexpected(refilled.error());

    // The bulk bits are rebuilt from the whole new mask and written from offset 0, not patched
    // cell by cell.
    queue_words(m.queue, m.kernels.base->bulk_rest, bulk_bits_from_masks(next.mask, {}));
    const std::array<std::byte, kImpulseBytes> zero{};
    // Clears the impulse left in the slot of each changed cell, so that no force from the old
    // surface is kept there. Slot 5 starts at byte 80; a changed cell without a slot has nothing
    // to clear.
    for (const CellChange& change : changes)
        if (change.cell < slots.slots.size() && slots.slots[change.cell])
            m.queue.write_buffer(m.buffers.force, kImpulseBytes * *slots.slots[change.cell], std::span(zero));
    if (distances) queue_words(m.queue, m.sa->distances, *distances);

    // Stays after the uses of `current` and `slots` above, which refer to the very geometry and
    // layout this step replaces.
    if (auto remapped = rebuild_slot_layout(slots, *m.geometry, next); !remapped)
        return std::unexpected(remapped.error());
    m.solid = m.geometry->solid;
    m.ghost_ready = false;
    return true;
}

}  // namespace kestrum
