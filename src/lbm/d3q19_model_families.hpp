#pragma once
// The list-driven kernel families of a single-grid model that is not a verification run:
// Fast lean (bulk cells from a bit per cell, the rest and border rest cells from lists) and
// Mid base (bulk bits plus face cells, wall list, border list), with the ghost layer every
// run has. Each pipeline gets one bind group per step parity.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/device.hpp"
#include "lbm/d3q19_model_buffers.hpp"
#include "lbm/d3q19_model_kernels.hpp"
#include "lbm/model_bind_groups.hpp"

namespace kestrum {

// The words of a wall-velocity table with no moving part: 132 zeros.
inline constexpr std::size_t kWallVelocityTableWords = 132;

// A uniform buffer holding the wall-velocity table; an empty table stands for no moving part.
gpu::Buffer create_moving_parts_buffer(const gpu::Device& device, const gpu::Queue& queue, std::string_view label,
                                       std::span<const std::uint32_t> table);

// With moving parts the pipeline runs with LEAN_MOVING true; always with zeroed workgroup memory
// and the device's pipeline cache.
gpu::ComputePipelineDescriptor lean_pipeline_descriptor(const gpu::Device& device, const gpu::ShaderModule& module,
                                                       std::string_view entry_point, bool moving_parts,
                                                       std::vector<gpu::ConstantEntry> constants = {});
// The pipeline of that descriptor.
gpu::ComputePipeline create_lean_pipeline(const gpu::Device& device, const gpu::ShaderModule& module,
                                          std::string_view entry_point, bool moving_parts,
                                          std::vector<gpu::ConstantEntry> constants = {});

struct GhostLayer {
    gpu::ComputePipeline pipeline;
    gpu::BindGroup group;
    std::uint64_t ghost_cells = 0;
};
// ghost_init over the set's ghost populations (binding 28).
GhostLayer create_ghost_layer(const gpu::Device& device, const gpu::ShaderModule& module, GridDims dims,
                              const ModelBufferSet& buffers);

// What both families read of the level and the run.
struct FamilyInputs {
    GridDims dims;
    std::span<const std::uint32_t> mask;
    std::uint64_t boundary_records = 0;
    std::optional<CellBox> window;
    bool gather_window = false;  // the batch end gathers the window's cells (a slot box)
    bool symmetry = false;
    bool floor = false;
    bool closed_tunnel = false;
    bool moving_parts = false;
    std::span<const std::uint32_t> wall_velocity_words;  // empty: the table of no moving part
    bool one_field = false;
};

// A rest pass over one list of cells with its pipelines for both kinds of step; without cells it
// has neither list nor pipelines.
struct ListedRestPass {
    gpu::Buffer list;
    std::uint32_t count = 0;
    gpu::ComputePipeline pipeline;
    gpu::ComputePipeline quiet;
    std::array<gpu::BindGroup, 2> groups;
};

struct FastLeanFamily {
    gpu::Buffer rest_list;         // cells with a boundary record off the outlet, without a window
                                   // as link_rest_entries
    gpu::Buffer border_rest_list;  // the border cells
    gpu::Buffer snap_list;         // every cell with a boundary record
    gpu::Buffer bulk_bits;
    gpu::Buffer posts;
    gpu::Buffer moving;
    std::uint32_t rest_count = 0;
    std::uint32_t plain_rest_count = 0;  // the cells of the floor, symmetry and edge passes
    std::uint32_t border_rest_count = 0;
    std::uint32_t snap_count = 0;
    gpu::ComputePipeline bulk;
    gpu::ComputePipeline rest;
    gpu::ComputePipeline snap;
    // The same passes for steps that neither output nor keep fields (same bind groups).
    gpu::ComputePipeline bulk_quiet;
    gpu::ComputePipeline rest_quiet;
    // The rest pass over the rest list (cells with links only), for both kinds of step.
    gpu::ComputePipeline link_rest;
    gpu::ComputePipeline link_rest_quiet;
    // The plain fluid cells of the floor row and of the symmetry plane, each in a pipeline of its
    // own, and the cells of the outlet and the floor row's edge on the symmetry plane in the rest
    // pipeline of every kind (see FastLeanRestSplit).
    ListedRestPass floor_rest;
    ListedRestPass symmetry_rest;
    ListedRestPass edge_rest;
    std::array<gpu::BindGroup, 2> bulk_groups;
    std::array<gpu::BindGroup, 2> rest_groups;
    std::array<gpu::BindGroup, 2> border_rest_groups;
    std::array<gpu::BindGroup, 2> snap_groups;
};
// The buffers the Fast lean passes bind: the model's and the family's own.
LeanBindingInputs fast_lean_binding_inputs(const ModelBufferSet& buffers, const FastLeanFamily& family);

FastLeanFamily create_fast_lean_family(const gpu::Device& device, const gpu::Queue& queue,
                                       const gpu::ShaderModule& module, const FamilyInputs& inputs,
                                       const ModelBufferSet& buffers);

struct MidBaseFamily {
    gpu::Buffer wall_list;
    gpu::Buffer posts;
    // The open-face cells as a counted list: the single grid steps them in the rest pass, but the
    // family's shared pass code reads the list's binding, so it stays bound.
    gpu::Buffer border_list;
    gpu::Buffer bulk_rest;
    gpu::Buffer moving;
    std::uint32_t face_cells = 0;       // domain-face cells whose arrivals are pulled
    std::uint32_t open_face_cells = 0;  // domain-face cells on an open face
    std::uint32_t outlet_face_cells = 0;  // outlet cells whose arrivals are streamed plainly
    std::uint32_t floor_face_cells = 0;   // the floor row's cells off its edges
    std::uint32_t plane_face_cells = 0;   // the symmetry plane's cells off its edges (open tunnel)
    std::uint32_t wall_count = 0;
    std::uint64_t nx_nz = 0;
    std::uint32_t border_count = 0;
    std::uint32_t window_start = 0;
    std::uint64_t prev_dispatch = 0;  // ny·nz + wall-list length
    gpu::ComputePipeline rest, bulk, wall, snap;
    gpu::ComputePipeline open_rest;     // the rest pass over the open-face cells (rest groups)
    gpu::ComputePipeline outlet_rest;   // the rest pass over the plainly streamed outlet cells (rest groups)
    // The rest pass over the floor row's and the symmetry plane's inner cells (rest groups), where
    // there are any.
    std::optional<gpu::ComputePipeline> floor_rest, plane_rest;
    gpu::ComputePipeline wall_columns;  // the wall pass's floor columns after its cells (wall groups)
    std::optional<gpu::ComputePipeline> prev;  // one-field mode
    std::array<gpu::BindGroup, 2> rest_groups, bulk_groups, wall_groups, snap_groups;
    std::array<gpu::BindGroup, 2> prev_groups;
};
// The model's buffers with the family's own at their bindings: what the Mid base passes bind.
ModelBufferSet mid_base_buffer_set(const ModelBufferSet& buffers, const MidBaseFamily& family);

// `sort_off`: KESTRUM_GV_NOSORT present.
MidBaseFamily create_mid_base_family(const gpu::Device& device, const gpu::Queue& queue,
                                     const gpu::ShaderModule& module, const FamilyInputs& inputs,
                                     const ModelBufferSet& buffers, bool sort_off);

// The standard family with its bind groups: what a verification run steps with, so that the
// CPU reference can follow every pass.
struct StandardFamily {
    StandardPipelines pipelines;
    StandardGroups groups;
};

// Every kernel object of a run: the ghost layer always; a verification run the standard
// family, any other run its mode's list family and the batch-end check. A run compiles only
// the family it steps with: the standard family alone costs several seconds of start-up.
struct ModelKernelSet {
    std::optional<StandardFamily> standard;
    GhostLayer ghost;
    std::optional<FastLeanFamily> lean;
    std::optional<MidBaseFamily> base;
    std::optional<BatchCheck> check;
};

// Completes the set; a verification run hands in the standard pipelines, made earlier in a
// scope of their own (a verification run without them is a fault of the caller), and other
// runs none. Validation errors end the build with "D3Q19 model dispatch: {}" (standard
// groups), "Fast lean step: {}" or "Batch-end check: {}"; the ghost layer and the Mid base
// family report theirs to the device.
std::expected<ModelKernelSet, std::string> create_model_kernel_set(const gpu::Device& device, const gpu::Queue& queue,
                                                                   const gpu::ShaderModule& module,
                                                                   std::optional<StandardPipelines> standard,
                                                                   const FamilyInputs& inputs,
                                                                   const ModelBufferSet& buffers, bool mid,
                                                                   bool verification, bool sort_off);

// The wall-velocity uniform of the family a production run steps with ("Fast lean moving
// parts" or "Mid moving parts"); null for the standard family.
const gpu::Buffer* family_moving_parts(const ModelKernelSet& kernels);

}  // namespace kestrum
