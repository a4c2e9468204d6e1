#pragma once
// Bringing the geometry buffers of a running model (cell mask, link records and wall normals
// by slot) up to date with the changed cells of every level, as queue writes: every level is
// checked before anything is queued, and neighbouring writes are merged into runs unless
// KESTRUM_PATCH_COALESCE is "0".
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "amr/geometry_diff.hpp"
#include "gpu/gpu.hpp"
#include "moving/geometry_slot_layout.hpp"

namespace kestrum {

// One level's buffers, slots and changes; its place in the list is its level number.
struct PatchLevel {
    gpu::Buffer mask;     // one word per cell
    gpu::Buffer links;    // seven words per slot
    gpu::Buffer normals;  // one word per slot
    const SlotLayout* slots = nullptr;
    std::span<const CellChange> changes;
};

enum class PatchTarget : std::uint8_t { Mask, Links, Normals };

// One queue write: bytes at a byte offset of one level's buffer.
struct PatchWrite {
    std::size_t level = 0;
    PatchTarget target = PatchTarget::Mask;
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
};

struct WordWrite {
    std::uint64_t offset = 0;  // bytes
    std::uint32_t value = 0;
};

struct ByteRun {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
};

// The runs merging makes of a list: a list of more than one write is sorted stably by offset;
// a write inside the current run overwrites it (growing it if needed), one at its end extends
// it, one beyond it starts a new run.
std::vector<ByteRun> merge_byte_writes(std::vector<ByteRun> writes);

// Every write the patch queues, in order, after checking all levels; the first failing level
// gives "geometry patch level {}: incompatible buffer capacity or usage" or "geometry patch
// level {}: incompatible cell {}" and nothing is planned.
std::expected<std::vector<PatchWrite>, std::string> plan_gpu_patch_writes(std::span<const PatchLevel> levels,
                                                                          bool coalesce);

// Queues the patch of every level (nothing on an error); submits nothing.
std::expected<void, std::string> produce_gpu_patch_writes(const gpu::Queue& queue,
                                                          std::span<const PatchLevel> levels);

// False exactly when KESTRUM_PATCH_COALESCE is "0".
bool patch_coalesce_enabled();

}  // namespace kestrum
