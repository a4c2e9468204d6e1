#pragma once
// The kernel families of a single-grid Fast or Mid model and their bind groups for both step
// parities, all from one shader module: the standard family (collide over every cell, then
// boundary and scatter over the boundary list), and the batch-end check that replaces a full
// read-back by a health check and the wall impulse of the boundary cells.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gpu/device.hpp"
#include "lbm/d3q19_model_buffers.hpp"
#include "lbm/model_bind_groups.hpp"

namespace kestrum {

// "D3Q19 STL model", compiled for the device's population width.
gpu::ShaderModule create_model_shader_module(const gpu::Device& device);

// The model's buffers by binding number, with the eddy input at 18 (the SA state's eddy
// output or "Mid no eddy") and the ghost populations at 28. The kernel families add their
// own lists and posts.
ModelBufferSet model_buffer_set(const ModelBuffers& buffers, const gpu::Buffer& eddy, const gpu::Buffer& ghost);

// ---- standard family -----------------------------------------------------------------------

enum class StandardPass { Collide, Boundary, Scatter };

struct StandardPipelines {
    gpu::ComputePipeline collide;
    gpu::ComputePipeline boundary;
    gpu::ComputePipeline scatter;
};
// Collide and boundary by mode; both modes scatter with model_fast_scatter.
StandardPipelines create_standard_pipelines(const gpu::Device& device, const gpu::ShaderModule& module, bool mid);

// What one standard pass binds at one parity. The scatter binds the written field buffer at 3.
std::vector<ModelBindingEntry> standard_pass_entries(StandardPass pass, bool mid, const ModelBufferSet& buffers,
                                                     std::uint32_t parity);

struct StandardGroups {
    std::array<gpu::BindGroup, 2> collide;
    std::array<gpu::BindGroup, 2> boundary;
    std::array<gpu::BindGroup, 2> scatter;
};
StandardGroups create_standard_groups(const gpu::Device& device, const StandardPipelines& pipelines, bool mid,
                                      const ModelBufferSet& buffers);

// ---- batch-end check -----------------------------------------------------------------------

// s even cells in workgroups of 64: g = max(1, ceil(s/64)) split as x = min(g, 65535),
// y = ceil(g/x); the partials hold one vec4f per workgroup slot.
struct BatchCheckShape {
    std::uint64_t stride = 0;
    std::uint64_t groups = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint64_t partial_bytes = 0;
};
BatchCheckShape batch_check_shape(std::uint64_t stride);

// What the parity's batch_check binds: the field buffer a step of that parity wrote sits at 3.
std::vector<ModelBindingEntry> batch_check_entries(const ModelBufferSet& buffers, std::uint32_t parity);

struct BatchCheck {
    BatchCheckShape shape;
    std::uint64_t link_cell_count = 0;
    gpu::Buffer partials;
    gpu::Buffer link_cells;
    gpu::Buffer link_impulse;
    gpu::Buffer partials_readback;
    gpu::Buffer impulse_readback;
    gpu::ComputePipeline check;
    gpu::ComputePipeline gather;
    std::array<gpu::BindGroup, 2> check_groups;
    gpu::BindGroup gather_group;
};

// Builds the check inside a validation scope; a captured error gives "Batch-end check: {}".
std::expected<BatchCheck, std::string> create_batch_check(const gpu::Device& device, const gpu::Queue& queue,
                                                          const gpu::ShaderModule& module, GridDims dims,
                                                          std::span<const std::uint32_t> mask,
                                                          const std::optional<CellBox>& window,
                                                          bool gather_window, const ModelBufferSet& buffers);

}  // namespace kestrum
