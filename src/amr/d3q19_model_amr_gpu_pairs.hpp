#pragma once
// A parent level and the finer level whose box lies in it: the pair's CPU reference of the
// level transfer, its transfer uniforms, its coupling buffer and the bind groups of the six
// transfer kernels, with the dispatch counts the level step reads.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "amr/amr_transfer.hpp"
#include "amr/d3q19_model_amr_gpu_kernels.hpp"
#include "amr/d3q19_model_amr_gpu_levels.hpp"
#include "amr/fast_refinement.hpp"
#include "core/floor_kind.hpp"

namespace kestrum {

// The uniforms a pair keeps; those of the fields-only restrict live in their bind groups.
struct AmrPairUniforms {
    std::array<gpu::Buffer, 2> save;
    std::array<gpu::Buffer, 2> restrict_with_fields;
    std::array<gpu::Buffer, 2> explode;
    std::array<gpu::Buffer, 2> collect;
    std::array<gpu::Buffer, 2> restrict_without_fields;
    std::array<gpu::Buffer, 2> restrict_edge;
    gpu::Buffer gather;
};

struct AmrPairGroups {
    std::optional<std::array<gpu::BindGroup, 2>> collect_q;  // Fast lean and Mid base
    std::array<gpu::BindGroup, 2> save;
    std::array<gpu::BindGroup, 2> explode;
    std::array<gpu::BindGroup, 2> collect;
    std::array<gpu::BindGroup, 2> restrict_with_fields;
    std::array<gpu::BindGroup, 2> restrict_without_fields;
    std::array<gpu::BindGroup, 2> restrict_fields_only;
    std::array<gpu::BindGroup, 2> restrict_edge;
    gpu::BindGroup gather;
};

struct AmrPairCounts {
    std::uint32_t collect_q = 0;
    std::uint32_t restrict_edge = 0;  // one per box face cell, per direction in Mid base
    std::uint32_t fine_surface = 0;   // F
    std::uint32_t shell = 0;          // S
    std::uint32_t box_cells = 0;
};

struct AmrLevelPair {
    AmrPairUniforms uniforms;
    gpu::Buffer coupling;
    AmrPairGroups groups;
    AmrCouplingOffsets offsets{};
    AmrPairCounts counts;
    LevelPairLayout layout;
    std::uint8_t lean = 0;
    std::uint8_t ghost = 0;
};

AmrPairCounts amr_pair_counts(const LevelPairLayout& layout, AmrKernelFamily family);

// One reference per pair, in pair order, all at stage 0.
std::vector<FastRefinementReference> create_refinement_references(std::span<const LevelPairLayout> layouts,
                                                                  FloorKind floor_kind);

// Errors of the pair's objects go to the caller's validation scope.
AmrLevelPair build_level_pair(const gpu::Device& device, const gpu::Queue& queue, const AmrTransferPipelines& kernels,
                              const LevelPairLayout& layout, const AmrLevel& parent, const AmrLevel& fine,
                              FloorKind floor_kind);

}  // namespace kestrum
