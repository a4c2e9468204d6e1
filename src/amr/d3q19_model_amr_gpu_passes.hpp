#pragma once
// The passes of one level's own step, one list per step parity: which pass pipeline of the
// kernel family runs, with which bind group, over how many items. Every family choice is made
// here once; the level step only replays the list of its parity.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "amr/d3q19_model_amr_gpu_kernels.hpp"
#include "lbm/model_bind_groups.hpp"

namespace kestrum {

struct PassEntry {
    gpu::BindGroup group;
    std::uint64_t pipeline = 0;  // index into the family's pass pipelines
    std::uint32_t invocations = 0;
};

// The level's buffers by binding number. The flow uniform (4) comes from `configs` by parity
// and the two field buffers from `set.field_buffers`; the border rest list replaces the rest
// list at 19 in the border pass.
struct LevelPassBuffers {
    ModelBufferSet set;
    std::array<gpu::Buffer, 2> configs;
    gpu::Buffer border_rest_list;
};

struct LevelPassCounts {
    std::uint64_t cells = 0;
    std::uint32_t boundary = 0;     // B, the boundary list length
    std::uint32_t rest = 0;         // lean rest list length
    std::uint32_t border_rest = 0;  // lean border rest list length
    std::uint32_t walls = 0;        // Mid base wall cells in the wall list
    std::uint32_t faces = 0;        // Mid base domain-face cells
    std::uint64_t nx_nz = 0;
    std::uint64_t ghost_cells = 0;  // the one-cell layer around the grid
};

// A pass before its bind group exists: the entries it binds.
struct PassPlan {
    std::uint64_t pipeline = 0;
    std::vector<ModelBindingEntry> entries;
    std::uint32_t invocations = 0;
};

struct LevelPassPlans {
    std::array<std::vector<PassPlan>, 2> passes;
    std::optional<std::vector<ModelBindingEntry>> ghost_init;  // Mid base
    std::uint32_t ghost_cells = 0;
};

LevelPassPlans plan_level_passes(AmrKernelFamily family, const LevelPassBuffers& buffers,
                                 const LevelPassCounts& counts);

struct LevelPassLists {
    std::array<std::vector<PassEntry>, 2> passes;
    std::optional<gpu::BindGroup> ghost_init;
    std::uint32_t ghost_cells = 0;
};

// Bind groups for the plans on the kernel set's pass pipelines; errors go to the caller's
// error scope.
LevelPassLists build_level_pass_lists(const gpu::Device& device, const AmrTransferPipelines& kernels,
                                      const LevelPassBuffers& buffers, const LevelPassCounts& counts);

}  // namespace kestrum
