/*
 * Turns per-level cell changes into byte writes for the mask, link and normal buffers. Planning
 * first checks every level, then builds word and record lists, optionally merges them into runs,
 * and tags each run with its level and target. produce_gpu_patch_writes then queues the plan in
 * order. The list building relies on the checks, because it dereferences slots and link records
 * without testing them again.
 */
#include "amr/geometry_patch_gpu_production.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace kestrum {

namespace {

constexpr std::uint64_t kRecordBytes = 4 * link_words_per_record;
constexpr std::uint8_t kNeutralLinkByte = 0x7F;

// Lowest byte first, the order in which GPU buffers hold words: 0x01020304 becomes 04 03 02 01.
std::vector<std::uint8_t> word_bytes(std::uint32_t value) {
    std::vector<std::uint8_t> bytes(4);
    for (int b = 0; b < 4; ++b) bytes[b] = static_cast<std::uint8_t>(value >> (8 * b));
    return bytes;
}

std::vector<ByteRun> as_runs(std::vector<WordWrite> writes) {
    std::vector<ByteRun> runs;
    runs.reserve(writes.size());
    for (const WordWrite& w : writes) runs.push_back({w.offset, word_bytes(w.value)});
    return runs;
}

bool fits(const gpu::Buffer& buffer, std::uint64_t bytes) {
    return buffer && buffer.valid() && buffer.size() >= bytes && (buffer.usage() & gpu::BufferUsage::COPY_DST) != 0;
}

std::uint64_t slot_count(const SlotLayout& slots) { return std::uint64_t{slots.outside_slots} + slots.box_slots; }

// A cell outside the layout is treated like one without a slot, so callers need no separate bounds
// check.
std::optional<std::uint32_t> slot_of(const SlotLayout& slots, std::uint64_t cell) {
    return cell < slots.slots.size() ? slots.slots[cell] : std::nullopt;
}

// A level without changes passes unchecked and may have null slots or unusable buffers, since
// planning skips it as well.
std::optional<std::string> level_problem(const PatchLevel& level, std::size_t number) {
    if (level.changes.empty()) return std::nullopt;
    const SlotLayout* slots = level.slots;
    const std::uint64_t cells = slots ? slots->slots.size() : 0;
    const std::uint64_t s = slots ? slot_count(*slots) : 0;
    // Capacity is tested for the whole layout, not only for the changed cells. The null test comes
    // first, and COPY_DST is required because queue writes need it.
    if (!slots || !fits(level.mask, 4 * cells) || !fits(level.links, kRecordBytes * s) || !fits(level.normals, 4 * s))
        return fmt::format("geometry patch level {}: incompatible buffer capacity or usage", number);
    for (const CellChange& change : level.changes) {
        const bool to_wall = change.new_class == kCellBoundary;
        const bool from_wall = change.old_class == kCellBoundary;
        const bool has_slot = slot_of(*slots, change.cell).has_value();
        // A new wall needs a slot and a link record, and a former wall needs its slot so that it
        // can be reset. Changes between fluid and solid touch only the mask and need neither.
        const bool incompatible = change.cell >= cells || (to_wall && (!has_slot || !change.link_record)) ||
                                  (!to_wall && from_wall && !has_slot);
        if (incompatible) return fmt::format("geometry patch level {}: incompatible cell {}", number, change.cell);
    }
    return std::nullopt;
}

struct LevelLists {
    std::vector<WordWrite> mask;
    std::vector<ByteRun> records;
    std::vector<WordWrite> normals;
};

// A new wall cell in slot 3 gets mask word 5, its 28-byte record at byte 84 and its normal word at
// byte 12.
LevelLists level_lists(const PatchLevel& level) {
    LevelLists lists;
    for (const CellChange& change : level.changes) {
        const bool to_wall = change.new_class == kCellBoundary;
        const std::optional<std::uint32_t> slot = slot_of(*level.slots, change.cell);
        const std::uint32_t mask_word = to_wall ? *slot + 2 : change.new_class;
        lists.mask.push_back({4 * change.cell, mask_word});
        // Past this point the cell is or was a wall, for which level_problem has confirmed a slot.
        if (!to_wall && change.old_class != kCellBoundary) continue;
        // A former wall keeps this neutral fill and gets a zero normal, so no old wall data stays
        // in its slot.
        std::vector<std::uint8_t> record(kRecordBytes, kNeutralLinkByte);
        if (to_wall) std::memcpy(record.data(), change.link_record->data(), kRecordBytes);
        lists.records.push_back({kRecordBytes * *slot, std::move(record)});
        lists.normals.push_back({4 * std::uint64_t{*slot}, to_wall ? change.wall_word : 0u});
    }
    return lists;
}

void append(std::vector<PatchWrite>& out, std::size_t level, PatchTarget target, std::vector<ByteRun> runs) {
    for (ByteRun& run : runs) out.push_back({level, target, run.offset, std::move(run.bytes)});
}

}  // namespace

std::vector<ByteRun> merge_byte_writes(std::vector<ByteRun> writes) {
    // Stability matters for equal offsets: the later write stays later and overwrites the earlier
    // one, as it would if queued separately.
    if (writes.size() > 1)
        std::stable_sort(writes.begin(), writes.end(),
                         [](const ByteRun& a, const ByteRun& b) { return a.offset < b.offset; });
    std::vector<ByteRun> runs;
    ByteRun run;
    bool open = false;
    for (ByteRun& w : writes) {
        // Recomputed on every pass because the run may have grown. Four-byte writes at 0, 4 and 12
        // give one run of 8 bytes at 0 and one of 4 bytes at 12.
        const std::uint64_t end = run.offset + run.bytes.size();
        if (!open) {
            run = std::move(w);
            open = true;
        } else if (w.offset < end) {
            const std::uint64_t at = w.offset - run.offset;
            // Grows only when the write reaches past the end; a write wholly inside the run must
            // not shorten it.
            if (at + w.bytes.size() > run.bytes.size()) run.bytes.resize(at + w.bytes.size());
            std::copy(w.bytes.begin(), w.bytes.end(), run.bytes.begin() + static_cast<std::ptrdiff_t>(at));
        } else if (w.offset == end) {
            run.bytes.insert(run.bytes.end(), w.bytes.begin(), w.bytes.end());
        } else {
            runs.push_back(std::move(run));
            run = std::move(w);
        }
    }
    // The last run is still open when the loop ends; for an empty list none was opened.
    if (open && !run.bytes.empty()) runs.push_back(std::move(run));
    return runs;
}

bool patch_coalesce_enabled() {
    const char* value = std::getenv("KESTRUM_PATCH_COALESCE");
    return value == nullptr || std::strcmp(value, "0") != 0;
}

std::expected<std::vector<PatchWrite>, std::string> plan_gpu_patch_writes(std::span<const PatchLevel> levels,
                                                                          bool coalesce) {
    // A separate pass over all levels, so that a problem in a later level stops the plan before
    // anything is built for an earlier one.
    for (std::size_t l = 0; l < levels.size(); ++l)
        if (auto problem = level_problem(levels[l], l)) return std::unexpected(std::move(*problem));
    std::vector<PatchWrite> out;
    for (std::size_t l = 0; l < levels.size(); ++l) {
        if (levels[l].changes.empty()) continue;
        LevelLists lists = level_lists(levels[l]);
        std::vector<ByteRun> mask = as_runs(std::move(lists.mask));
        std::vector<ByteRun> normals = as_runs(std::move(lists.normals));
        // Without merging, every mask word, record and normal stays a write of its own, in change
        // order.
        if (coalesce) {
            mask = merge_byte_writes(std::move(mask));
            lists.records = merge_byte_writes(std::move(lists.records));
            normals = merge_byte_writes(std::move(normals));
        }
        append(out, l, PatchTarget::Mask, std::move(mask));
        append(out, l, PatchTarget::Links, std::move(lists.records));
        append(out, l, PatchTarget::Normals, std::move(normals));
    }
    return out;
}

std::expected<void, std::string> produce_gpu_patch_writes(const gpu::Queue& queue,
                                                          std::span<const PatchLevel> levels) {
    auto writes = plan_gpu_patch_writes(levels, patch_coalesce_enabled());
    if (!writes) return std::unexpected(std::move(writes.error()));
    for (const PatchWrite& w : *writes) {
        // The plan stores positions in `levels`, so it must be applied to the same list it was
        // made from.
        const PatchLevel& level = levels[w.level];
        const gpu::Buffer& buffer =
            w.target == PatchTarget::Mask ? level.mask : w.target == PatchTarget::Links ? level.links : level.normals;
        queue.write_buffer(buffer, w.offset, std::as_bytes(std::span(w.bytes)));
    }
    return {};
}

}  // namespace kestrum
