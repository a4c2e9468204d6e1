#pragma once
// Group 0 of the Fast/Mid kernels. Every kernel of the module declares its buffers at
// the same binding numbers, and each pipeline's layout is derived from its entry point,
// so a bind group must hold exactly the bindings that entry point reaches: the lists
// below and the kernel text have to agree.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "gpu/device.hpp"

namespace kestrum {

// Binding numbers of group 0; 27, 30, 31 and 33 are unused.
struct ModelBinding {
    static constexpr std::uint32_t input = 0;
    static constexpr std::uint32_t output = 1;
    static constexpr std::uint32_t populations = 2;
    static constexpr std::uint32_t fields = 3;
    static constexpr std::uint32_t flow = 4;
    static constexpr std::uint32_t pulled = 5;
    static constexpr std::uint32_t model_mask = 6;
    static constexpr std::uint32_t model_links = 7;
    static constexpr std::uint32_t model_normals = 8;
    static constexpr std::uint32_t model_impulse = 9;
    static constexpr std::uint32_t model_wheels = 10;
    static constexpr std::uint32_t amr_skip = 11;
    static constexpr std::uint32_t incoming_moments = 12;
    static constexpr std::uint32_t fields_out = 13;
    static constexpr std::uint32_t cell_class = 14;
    static constexpr std::uint32_t boundary_list = 15;
    static constexpr std::uint32_t populations_b = 16;
    static constexpr std::uint32_t populations_c = 17;
    static constexpr std::uint32_t model_eddy = 18;
    static constexpr std::uint32_t lean_rest_list = 19;
    static constexpr std::uint32_t check_partial = 20;
    static constexpr std::uint32_t link_cells = 21;
    static constexpr std::uint32_t link_impulse = 22;
    static constexpr std::uint32_t lean_bulk_bits = 23;
    static constexpr std::uint32_t mb_boundary_post = 24;
    static constexpr std::uint32_t mb_wall_list = 25;
    static constexpr std::uint32_t mb_border_list = 26;
    static constexpr std::uint32_t ghost_pops = 28;
    static constexpr std::uint32_t lean_post = 29;
    static constexpr std::uint32_t mb_wheels = 32;
    static constexpr std::uint32_t lean_moving = 34;
    static constexpr std::uint32_t count = 35;  // one past the highest number
};

enum class ModelBindingKind { Read, ReadWrite, Uniform };

// One row of the group-0 table: the number, the name the kernel text declares and how
// it is bound.
struct ModelBindingSlot {
    std::uint32_t binding = 0;
    std::string_view name;
    ModelBindingKind kind = ModelBindingKind::Read;
};

inline constexpr std::array<ModelBindingSlot, 31> kModelBindingTable{{
    {ModelBinding::input, "input", ModelBindingKind::Read},
    {ModelBinding::output, "output", ModelBindingKind::ReadWrite},
    {ModelBinding::populations, "populations", ModelBindingKind::ReadWrite},
    {ModelBinding::fields, "fields", ModelBindingKind::ReadWrite},
    {ModelBinding::flow, "flow", ModelBindingKind::Uniform},
    {ModelBinding::pulled, "pulled", ModelBindingKind::ReadWrite},
    {ModelBinding::model_mask, "model_mask", ModelBindingKind::Read},
    {ModelBinding::model_links, "model_links", ModelBindingKind::Read},
    {ModelBinding::model_normals, "model_normals", ModelBindingKind::Read},
    {ModelBinding::model_impulse, "model_impulse", ModelBindingKind::ReadWrite},
    {ModelBinding::model_wheels, "model_wheels", ModelBindingKind::Read},
    {ModelBinding::amr_skip, "amr_skip", ModelBindingKind::Read},
    {ModelBinding::incoming_moments, "incoming_moments", ModelBindingKind::ReadWrite},
    {ModelBinding::fields_out, "fields_out", ModelBindingKind::ReadWrite},
    {ModelBinding::cell_class, "cell_class", ModelBindingKind::Read},
    {ModelBinding::boundary_list, "boundary_list", ModelBindingKind::Read},
    {ModelBinding::populations_b, "populations_b", ModelBindingKind::ReadWrite},
    {ModelBinding::populations_c, "populations_c", ModelBindingKind::ReadWrite},
    {ModelBinding::model_eddy, "model_eddy", ModelBindingKind::Read},
    {ModelBinding::lean_rest_list, "lean_rest_list", ModelBindingKind::Read},
    {ModelBinding::check_partial, "check_partial", ModelBindingKind::ReadWrite},
    {ModelBinding::link_cells, "link_cells", ModelBindingKind::Read},
    {ModelBinding::link_impulse, "link_impulse", ModelBindingKind::ReadWrite},
    {ModelBinding::lean_bulk_bits, "lean_bulk_bits", ModelBindingKind::Read},
    {ModelBinding::mb_boundary_post, "mb_boundary_post", ModelBindingKind::ReadWrite},
    {ModelBinding::mb_wall_list, "mb_wall_list", ModelBindingKind::Read},
    {ModelBinding::mb_border_list, "mb_border_list", ModelBindingKind::Read},
    {ModelBinding::ghost_pops, "ghost_pops", ModelBindingKind::ReadWrite},
    {ModelBinding::lean_post, "lean_post", ModelBindingKind::ReadWrite},
    {ModelBinding::mb_wheels, "mb_wheels", ModelBindingKind::Uniform},
    {ModelBinding::lean_moving, "lean_moving", ModelBindingKind::Uniform},
}};

// The bindings each pass of the single-grid model binds: exactly what its entry point reaches.
inline constexpr std::array<std::uint32_t, 7> kFastCollideBindings{
    ModelBinding::populations, ModelBinding::populations_b, ModelBinding::populations_c, ModelBinding::fields,
    ModelBinding::flow,        ModelBinding::fields_out,    ModelBinding::cell_class};
inline constexpr std::array<std::uint32_t, 8> kMidCollideBindings{
    ModelBinding::populations, ModelBinding::populations_b, ModelBinding::populations_c, ModelBinding::fields,
    ModelBinding::flow,        ModelBinding::fields_out,    ModelBinding::cell_class,    ModelBinding::model_eddy};
// The Fast boundary pass reads the skip buffer (velocity-gradient gate), the Mid one the eddy input.
inline constexpr std::array<std::uint32_t, 14> kFastBoundaryBindings{
    ModelBinding::output,        ModelBinding::populations,  ModelBinding::populations_b,
    ModelBinding::populations_c, ModelBinding::fields,       ModelBinding::flow,
    ModelBinding::model_mask,    ModelBinding::model_links,  ModelBinding::model_normals,
    ModelBinding::model_impulse, ModelBinding::model_wheels, ModelBinding::amr_skip,
    ModelBinding::incoming_moments, ModelBinding::boundary_list};
inline constexpr std::array<std::uint32_t, 14> kMidBoundaryBindings{
    ModelBinding::output,        ModelBinding::populations,  ModelBinding::populations_b,
    ModelBinding::populations_c, ModelBinding::fields,       ModelBinding::flow,
    ModelBinding::model_mask,    ModelBinding::model_links,  ModelBinding::model_normals,
    ModelBinding::model_impulse, ModelBinding::model_wheels, ModelBinding::incoming_moments,
    ModelBinding::boundary_list, ModelBinding::model_eddy};
// The scatter writes the fields of the boundary cells through binding 3, bound to the
// written side (FieldsAt3::Written).
inline constexpr std::array<std::uint32_t, 9> kFastScatterBindings{
    ModelBinding::output,        ModelBinding::populations, ModelBinding::populations_b,
    ModelBinding::populations_c, ModelBinding::fields,      ModelBinding::flow,
    ModelBinding::model_mask,    ModelBinding::incoming_moments, ModelBinding::boundary_list};
inline constexpr std::array<std::uint32_t, 5> kGhostInitBindings{
    ModelBinding::populations, ModelBinding::populations_b, ModelBinding::populations_c, ModelBinding::flow,
    ModelBinding::ghost_pops};
inline constexpr std::array<std::uint32_t, 10> kLeanBulkBindings{
    ModelBinding::populations, ModelBinding::populations_b, ModelBinding::populations_c, ModelBinding::flow,
    ModelBinding::model_mask,  ModelBinding::model_impulse, ModelBinding::amr_skip,      ModelBinding::fields_out,
    ModelBinding::fields,      ModelBinding::lean_bulk_bits};
inline constexpr std::array<std::uint32_t, 12> kLeanRestBindings{
    ModelBinding::populations, ModelBinding::populations_b, ModelBinding::populations_c, ModelBinding::flow,
    ModelBinding::model_mask,  ModelBinding::model_impulse, ModelBinding::amr_skip,      ModelBinding::fields_out,
    ModelBinding::model_links, ModelBinding::lean_rest_list, ModelBinding::lean_post,    ModelBinding::lean_moving};
inline constexpr std::array<std::uint32_t, 8> kLeanSnapBindings{
    ModelBinding::populations, ModelBinding::populations_b,  ModelBinding::populations_c,
    ModelBinding::flow,        ModelBinding::model_mask,     ModelBinding::amr_skip,
    ModelBinding::lean_rest_list, ModelBinding::lean_post};
inline constexpr std::array<std::uint32_t, 17> kMidBaseBindings{
    ModelBinding::populations,   ModelBinding::populations_b,  ModelBinding::populations_c,
    ModelBinding::fields,        ModelBinding::flow,           ModelBinding::model_mask,
    ModelBinding::model_links,   ModelBinding::model_normals,  ModelBinding::model_impulse,
    ModelBinding::amr_skip,      ModelBinding::fields_out,     ModelBinding::model_eddy,
    ModelBinding::mb_boundary_post, ModelBinding::mb_wall_list, ModelBinding::lean_bulk_bits,
    ModelBinding::mb_border_list, ModelBinding::ghost_pops};
// The Mid base wall pass adds the wheels block and the moving-part block.
inline constexpr std::array<std::uint32_t, 19> kMidBaseWallBindings = [] {
    std::array<std::uint32_t, 19> list{};
    std::copy(kMidBaseBindings.begin(), kMidBaseBindings.end(), list.begin());
    list[17] = ModelBinding::mb_wheels;
    list[18] = ModelBinding::lean_moving;
    return list;
}();
// The batch check reads the fields the step wrote at binding 3 (FieldsAt3::Written).
inline constexpr std::array<std::uint32_t, 7> kBatchCheckBindings{
    ModelBinding::populations, ModelBinding::populations_b, ModelBinding::populations_c, ModelBinding::fields,
    ModelBinding::flow,        ModelBinding::model_mask,    ModelBinding::check_partial};
inline constexpr std::array<std::uint32_t, 5> kImpulseGatherBindings{
    ModelBinding::flow, ModelBinding::model_mask, ModelBinding::model_impulse, ModelBinding::link_cells,
    ModelBinding::link_impulse};

// One buffer at one binding number; the whole buffer is bound.
struct ModelBindingEntry {
    std::uint32_t binding = 0;
    gpu::Buffer buffer;
};

// The bind group labelled "model bindings" on group 0 of the pipeline's derived layout.
// A list that does not match the layout is reported by the device to the caller's
// error scope.
gpu::BindGroup create_model_bind_group(const gpu::Device& device, const gpu::ComputePipeline& pipeline,
                                       std::span<const ModelBindingEntry> entries);

// The field buffers of a step parity: parity 0 reads field buffer 0 (binding 3) and
// writes field buffer 1 (binding 13), parity 1 the reverse.
struct ParityFields {
    gpu::Buffer read;   // binding 3
    gpu::Buffer write;  // binding 13
};
ParityFields parity_fields(const std::array<gpu::Buffer, 2>& field_buffers, std::uint32_t parity);

// The single-grid model's buffers by binding number; the two field buffers stand apart
// because their bindings change with the step parity.
struct ModelBufferSet {
    std::array<gpu::Buffer, ModelBinding::count> by_binding{};
    std::array<gpu::Buffer, 2> field_buffers{};
};

// Which field buffer a pass binds at 3: the one the step reads (collide, boundary) or the one
// it writes (scatter, batch check).
enum class FieldsAt3 { Read, Written };

// The entries of one pass at one parity: each listed binding with its buffer.
std::vector<ModelBindingEntry> model_pass_entries(std::span<const std::uint32_t> bindings,
                                                  const ModelBufferSet& buffers, std::uint32_t parity,
                                                  FieldsAt3 fields_at_3 = FieldsAt3::Read);

// The pair of a pass (parity 0 first).
std::array<gpu::BindGroup, 2> create_model_bind_group_pair(const gpu::Device& device,
                                                           const gpu::ComputePipeline& pipeline,
                                                           std::span<const std::uint32_t> bindings,
                                                           const ModelBufferSet& buffers,
                                                           FieldsAt3 fields_at_3 = FieldsAt3::Read);

// What the Fast lean pipelines bind.
struct LeanBindingInputs {
    std::array<gpu::Buffer, 3> populations{};  // A, B, C
    gpu::Buffer config;
    gpu::Buffer mask;
    gpu::Buffer impulse;
    gpu::Buffer skip;
    std::array<gpu::Buffer, 2> field_buffers{};
    gpu::Buffer links;
    gpu::Buffer lean_posts;
    gpu::Buffer lean_moving;
    gpu::Buffer lean_bulk_bits;
};

// Entries of a Fast lean pipeline at one parity: with a cell list the rest-list form
// (links, list, posts, moving parts), without it the bulk form (read fields, bulk bits).
std::vector<ModelBindingEntry> lean_binding_entries(const LeanBindingInputs& inputs, std::uint32_t parity,
                                                    const std::optional<gpu::Buffer>& cell_list);

// The pair of bind groups of one Fast lean pipeline (parity 0 first).
std::array<gpu::BindGroup, 2> rebuild_model_bindings(const gpu::Device& device, const LeanBindingInputs& inputs,
                                                     const gpu::ComputePipeline& pipeline,
                                                     const std::optional<gpu::Buffer>& cell_list);

}  // namespace kestrum
