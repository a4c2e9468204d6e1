#pragma once
// What a multi-level model reads back at the end of a batch: the layout of the full
// read-back (every level's populations, fields and impulses, staged only on the
// reference-check path) and, in production, the batch-check kit whose per-level partial
// sums and per-link-cell impulses are all that crosses back from the GPU.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "amr/d3q19_model_amr_gpu_levels.hpp"
#include "gpu/gpu.hpp"
#include "gpu/readback.hpp"
#include "lbm/d3q19_model_buffers.hpp"
#include "lbm/d3q19_model_kernels.hpp"
#include "moving/geometry_slot_layout.hpp"

namespace kestrum {

struct BatchCheckLevel {
    std::array<gpu::BindGroup, 2> batch_check_groups;     // by the level's storage parity
    std::array<gpu::BindGroup, 2> impulse_gather_groups;  // by impulse slot
    gpu::Buffer partials;                                 // "AMR batch check partials"
    gpu::Buffer partials_readback;                        // "AMR batch check partials readback"
    gpu::Buffer impulse_slot0;                            // "AMR impulse slot 0"
    gpu::Buffer impulse_slot1;                            // level 0: the slot 0 buffer
    gpu::Buffer slot0_readback;
    gpu::Buffer slot1_readback;
    gpu::Buffer link_cells;  // "AMR batch check link cells"
    std::uint32_t batch_check_count = 0;  // the cell count rounded up to even
    std::uint32_t link_count = 0;         // 0 when the list was empty
};

struct BatchCheckKit {
    std::vector<BatchCheckLevel> levels;
    gpu::ComputePipeline batch_check;
    gpu::ComputePipeline impulse_gather;
};

// Byte offsets into the concatenated read-back, per level.
struct AmrReadbackLayout {
    std::vector<std::uint64_t> sizes;          // segment sizes, every level in order
    std::vector<std::uint64_t> level_offsets;  // where a level starts
    std::vector<std::uint64_t> ends;           // where its field segment starts
    std::vector<std::array<std::uint64_t, 2>> field_ranges;  // its impulse slot 0 and 1 starts
};

struct AmrReadback {
    std::vector<gpu::ReadbackSegment> segments;
    AmrReadbackLayout layout;
    std::vector<std::vector<gpu::ReadbackSegment>> verify;  // per level; empty in production
};

AmrReadbackLayout amr_readback_layout(std::span<const AmrLevel> levels);

// Staging for the full read-back on the reference-check path; production keeps only a
// 16-byte "AMR readback (unused)" segment beside the offsets.
AmrReadback build_readback(const gpu::Device& device, std::span<const AmrLevel> levels, bool verify);

// The cells whose impulses the gather collects: the uncovered boundary cells, the uncovered
// cells of the slot layout's box (unless KESTRUM_SLOT_LISTS is exactly "0") and every cell of
// the level's GPU voxel window; ascending, distinct.
std::vector<std::uint32_t> link_cells(const LevelBuildRecord& record, GridDims dims, const SlotLayout* slots,
                                      const std::optional<CellBox>& window);

// Production only. `slot_layouts` holds one layout per level or none.
BatchCheckKit build_batch_check_kit(const gpu::Device& device, const gpu::Queue& queue,
                                    const gpu::ShaderModule& model_module, std::span<const AmrLevel> levels,
                                    std::span<const LevelBuildRecord> records,
                                    std::span<const SlotLayout> slot_layouts);

}  // namespace kestrum
