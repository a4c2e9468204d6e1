/*
 * Builds the wall distances used by the SA model, on the CPU for a whole grid and on the GPU for a
 * window around moving parts. Setup removes the moving parts from the mask, computes chamfer
 * distances to the static solids that remain, and uploads the slice around the window with
 * pipelines and a bind group. encode_sa_distance_pass then records init, the relaxation steps and
 * write, reading the voxeliser's current state buffer, so one setup serves repeated refreshes.
 * set_wall_distance_refresh hangs that recording on the voxeliser as a callback. The static slice
 * is fixed at setup, so a different window or static geometry needs a new one.
 */
#include "lbm/gpu_sadist.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/fatal_error.hpp"
#include "core/pack_byte_words.hpp"
#include "gpu/pipeline_cache_store.hpp"
#include "geometry/voxel/gpu_voxelizer.hpp"
#include "gpu/readback.hpp"
#include "lbm/sa_distance_wgsl.hpp"

namespace kestrum {

namespace {

// The Jacobi steps of the GPU pass, and so the margin of the distance window.
constexpr std::int64_t kWindowMargin = 12;

// A step to a neighbour and the path length it adds.
struct ChamferOffset {
    int dx, dy, dz;
    double weight;
};

// The 13 neighbours that come before a cell in storage order.
constexpr std::array<ChamferOffset, 13> half_stencil() {
    std::array<ChamferOffset, 13> list{};
    std::size_t k = 0;
    for (int dz = -1; dz <= 0; ++dz) {
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                // With dz = -1 all nine cells come before; in the cell's own layer only the row
                // below and the cell at dx = -1 do, which makes 9 + 4 = 13.
                const bool before = dz < 0 || dy < 0 || (dy == 0 && dx < 0);
                if (dz == 0 && !before) continue;
                const int changed = (dx != 0) + (dy != 0) + (dz != 0);
                // The weight follows from how many axes the step changes: one crosses a face, two
                // an edge, three a corner.
                list[k++] = {dx, dy, dz, changed == 1 ? kChamferFace : changed == 2 ? kChamferEdge : kChamferCorner};
            }
        }
    }
    return list;
}

// Evaluated at compile time, so a loop change that produced more than 13 entries would fail to
// build instead of writing past the array.
constexpr std::array<ChamferOffset, 13> kHalfStencil = half_stencil();

// Widened before the first multiplication, so the product is not cut to 32 bits.
std::size_t cell_count(GridDims dims) { return std::size_t{dims.nx} * dims.ny * dims.nz; }

// One in-place pass over the grid. The visiting order and the sign belong together: +1 walks
// upwards and looks at cells already visited, -1 walks downwards with the offsets mirrored. Mixing
// them would read neighbours not yet updated, and distances would advance only about one cell per
// sweep.
void chamfer_sweep(GridDims dims, bool symmetry, std::vector<float>& d, int sign) {
    const std::int64_t nx = dims.nx, ny = dims.ny, nz = dims.nz;
    const auto relax = [&](std::int64_t x, std::int64_t y, std::int64_t z) {
        const std::size_t i = static_cast<std::size_t>(x + nx * (y + ny * z));
        // Zero marks a solid, the source of the distances, and cannot get smaller.
        if (d[i] == 0.0f) return;
        double best = d[i];
        for (const ChamferOffset& o : kHalfStencil) {
            const std::int64_t qx = x + sign * o.dx, qy = y + sign * o.dy;
            std::int64_t qz = z + sign * o.dz;
            // Mirrors at the lower face of layer 0, so z = -1 reads layer 0. This happens only in
            // the upward sweep, since the downward one looks at z or z + 1.
            if (qz < 0 && symmetry) qz = -qz - 1;
            if (qx < 0 || qy < 0 || qz < 0 || qx >= nx || qy >= ny || qz >= nz) continue;
            best = std::min(best, static_cast<double>(d[static_cast<std::size_t>(qx + nx * (qy + ny * qz))]) + o.weight);
        }
        d[i] = static_cast<float>(best);
    };
    if (sign > 0) {
        for (std::int64_t z = 0; z < nz; ++z)
            for (std::int64_t y = 0; y < ny; ++y)
                for (std::int64_t x = 0; x < nx; ++x) relax(x, y, z);
    } else {
        for (std::int64_t z = nz - 1; z >= 0; --z)
            for (std::int64_t y = ny - 1; y >= 0; --y)
                for (std::int64_t x = nx - 1; x >= 0; --x) relax(x, y, z);
    }
}

// Parity of a column's static crossings at each window x, as the voxeliser's fill reads
// them: an odd total without crossings beyond the window drops the largest one inside.
void fill_column(const GpuVoxelWindowView& w, const std::array<std::uint32_t, 4>& info, std::uint32_t* row) {
    // The four entries of info are the offset of the first value, the count inside the window, the
    // count before it and the count beyond it.
    std::vector<float> values(info[1]);
    for (std::uint32_t k = 0; k < info[1]; ++k) std::memcpy(&values[k], &w.column_values[info[0] + k], 4);
    std::sort(values.begin(), values.end());
    // With nothing before or beyond and crossings 2.2, 5.1 and 9.0, the total of 3 is odd and 9.0
    // is dropped. Cells 2, 3 and 4 then come out solid, as their centres 2.5 to 4.5 lie between
    // 2.2 and 5.1.
    if ((info[2] + info[1] + info[3]) % 2 == 1 && info[3] == 0 && !values.empty()) values.pop_back();
    // An odd number of crossings before the window means that its first cell starts inside a
    // solid.
    std::uint32_t inside = info[2] % 2;
    std::size_t next = 0;
    for (std::uint32_t lx = w.win_lo[0]; lx < w.win_hi[0]; ++lx) {
        // Crossings are compared with the cell centre. Both run upwards, so each value is passed
        // once and the row needs a single walk.
        const float edge = static_cast<float>(lx) + 0.5f;
        while (next < values.size() && values[next] <= edge) {
            inside ^= 1u;
            ++next;
        }
        row[lx - w.win_lo[0]] = inside;
    }
}

// Upper bounds are exclusive. The unsigned differences hold only when each lower bound is not
// above its upper one, which window_fits checks.
std::array<std::uint32_t, 3> window_size(const GpuVoxelWindowView& w) {
    return {w.win_hi[0] - w.win_lo[0], w.win_hi[1] - w.win_lo[1], w.win_hi[2] - w.win_lo[2]};
}

// Guards the unchecked indexing in window_static_solids and in the GPU setup, so it has to pass
// before either uses the view.
bool window_fits(const GpuVoxelWindowView& w, GridDims dims, std::size_t n, std::span<const std::uint32_t> mask) {
    if (!sa_grid_valid(dims) || mask.size() != n) return false;
    if (w.grid != std::array<std::uint32_t, 3>{dims.nx, dims.ny, dims.nz}) return false;
    for (int a = 0; a < 3; ++a) {
        // The sign is tested first because the conversion to unsigned would turn a negative corner
        // into a huge one.
        if (w.lo[a] < 0 || std::uint64_t(w.lo[a]) + w.dims[a] > w.grid[a]) return false;
        if (w.win_lo[a] > w.win_hi[a] || w.win_hi[a] > w.dims[a]) return false;
    }
    const auto [wx, wy, wz] = window_size(w);
    const std::size_t cells = std::size_t{wx} * wy * wz;
    // One bit per cell, rounded up to whole words: 33 cells need 2 words.
    if (w.static_bits) return w.column_values.size() >= (cells + 31) / 32;
    if (w.column_info.size() != std::size_t{wy} * wz) return false;
    return std::all_of(w.column_info.begin(), w.column_info.end(), [&](const auto& info) {
        // The sum is formed in 64 bits, so a large offset cannot wrap round and pass.
        return std::uint64_t{info[0]} + info[1] <= w.column_values.size();
    });
}

template <class T>
std::span<const std::byte> bytes_of(const std::vector<T>& values) {
    return std::as_bytes(std::span<const T>(values));
}

// Binding numbers and access modes must agree with the shader and with the bind group made in
// gpu_sa_wall_distance. Only 3, 4 and 5 are writable: the two work buffers and the output
// distances.
gpu::BindGroupLayout distance_layout(const gpu::Device& device) {
    using gpu::BufferBindingType;
    const auto entry = [](std::uint32_t binding, BufferBindingType type) {
        return gpu::BindGroupLayoutEntry{binding, gpu::ShaderStage::COMPUTE, gpu::BufferBindingLayout{type}};
    };
    return device.create_bind_group_layout(
        {"gv sa",
         {entry(0, BufferBindingType::Uniform), entry(1, BufferBindingType::ReadOnlyStorage),
          entry(2, BufferBindingType::ReadOnlyStorage), entry(3, BufferBindingType::Storage),
          entry(4, BufferBindingType::Storage), entry(5, BufferBindingType::Storage),
          entry(6, BufferBindingType::ReadOnlyStorage)}});
}

}  // namespace

// Does not check the span, which must cover the grid. The result is the length of a path over
// neighbour steps, an approximation of the straight distance.
std::vector<float> sa_chamfer_distances(GridDims dims, std::span<const std::uint32_t> solid, bool symmetry) {
    std::vector<float> d(cell_count(dims));
    // 1e9 stands for no solid found yet. In a grid without solids it survives both sweeps and ends
    // as byte 255.
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = solid[i] == 1 ? 0.0f : 1e9f;
    chamfer_sweep(dims, symmetry, d, +1);
    // The upward sweep carries distances away from solids that come earlier in storage order; this
    // one covers those that come later.
    chamfer_sweep(dims, symmetry, d, -1);
    return d;
}

// Tenths of a cell, measured from half a cell off the solid's centre: 1.0 gives 5, 0.3 gives 0,
// and 26 or more gives 255. The cap comes before the cast, which is undefined for values a byte
// cannot hold.
std::uint8_t sa_distance_byte(float d) {
    return static_cast<std::uint8_t>(std::min(std::round(std::max(d - 0.5f, 0.0f) * 10.0f), 255.0f));
}

std::expected<std::vector<std::uint32_t>, SaError> sa_wall_distance_cpu(GridDims dims,
                                                                         std::span<const std::uint32_t> mask,
                                                                         bool symmetry) {
    if (!sa_grid_valid(dims) || mask.size() != cell_count(dims)) return std::unexpected(SaError::Invalid);
    const std::vector<float> d = sa_chamfer_distances(dims, mask, symmetry);
    std::vector<std::uint8_t> bytes(d.size(), 0u);
    for (std::size_t i = 0; i < d.size(); ++i) {
        // Only mask value 1 is solid and keeps byte 0; other boundary cells get a distance like
        // fluid.
        if (mask[i] != 1) bytes[i] = sa_distance_byte(d[i]);
    }
    return pack_byte_words(bytes);
}

// Gives 0 or 1 per window cell with x running fastest, whichever form the view holds. The view
// must have passed window_fits.
std::vector<std::uint32_t> window_static_solids(const GpuVoxelWindowView& w) {
    const auto [wx, wy, wz] = window_size(w);
    std::vector<std::uint32_t> solid(std::size_t{wx} * wy * wz, 0u);
    if (w.static_bits) {
        // Cell 37 is bit 5 of word 1.
        for (std::size_t i = 0; i < solid.size(); ++i) solid[i] = (w.column_values[i / 32] >> (i % 32)) & 1u;
        return solid;
    }
    // Columns run along x and are numbered y + wy * z, so column c starts at cell c * wx of the
    // output.
    for (std::size_t column = 0; column < w.column_info.size(); ++column)
        fill_column(w, w.column_info[column], solid.data() + column * wx);
    return solid;
}

// Prepares the pass and records no dispatch. The mask must have one entry per grid cell, and the
// output takes one byte per cell from word_offset on.
std::expected<GpuSaDistance, std::string> gpu_sa_wall_distance(const gpu::Device& device,
                                                                const GpuVoxelWindowView& window,
                                                                std::span<const std::uint32_t> mask, bool symmetry,
                                                                const gpu::Buffer& distances,
                                                                std::uint32_t word_offset) {
    const GridDims dims{window.grid[0], window.grid[1], window.grid[2]};
    const std::size_t n = cell_count(dims);
    const auto invalid = std::unexpected(std::string(message(SaError::Invalid)));
    if (!window_fits(window, dims, n, mask)) return invalid;
    const std::uint64_t box_cells = std::uint64_t{window.dims[0]} * window.dims[1] * window.dims[2];
    // The state buffer has a 32-bit word for each cell of the voxeliser's box, which can be larger
    // than the window.
    if (window.state.size() < 4 * box_cells) return invalid;
    // Four distances share a word: 10 cells need 3 words after the offset.
    if (distances.size() < 4 * (std::uint64_t{word_offset} + (n + 3) / 4)) return invalid;

    // Static solids: the model's solids, with the moving parts taken out of the window.
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::uint32_t> solid(n);
    for (std::size_t i = 0; i < n; ++i) solid[i] = mask[i] == 1 ? 1u : 0u;
    const auto [wx, wy, wz] = window_size(window);
    const std::vector<std::uint32_t> window_solid = window_static_solids(window);
    const auto grid_index = [&](std::int64_t x, std::int64_t y, std::int64_t z) {
        return static_cast<std::size_t>(x + std::int64_t{dims.nx} * (y + std::int64_t{dims.ny} * z));
    };
    // The window's values replace the mask's instead of being merged with them; otherwise a moving
    // part would stay behind as a static solid at its present place. Outside the window the mask
    // stands.
    for (std::uint32_t z = 0; z < wz; ++z)
        for (std::uint32_t y = 0; y < wy; ++y)
            for (std::uint32_t x = 0; x < wx; ++x)
                solid[grid_index(window.lo[0] + window.win_lo[0] + x, window.lo[1] + window.win_lo[1] + y,
                                 window.lo[2] + window.win_lo[2] + z)] = window_solid[x + wx * (y + std::size_t{wy} * z)];
    // Runs over the whole grid, since the nearest static solid of a window cell may lie far
    // outside the window.
    const std::vector<float> static_distance = sa_chamfer_distances(dims, solid, symmetry);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    fmt::print("GPU voxels: SA static distance {:.0f} ms ({} cells)\n", ms, n);
    std::fflush(stdout);

    // The distance window: the re-voxelised window grown by the margin, clipped to the grid.
    SaDistanceParams params{};
    std::array<std::int64_t, 3> e_lo{}, e_hi{};
    for (int a = 0; a < 3; ++a) {
        // A window from 5 to 40 in a grid of 48 grows to -7 and 52 and is clipped to 0 and 48.
        e_lo[a] = std::max<std::int64_t>(std::int64_t{window.lo[a]} + window.win_lo[a] - kWindowMargin, 0);
        e_hi[a] = std::min<std::int64_t>(std::int64_t{window.lo[a]} + window.win_hi[a] + kWindowMargin, window.grid[a]);
        params.e_lo[a] = static_cast<std::int32_t>(e_lo[a]);
        params.e_dims[a] = static_cast<std::uint32_t>(e_hi[a] - e_lo[a]);
        params.box_lo[a] = window.lo[a];
        params.box_dims[a] = window.dims[a];
        params.win_lo[a] = window.win_lo[a];
        params.win_hi[a] = window.win_hi[a];
        params.grid[a] = window.grid[a];
    }
    // The fourth components carry scalars: the symmetry flag here and the output offset in the
    // next line.
    params.e_lo[3] = symmetry ? 1 : 0;
    params.e_dims[3] = word_offset;
    const std::uint32_t cells = params.e_dims[0] * params.e_dims[1] * params.e_dims[2];
    std::vector<float> window_distance;
    std::vector<std::uint32_t> window_static_solid;
    window_distance.reserve(cells);
    window_static_solid.reserve(cells);
    // Both lists are cut out in one walk with x fastest, so an entry of one describes the same
    // cell as that entry of the other.
    for (std::int64_t z = e_lo[2]; z < e_hi[2]; ++z)
        for (std::int64_t y = e_lo[1]; y < e_hi[1]; ++y)
            for (std::int64_t x = e_lo[0]; x < e_hi[0]; ++x) {
                window_distance.push_back(static_distance[grid_index(x, y, z)]);
                window_static_solid.push_back(solid[grid_index(x, y, z)]);
            }

    const gpu::Queue queue = device.queue();
    using gpu::BufferUsage::STORAGE;
    const gpu::Buffer params_buffer = gpu::create_buffer_with_data(
        device, queue, "gv sa params", std::as_bytes(std::span<const SaDistanceParams>(&params, 1)),
        gpu::BufferUsage::UNIFORM);
    const gpu::Buffer static_buffer = gpu::create_buffer_with_data(device, queue, "gv sa static", bytes_of(window_distance), STORAGE);
    const gpu::Buffer solid_buffer =
        gpu::create_buffer_with_data(device, queue, "gv sa static solid", bytes_of(window_static_solid), STORAGE);
    // Both work buffers hold at least 4 floats, even for a smaller window.
    const std::vector<float> zeros(std::max<std::uint32_t>(cells, 4), 0.0f);
    const gpu::Buffer a_buffer = gpu::create_buffer_with_data(device, queue, "gv sa a", bytes_of(zeros), STORAGE);
    const gpu::Buffer b_buffer = gpu::create_buffer_with_data(device, queue, "gv sa b", bytes_of(zeros), STORAGE);

    const gpu::ShaderModule module =
        device.create_shader_module({"gpu voxel sa distance", std::string(kSaDistanceText)});
    const gpu::BindGroupLayout layout = distance_layout(device);
    const gpu::PipelineLayout pipeline_layout = device.create_pipeline_layout({"gv sa", {layout}});
    GpuSaDistance state;
    state.window_cells = cells;
    // encode_sa_distance_pass looks the pipelines up by these names, so the two lists must change
    // together.
    for (const char* entry : {"init", "relax_ab", "relax_ba", "write"}) {
        gpu::ComputePipelineDescriptor descriptor;
        descriptor.label = entry;
        descriptor.layout = pipeline_layout;
        descriptor.module = module;
        descriptor.entry_point = entry;
        descriptor.cache = gpu::pipeline_cache_for_device(device);
        state.pipelines.emplace_back(entry, device.create_compute_pipeline(descriptor));
    }
    // One bind group serves all four entry points because they share the layout. It binds the
    // voxeliser's live state buffer, not a copy, so each run sees the parts where they are then.
    state.bind_group = device.create_bind_group(
        {"gv sa",
         layout,
         {gpu::buffer_entry(0, params_buffer), gpu::buffer_entry(1, window.state), gpu::buffer_entry(2, static_buffer),
          gpu::buffer_entry(3, a_buffer), gpu::buffer_entry(4, b_buffer), gpu::buffer_entry(5, distances),
          gpu::buffer_entry(6, solid_buffer)}});
    return state;
}

void encode_sa_distance_pass(gpu::CommandEncoder& encoder, const GpuSaDistance& state) {
    const std::array<std::uint32_t, 3> groups = gpu_voxel_dispatch_size(state.window_cells);
    const auto pipeline = [&](std::string_view name) -> const gpu::ComputePipeline& {
        const auto it = std::find_if(state.pipelines.begin(), state.pipelines.end(),
                                     [&](const auto& p) { return p.first == name; });
        // Reached with a state that gpu_sa_wall_distance did not fill, such as a
        // default-constructed one.
        if (it == state.pipelines.end()) throw FatalError(fmt::format("entry {}", name));
        return it->second;
    };
    // Every pipeline is found before anything is recorded.
    const gpu::ComputePipeline& init = pipeline("init");
    const gpu::ComputePipeline& relax_ab = pipeline("relax_ab");
    const gpu::ComputePipeline& relax_ba = pipeline("relax_ba");
    const gpu::ComputePipeline& write = pipeline("write");
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass({"gv sa distance"});
    pass.set_bind_group(0, state.bind_group);
    const auto dispatch = [&](const gpu::ComputePipeline& p) {
        pass.set_pipeline(p);
        pass.dispatch_workgroups(groups[0], groups[1]);
    };
    dispatch(init);
    // Six pairs make the 12 steps that kWindowMargin is sized for, so one cannot change without
    // the other. Whole pairs also mean that write follows relax_ba.
    for (int step = 0; step < 6; ++step) {
        dispatch(relax_ab);
        dispatch(relax_ba);
    }
    dispatch(write);
    pass.end();
}

GpuVoxelWindowView gpu_voxel_window_view(const GpuVoxelizer& voxelizer) {
    const GpuVoxelWindow& w = voxelizer.window;
    GpuVoxelWindowView view;
    view.lo = voxelizer.lo;
    view.dims = voxelizer.dims;
    view.win_lo = voxelizer.win_lo;
    view.win_hi = voxelizer.win_hi;
    view.grid = w.grid;
    // The fill modes read the column values as the static bitmask, as the static-bits mode does.
    view.static_bits = w.static_bits != 0 || w.fill != 0 || w.tri != 0;
    // Column info stays empty in the bitmask form, where neither window_fits nor
    // window_static_solids reads it.
    if (!view.static_bits) view.column_info = w.column_info;
    view.column_values = w.column_values;
    view.state = voxelizer.state;
    return view;
}

std::expected<GpuSaDistance, std::string> gpu_sa_wall_distance(const gpu::Device& device,
                                                                const GpuVoxelizer& voxelizer,
                                                                std::span<const std::uint32_t> mask, bool symmetry,
                                                                const gpu::Buffer& distances,
                                                                std::uint32_t word_offset) {
    return gpu_sa_wall_distance(device, gpu_voxel_window_view(voxelizer), mask, symmetry, distances, word_offset);
}

// The callback owns the state, so pipelines and bind group live as long as it does. Setting it
// again replaces the earlier one. A missing pipeline shows up as a FatalError when the callback
// runs, not here.
void set_wall_distance_refresh(GpuVoxelizer& voxelizer, GpuSaDistance state) {
    voxelizer.wall_distance_refresh = [state = std::move(state)](gpu::CommandEncoder& encoder) {
        encode_sa_distance_pass(encoder, state);
    };
}

}  // namespace kestrum
