#pragma once
// The kernel set of a multi-level Fast or Mid model: the pass pipelines of its kernel family
// (compiled from the Fast/Mid model text as "AMR STL model") and the six level-transfer
// pipelines of the "AMR transfer" module, and what a model offers the next model of the same
// run so that an in-place update compiles nothing.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "amr/amr_transfer.hpp"
#include "gpu/gpu.hpp"

namespace kestrum {

// Pass pipeline indices: the three-kernel families use the first three, Fast lean adds
// lean_*, Mid base adds mid_base_* with ghost_init.
namespace AmrPass {
inline constexpr std::uint64_t collide = 0;
inline constexpr std::uint64_t scatter = 1;
inline constexpr std::uint64_t boundary = 2;
inline constexpr std::uint64_t lean_rest = 3;
inline constexpr std::uint64_t lean_bulk = 4;
inline constexpr std::uint64_t lean_snap = 5;
inline constexpr std::uint64_t mid_base_snap = 3;
inline constexpr std::uint64_t mid_base_bulk = 4;
inline constexpr std::uint64_t mid_base_wall = 5;
inline constexpr std::uint64_t mid_base_border = 6;
inline constexpr std::uint64_t ghost_init = 7;
inline constexpr std::uint64_t mid_base_rest = 8;
}  // namespace AmrPass

// The verification path runs the plain families, production the list-driven ones.
AmrKernelFamily amr_kernel_family(bool mid, bool verify);

// The family's pass pipeline entry points in list order.
std::span<const std::string_view> amr_pass_pipeline_names(AmrKernelFamily family);

struct AmrTransferPipelines {
    std::vector<gpu::ComputePipeline> passes;
    gpu::ComputePipeline save;
    gpu::ComputePipeline explode;
    gpu::ComputePipeline collect;
    gpu::ComputePipeline gather;
    gpu::ComputePipeline restrict;
    std::optional<gpu::ComputePipeline> les_scale_dump;  // the Mid families
    std::optional<gpu::ComputePipeline> collect_q;       // Fast lean and Mid base
};

// The family a kernel set was built for, told by its shape: fewer than four pass pipelines
// is a three-kernel family, the filter-scale dump marks Mid.
AmrKernelFamily kernel_set_family(const AmrTransferPipelines& kernels);

// Is Mid, Fast lean, Mid base, moving parts present, verification path.
using AmrKernelKey = std::array<std::uint8_t, 5>;
AmrKernelKey amr_kernel_key(bool mid, bool verify, bool moving_parts);

struct ReusableKernels {
    AmrTransferPipelines kernels;
    gpu::ShaderModule model_module;
    AmrKernelKey key{};
};

// Only the wall-velocity passes read LEAN_MOVING, and only a run with moving parts sets it.
bool takes_lean_moving(std::string_view pass_name, bool moving_parts);

// One pipeline per name, in order, labelled by its entry point, through the device's cache.
std::vector<gpu::ComputePipeline> create_pass_pipelines(std::span<const std::string_view> names, bool moving_parts,
                                                        const gpu::Device& device, const gpu::ShaderModule& module);

struct AmrKernelSet {
    AmrTransferPipelines kernels;
    gpu::ShaderModule model_module;
    std::optional<gpu::ShaderModule> transfer_module;  // none when an offer was reused
};

// Builds the set or, when the offer's key equals this build's, shares the offer's module and
// pipelines and prints "Model update: pipelines of the running session reused". A differing
// offer is dropped. Errors go to the caller's validation scope.
AmrKernelSet build_kernel_set(const gpu::Device& device, bool mid, bool verify, bool moving_parts,
                              std::optional<ReusableKernels> reuse);

}  // namespace kestrum
