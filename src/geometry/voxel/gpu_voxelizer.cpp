/*
 * Prepares the GPU voxeliser for one window: it derives sizes and parameter words from the window
 * description, then creates the pipelines, buffers and bind groups and returns them in a
 * GpuVoxelizer. The sizing functions share gpu_voxel_counts, so buffers and shader parameters rest
 * on the same numbers. Two shader modules are set up, one that voxelises and one that applies the
 * result to the chosen target. No compute pass is dispatched while building. The remaining
 * functions give dispatch sizes, read a round count from the environment and copy results back.
 */
#include "geometry/voxel/gpu_voxelizer.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "geometry/gpu_voxel_apply_precise_wgsl.hpp"
#include "geometry/gpu_voxel_apply_wgsl.hpp"
#include "geometry/gpu_voxel_wgsl.hpp"
#include "gpu/readback.hpp"
#include "platform/environment.hpp"

namespace kestrum {
namespace {

// The voxel module's entries in pipeline order.
constexpr std::string_view kEntryPoints[] = {
    "xform",     "brick_clear", "brick_count", "brick_scan",   "brick_fill", "parity",       "seal_ab",
    "seal_ba",   "pocket_init", "pocket_ab",   "pocket_ba",    "pocket_fill", "surf_mark",   "out6_init",
    "out6_ab",   "out6_ba",     "sweep_x",     "sweep_y",      "sweep_z",    "pocket_diag",  "surf_tri",
    "link_init", "link_tri",    "nrm_grad",    "nrm_sum",      "nrm_min1",   "nrm_idx1",     "nrm_min2",
    "nrm_idx2",  "nrm_big",     "nrm_mid",     "nrm_a",        "nrm_b",      "nrm_write",    "plinths_fill",
    "contact_init", "contact_ab", "contact_ba", "contact_fill", "walls",     "links",        "normals",
};

// Both copy directions are allowed, so these buffers can be filled from the CPU and copied out to
// a staging buffer.
constexpr std::uint32_t kStorage =
    gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_DST | gpu::BufferUsage::COPY_SRC;
// WebGPU does not accept an empty buffer binding, so even a list without elements gets this much.
constexpr std::uint64_t kMinBufferBytes = 16;

// Rounds the quotient up: 17 over 8 gives 3. b must not be zero and a + b - 1 must fit 32 bits.
std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) { return (a + b - 1) / b; }

// The flags are ranked: tri wins over fill, and fill over static_bits. The result is a float
// because it travels in the sharp vector of the parameters.
float mode_value(const GpuVoxelWindow& w) {
    if (w.tri != 0) return 3.0f;
    if (w.fill != 0) return 2.0f;
    if (w.static_bits != 0) return 1.0f;
    return 0.0f;
}

// Nothing is uploaded, since new WebGPU buffers start zeroed.
gpu::Buffer zero_buffer(const gpu::Device& device, std::string_view label, std::uint64_t bytes) {
    return device.create_buffer({std::string(label), std::max(bytes, kMinBufferBytes), kStorage});
}

// A buffer holding the array's bytes, followed by zeros up to 16 bytes for short arrays.
template <class T>
gpu::Buffer array_buffer(const gpu::Device& device, const gpu::Queue& queue, std::string_view label,
                         const std::vector<T>& values) {
    // The byte vector starts as zeros, so three 4-byte values give 12 bytes of data and 4 of
    // padding.
    std::vector<std::byte> bytes(std::max<std::uint64_t>(values.size() * sizeof(T), kMinBufferBytes));
    // An empty vector may return a null data pointer, which memcpy must not be given.
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), values.size() * sizeof(T));
    return gpu::create_buffer_with_data(device, queue, label, bytes, kStorage);
}

// Layout shared by the voxel pipelines: a uniform at binding 0 and storage buffers at 1 to 16. The
// device must allow sixteen storage buffers per compute stage, while the WebGPU default limit is
// eight.
gpu::BindGroupLayout voxel_layout(const gpu::Device& device) {
    using gpu::BufferBindingType;
    std::vector<gpu::BindGroupLayoutEntry> entries;
    entries.push_back({0, gpu::ShaderStage::COMPUTE, gpu::BufferBindingLayout{BufferBindingType::Uniform}});
    for (std::uint32_t binding = 1; binding <= 16; ++binding) {
        // These are the inputs uploaded from the window: base triangles, column info and values,
        // static links, normal offsets and items. The numbers must agree with the ordered array in
        // build_gpu_voxelizer and with the shader's declarations.
        const bool read_only = binding == 1 || binding == 6 || binding == 7 || binding == 9 || binding == 10 ||
                               binding == 11;
        entries.push_back({binding, gpu::ShaderStage::COMPUTE,
                           gpu::BufferBindingLayout{read_only ? BufferBindingType::ReadOnlyStorage
                                                              : BufferBindingType::Storage}});
    }
    return device.create_bind_group_layout({"gpu voxel", entries});
}

}  // namespace

// A third of the window's cells, but at least 65536 and not more than there are cells. 300000
// cells give 100000 slots, 90000 give 65536, and 1000 give 1000.
std::uint32_t gpu_voxel_normal_slots(std::uint32_t window_cells) {
    return std::min(std::max<std::uint32_t>(window_cells / 3, 65536), window_cells);
}

// Works out the sizes that the parameters, buffers and pipelines are built from. Products are
// 32-bit, so the brick and cell counts of a window must fit that range.
GpuVoxelCounts gpu_voxel_counts(const GpuVoxelWindow& w) {
    GpuVoxelCounts counts;
    // Vertices are stored three to a triangle without an index list.
    counts.triangles = static_cast<std::uint32_t>(w.base_triangles.size() / 3);
    for (int a = 0; a < 3; ++a) counts.brick_grid[a] = ceil_div(w.dims[a], gpu_voxel_brick_edge);
    counts.bricks = counts.brick_grid[0] * counts.brick_grid[1] * counts.brick_grid[2];
    // The high corner is exclusive and must not lie below the low one, as the unsigned difference
    // would wrap.
    const std::uint32_t wx = w.win_hi[0] - w.win_lo[0];
    const std::uint32_t wy = w.win_hi[1] - w.win_lo[1];
    const std::uint32_t wz = w.win_hi[2] - w.win_lo[2];
    counts.window_cells = wx * wy * wz;
    counts.window_columns = wy * wz;
    // Zero outside tri mode, where the normal slots are not used for sizing.
    counts.normal_slots = w.tri != 0 ? gpu_voxel_normal_slots(counts.window_cells) : 0;
    return counts;
}

// Fills the leading words of the uniform block. The fourth component of each vector carries an
// unrelated scalar, such as the mirror flag in lo and the triangle count in dims.
std::array<std::uint32_t, gpu_voxel_params_head_words> gpu_voxel_params_head(const GpuVoxelWindow& w) {
    const GpuVoxelCounts counts = gpu_voxel_counts(w);
    GpuVoxelParams p{};
    for (int a = 0; a < 3; ++a) {
        p.lo[a] = w.lo[a];
        p.dims[a] = w.dims[a];
        p.win_lo[a] = w.win_lo[a];
        p.win_hi[a] = w.win_hi[a];
        p.bricks[a] = counts.brick_grid[a];
        p.grid[a] = w.grid[a];
    }
    p.lo[3] = w.mirror != 0 ? 1 : 0;
    p.dims[3] = counts.triangles;
    p.win_lo[3] = w.output_record_count;
    // This word has two meanings: the number of normal slots in tri mode, and the capacity of the
    // brick item list otherwise.
    p.win_hi[3] = w.tri != 0 ? counts.normal_slots : w.brick_item_capacity;
    p.bricks[3] = gpu_voxel_brick_edge;
    p.grid[3] = w.upstream_rule;
    // The plinth count is capped exactly as in gpu_voxel_params_plinths, so it does not announce
    // more plinths than are written.
    p.sharp = {w.sharp_threshold, w.contact != 0 ? 1.0f : 0.0f,
               static_cast<float>(std::min<std::size_t>(w.plinths.size(), gpu_voxel_max_plinths)), mode_value(w)};
    std::array<std::uint32_t, gpu_voxel_params_head_words> head{};
    // Copies only the head, so its fields must stay at the front of GpuVoxelParams. The plinth
    // words are produced separately.
    std::memcpy(head.data(), &p, sizeof(head));
    return head;
}

// Four words per plinth holding the raw bits of its floats. Plinths beyond the maximum are dropped
// and unused words stay zero.
std::array<std::uint32_t, gpu_voxel_plinth_words> gpu_voxel_params_plinths(const GpuVoxelWindow& w) {
    std::array<std::uint32_t, gpu_voxel_plinth_words> words{};
    const std::size_t n = std::min<std::size_t>(w.plinths.size(), gpu_voxel_max_plinths);
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t c = 0; c < 4; ++c) words[4 * k + c] = std::bit_cast<std::uint32_t>(w.plinths[k][c]);
    return words;
}

// Parameters of the apply shader. The fourth components depend on the target, so the same word
// means different things in the two apply shaders.
GpuVoxelApplyParams gpu_voxel_apply_params(const GpuVoxelWindow& w, const GpuVoxelTarget& target) {
    GpuVoxelApplyParams p{};
    for (int a = 0; a < 3; ++a) {
        p.lo[a] = static_cast<std::uint32_t>(w.lo[a]);
        p.dims[a] = w.dims[a];
        p.win_lo[a] = w.win_lo[a];
        p.win_hi[a] = w.win_hi[a];
        p.grid[a] = w.grid[a];
    }
    p.lo[3] = w.slot_base;
    if (const auto* model = std::get_if<GpuVoxelTargetModel>(&target)) {
        p.dims[3] = static_cast<std::uint32_t>(model->impulse.size() / 16);
        // For a model target this is a flag telling whether a fluid bit buffer is bound. For a
        // precise target the same word is an offset.
        p.win_lo[3] = model->fluid_bits ? 1u : 0u;
        // Without a cell list the offset is forced to 0, whatever the target holds.
        p.win_hi[3] = model->cell_list ? model->cell_list_offset : 0u;
    } else {
        const auto& precise = std::get<GpuVoxelTargetPrecise>(target);
        p.dims[3] = static_cast<std::uint32_t>(precise.forces.size() / 16);
        p.win_lo[3] = precise.fluid_bits_offset;
        p.win_hi[3] = precise.cell_list_offset;
    }
    return p;
}

// Byte sizes of the brick count, offset and item buffers, in that order. The lists have one entry
// more than there are bricks, so 1000 bricks need 4004 bytes.
std::array<std::uint64_t, 3> gpu_voxel_brick_buffer_sizes(const GpuVoxelWindow& w) {
    const GpuVoxelCounts counts = gpu_voxel_counts(w);
    const std::uint64_t lists = 4 * (std::uint64_t{counts.bricks} + 1);
    // Tri mode keeps no brick lists. The first buffer holds 20 words per normal slot instead,
    // 8000000 bytes for 100000 slots, and the other two shrink to the minimum binding size.
    if (w.tri != 0) return {std::max(lists, 4 * 20 * std::uint64_t{counts.normal_slots}), 16, 16};
    return {lists, lists, 4 * std::uint64_t{w.brick_item_capacity}};
}

// Views a static table, so the span stays valid for the whole program. build_gpu_voxelizer creates
// its pipelines in this order.
std::span<const std::string_view> gpu_voxel_entry_points() { return kEntryPoints; }

// Finds the factor that turns normals into 32-bit fixed-point numbers. It starts at 65536 and
// halves until the largest possible sum stays below 2^31. Outside tri mode the full scale is
// returned without looking at the triangles.
double gpu_voxel_normal_scale(const GpuVoxelWindow& w) {
    constexpr double kFullScale = 65536.0;
    if (w.tri == 0) return kFullScale;
    double total = 0.0;  // sum of |n| over the moving triangles, n the edge cross product
    const std::size_t triangles = w.base_triangles.size() / 3;
    for (std::size_t t = 0; t < triangles; ++t) {
        const auto& a = w.base_triangles[3 * t];
        const auto& b = w.base_triangles[3 * t + 1];
        const auto& c = w.base_triangles[3 * t + 2];
        // Widening before subtracting keeps the difference of two close float coordinates exact
        // enough for the cross product.
        const double e1[3] = {double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
        const double e2[3] = {double(c[0]) - a[0], double(c[1]) - a[1], double(c[2]) - a[2]};
        const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                             e1[0] * e2[1] - e1[1] * e2[0]};
        total += std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    }
    // A cell's component sum is at most the total; the GPU's 32-bit products and the
    // rounding of each term (half a unit) are allowed for.
    const auto bound = [&](double scale) { return total * 1.001 * scale + 0.5 * double(triangles); };
    // With a total of 100000 over 1000 triangles the bound is about 6.6e9 at 65536 and 3.3e9 at
    // 32768, and first fits at 16384 with about 1.64e9. If no scale fits, as with an infinite
    // total, halving ends at 0 and 0 is returned.
    double scale = kFullScale;
    while (scale > 0.0 && bound(scale) >= 2147483648.0) scale /= 2.0;
    return scale;
}

// Workgroup counts for the given number of items at 64 per group. Zero items still give one group.
std::array<std::uint32_t, 3> gpu_voxel_dispatch_size(std::uint64_t items) {
    const std::uint64_t groups = std::max<std::uint64_t>(1, (items + 63) / 64);
    // WebGPU allows at most 65535 groups per dimension by default, so larger counts are spread
    // over rows.
    if (groups < 65536) return {static_cast<std::uint32_t>(groups), 1, 1};
    constexpr std::uint64_t kRow = 32768;
    // Whole rows are dispatched, so the total can exceed the need: 6400000 items need 100000
    // groups and get 32768 x 4 = 131072. The surplus invocations have indices past the last item.
    return {static_cast<std::uint32_t>(kRow), static_cast<std::uint32_t>((groups + kRow - 1) / kRow), 1};
}

// Creates what the voxeliser needs on the device and keeps the handles of the caller's buffers.
// Parameter words are computed here but not yet written to the uniform buffer.
GpuVoxelizer build_gpu_voxelizer(const gpu::Device& device, const GpuVoxelWindow& window, const gpu::Buffer& mask,
                                 const gpu::Buffer& links, const gpu::Buffer& normals, const GpuVoxelTarget& target,
                                 const gpu::Buffer& wall_velocity, const WallVelocityInputs& wall_velocity_inputs) {
    const gpu::Queue queue = device.queue();
    GpuVoxelizer v;
    v.window = window;

    const gpu::ShaderModule module = device.create_shader_module({"gpu voxel", std::string(kGpuVoxelText)});
    const gpu::BindGroupLayout layout = voxel_layout(device);
    // One explicit layout for the whole module lets a single bind group serve every entry point.
    const gpu::PipelineLayout pipeline_layout = device.create_pipeline_layout({"gpu voxel", {layout}});
    const double normal_scale = gpu_voxel_normal_scale(window);
    for (const std::string_view entry : kEntryPoints) {
        gpu::ComputePipelineDescriptor descriptor;
        descriptor.label = std::string(entry);
        descriptor.layout = pipeline_layout;
        descriptor.module = module;
        descriptor.entry_point = std::string(entry);
        descriptor.zero_initialize_workgroup_memory = true;
        // The scale is fixed when the pipeline is created, so triangles of a different size need a
        // new voxelizer.
        descriptor.constants = {{"NRM_SCALE", normal_scale}};
        v.pipelines.emplace_back(std::string(entry), device.create_compute_pipeline(descriptor));
    }

    const GpuVoxelCounts counts = gpu_voxel_counts(window);
    // Kept on the CPU side, because v.params is only given its space in this function.
    v.params_head = gpu_voxel_params_head(window);
    v.plinth_words = gpu_voxel_params_plinths(window);
    v.lo = window.lo;
    v.dims = window.dims;
    v.win_lo = window.win_lo;
    v.win_hi = window.win_hi;
    v.triangle_count = counts.triangles;
    v.brick_count = counts.bricks;
    v.window_cells = counts.window_cells;
    v.window_columns = counts.window_columns;
    v.output_records = window.output_record_count;
    v.fill = window.fill != 0;
    v.tri = window.tri != 0;

    // COPY_DST lets the uniform block be written after creation.
    v.params = device.create_buffer(
        {"gpu voxel params", sizeof(GpuVoxelParams), gpu::BufferUsage::UNIFORM | gpu::BufferUsage::COPY_DST});
    const gpu::Buffer base = array_buffer(device, queue, "gv base", window.base_triangles);
    // 48 bytes per triangle, computed in 64 bits so that a large mesh does not wrap the size.
    const gpu::Buffer cur = zero_buffer(device, "gv cur", 48 * std::uint64_t{counts.triangles});
    const auto brick_sizes = gpu_voxel_brick_buffer_sizes(window);
    const gpu::Buffer brick_cnt = zero_buffer(device, "gv brick cnt", brick_sizes[0]);
    const gpu::Buffer brick_off = zero_buffer(device, "gv brick off", brick_sizes[1]);
    const gpu::Buffer brick_items = zero_buffer(device, "gv brick items", brick_sizes[2]);
    if (v.tri) {
        // These figures serve the message only; the buffers themselves are sized from brick_sizes.
        const double saved = ((double(window.brick_item_capacity) + counts.bricks + 1) * 4 - 8) / 1e6;
        const double window_mb =
            (double(counts.triangles) * 96 + double(counts.window_cells) * 36 + double(counts.normal_slots) * 80) / 1e6;
        fmt::print("GPU voxels: tri mode without brick lists ({:.0f} MB saved; window {:.0f} MB: {} triangles x {} B + {} cells)\n",
                   saved, window_mb, counts.triangles, 96, counts.window_cells);
        // Pushes the line out at once, since stdout is buffered when it goes to a file or pipe.
        std::fflush(stdout);
    }
    const gpu::Buffer col_info = array_buffer(device, queue, "gv col info", window.column_info);
    const gpu::Buffer col_vals = array_buffer(device, queue, "gv col vals", window.column_values);
    // The only uploaded array that the shaders may also write to, which is why it has a member of
    // its own.
    v.state = array_buffer(device, queue, "gv state", window.state);
    const gpu::Buffer static_links = array_buffer(device, queue, "gv static links", window.static_links);
    const gpu::Buffer norm_off = array_buffer(device, queue, "gv norm off", window.normal_offsets);
    const gpu::Buffer norm_items = array_buffer(device, queue, "gv norm items", window.normal_items);
    // Counts the cells of the whole box, while window_cells covers only the window inside it. The
    // reach buffer is sized by the box.
    const std::uint64_t box_cells = std::uint64_t{window.dims[0]} * window.dims[1] * window.dims[2];
    v.counters = zero_buffer(device, "gv counters", 32);
    v.out_index = zero_buffer(device, "gv out index", 4 * std::uint64_t{counts.window_cells});
    // Seven 4-byte words per output record. The capacity comes from the window description and is
    // not derived from the triangles.
    v.out_links = zero_buffer(device, "gv out links", 28 * std::uint64_t{window.output_record_count});
    v.out_norm = zero_buffer(device, "gv out norm", 4 * std::uint64_t{window.output_record_count});
    v.reach = zero_buffer(device, "gv pocket reach", 8 * box_cells);

    // The position in this array is the binding number, so reordering it means changing
    // voxel_layout and the shader as well.
    const gpu::Buffer ordered[] = {v.params, base, cur, brick_cnt, brick_off, brick_items, col_info, col_vals,
                                   v.state, static_links, norm_off, norm_items, v.counters, v.out_index,
                                   v.out_links, v.out_norm, v.reach};
    std::vector<gpu::BindGroupEntry> entries;
    for (std::uint32_t binding = 0; binding < 17; ++binding) entries.push_back(gpu::buffer_entry(binding, ordered[binding]));
    v.bind_group = device.create_bind_group({"gpu voxel", layout, entries});
    // Handles without a member of their own stay with the voxelizer, next to the bind group that
    // refers to them.
    v.other_buffers = {base, cur, brick_cnt, brick_off, brick_items, col_info, col_vals, static_links, norm_off, norm_items};

    v.precise_target = std::holds_alternative<GpuVoxelTargetPrecise>(target);
    // The target type decides which apply shader is compiled, and with it the bindings expected
    // below.
    const gpu::ShaderModule apply_module = device.create_shader_module(
        {"gpu voxel apply", std::string(v.precise_target ? kGpuVoxelApplyPreciseText : kGpuVoxelApplyText)});
    // No layout is given, so it is derived from the shader. The bind group therefore has to ask
    // the finished pipeline for it.
    gpu::ComputePipelineDescriptor apply;
    apply.label = "gpu voxel apply";
    apply.module = apply_module;
    apply.entry_point = "apply";
    apply.zero_initialize_workgroup_memory = true;
    v.apply_pipeline = device.create_compute_pipeline(apply);

    // Fills the binding of an optional buffer that the model target lacks, since a bind group must
    // supply every entry of its layout.
    const gpu::Buffer no_bits = device.create_buffer({"gpu voxel no bits", 16, gpu::BufferUsage::STORAGE});
    v.list_counters = device.create_buffer(
        {"gpu voxel list counters", 16, gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_DST});
    const GpuVoxelApplyParams apply_params = gpu_voxel_apply_params(window, target);
    // Uploaded once with its final contents, unlike v.params.
    v.apply_params = gpu::create_buffer_with_data(
        device, queue, "gpu voxel apply params",
        std::as_bytes(std::span<const GpuVoxelApplyParams>(&apply_params, 1)), gpu::BufferUsage::UNIFORM);
    v.other_buffers.push_back(no_bits);

    // The first four bindings are the same for both apply shaders; the target adds the rest.
    std::vector<gpu::BindGroupEntry> apply_entries{gpu::buffer_entry(0, v.apply_params),
                                                   gpu::buffer_entry(1, v.state), gpu::buffer_entry(2, v.out_index),
                                                   gpu::buffer_entry(3, mask)};
    if (const auto* model = std::get_if<GpuVoxelTargetModel>(&target)) {
        apply_entries.push_back(gpu::buffer_entry(4, model->impulse));
        apply_entries.push_back(gpu::buffer_entry(5, model->fluid_bits.value_or(no_bits)));
        apply_entries.push_back(gpu::buffer_entry(6, model->cell_list.value_or(no_bits)));
        apply_entries.push_back(gpu::buffer_entry(7, v.list_counters));
        v.other_buffers.push_back(model->impulse);
        v.fills_cell_list = model->cell_list.has_value();
        // Holds the 0 or 1 flag from the apply parameters here, not a position in a buffer.
        v.fluid_bits_offset = apply_params.win_lo[3];
    } else {
        const auto& precise = std::get<GpuVoxelTargetPrecise>(target);
        apply_entries.push_back(gpu::buffer_entry(4, precise.forces));
        // The precise shader takes the links at binding 5 and its counters at 6, where the model
        // shader has its two optional buffers and puts the counters at 7.
        apply_entries.push_back(gpu::buffer_entry(5, links));
        apply_entries.push_back(gpu::buffer_entry(6, v.list_counters));
        v.other_buffers.push_back(precise.forces);
        // An offset of 0 stands for no cell list.
        v.fills_cell_list = precise.cell_list_offset != 0;
        v.fluid_bits_offset = precise.fluid_bits_offset;
    }
    v.apply_bind_group =
        device.create_bind_group({"gpu voxel apply", v.apply_pipeline.get_bind_group_layout(0), apply_entries});

    v.links = links;
    v.normals = normals;
    v.mask = mask;
    v.wall_velocity = wall_velocity;
    v.wall_velocity_inputs = wall_velocity_inputs;
    // Counting starts from zero for a newly built voxelizer.
    v.pose_count = 0;
    return v;
}

// Round count from KESTRUM_GV_ROUNDS, or 12 when the variable is unset or not a plain number. An
// explicit 0 is accepted and returned.
std::uint32_t gpu_voxel_rounds() {
    constexpr std::uint32_t kDefault = 12;
    // This string must outlive the pointer and the view taken from it below.
    const std::optional<std::string> text_env = platform::env_value("KESTRUM_GV_ROUNDS");
    const char* text = text_env ? text_env->c_str() : nullptr;
    if (text == nullptr) return kDefault;
    std::string_view digits(text);
    // from_chars does not accept a leading plus sign, so one is removed: "+8" gives 8.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text has to be a number that fits 32 bits. "12x", "-3", a lone "+" and 4294967296
    // all lead to the default.
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) return kDefault;
    return value;
}

// Copies the start of a GPU buffer into CPU memory and waits for it. The source must have been
// created with COPY_SRC.
std::expected<std::vector<std::uint32_t>, gpu::ReadbackError> read_gpu_voxel_output(const gpu::Device& device,
                                                                                     const gpu::Queue& queue,
                                                                                     const gpu::Buffer& source,
                                                                                     std::uint64_t size) {
    // Our GPU layer copies whole words only.
    const std::uint64_t bytes = size / 4 * 4;
    // Sizes are rounded down to whole words, so 10 bytes read as 8 and anything below 4 returns an
    // empty vector without touching the GPU.
    if (bytes == 0) return std::vector<std::uint32_t>{};
    // WebGPU allows MAP_READ together with COPY_DST only, so a storage buffer cannot be mapped
    // itself and its bytes pass through this staging buffer.
    const gpu::Buffer staging =
        device.create_buffer({"gv read", bytes, gpu::BufferUsage::COPY_DST | gpu::BufferUsage::MAP_READ});
    gpu::CommandEncoder encoder = device.create_command_encoder();
    encoder.copy_buffer_to_buffer(source, 0, staging, 0, bytes);
    // The copy must be submitted before the blocking read, which would otherwise see the staging
    // buffer without the data.
    queue.submit(encoder.finish());
    const auto read = gpu::read_buffer_blocking(device, {staging, 0, bytes});
    if (!read) return std::unexpected(read.error());
    std::vector<std::uint32_t> words(bytes / 4);
    std::memcpy(words.data(), read->data(), bytes);
    return words;
}

}  // namespace kestrum
