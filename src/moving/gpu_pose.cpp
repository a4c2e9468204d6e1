#include "moving/gpu_pose.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/fatal_error.hpp"
#include "moving/wall_velocity.hpp"

namespace kestrum {

std::optional<PoseMatrix> invert_pose_matrix(const PoseMatrix& m) {
    PoseMatrix a = m;
    PoseMatrix inv{};
    for (int i = 0; i < 4; ++i) inv[5 * i] = 1.0;
    const auto at = [](PoseMatrix& x, int row, int col) -> double& { return x[4 * row + col]; };

    for (int i = 0; i < 4; ++i) {
        int pivot = i;
        for (int r = i; r < 4; ++r) {
            if (std::abs(at(a, r, i)) >= std::abs(at(a, pivot, i))) pivot = r;
        }
        const double p = at(a, pivot, i);
        if (!(std::abs(p) >= 1e-14)) return std::nullopt;
        for (int c = 0; c < 4; ++c) {
            std::swap(at(a, i, c), at(a, pivot, c));
            std::swap(at(inv, i, c), at(inv, pivot, c));
        }
        for (int c = 0; c < 4; ++c) {
            at(a, i, c) /= p;
            at(inv, i, c) /= p;
        }
        for (int r = 0; r < 4; ++r) {
            if (r == i) continue;
            const double factor = at(a, r, i);
            for (int c = 0; c < 4; ++c) {
                at(a, r, c) -= factor * at(a, i, c);
                at(inv, r, c) -= factor * at(inv, i, c);
            }
        }
    }
    return inv;
}

PoseMatrix pose_mat4_mul(const PoseMatrix& b, const PoseMatrix& a) {
    PoseMatrix out{};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            double sum = 0.0;
            for (int k = 0; k < 4; ++k) sum += a[4 * k + i] * b[4 * j + k];
            out[4 * j + i] = sum;
        }
    }
    return out;
}

namespace {

PoseMatrix extended(const std::array<double, 12>& rows) {
    PoseMatrix m{};
    std::copy(rows.begin(), rows.end(), m.begin());
    m[15] = 1.0;
    return m;
}

// Row-major A . B: the column-major product of the transposes, read row-major.
PoseMatrix row_major_product(const PoseMatrix& a, const PoseMatrix& b) { return pose_mat4_mul(a, b); }

constexpr std::array<float, 12> kIdentityRows{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

const gpu::ComputePipeline& pipeline_named(const GpuVoxelizer& v, std::string_view name) {
    const auto it = std::find_if(v.pipelines.begin(), v.pipelines.end(), [&](const auto& p) { return p.first == name; });
    if (it == v.pipelines.end()) throw FatalError("entry");
    return it->second;
}

GpuVoxelParams pose_params(const GpuVoxelizer& v, const GpuVoxelPartMatrices& matrices) {
    GpuVoxelParams params{};
    std::memcpy(static_cast<void*>(&params), v.params_head.data(), sizeof(v.params_head));
    for (std::size_t k = 0; k < gpu_voxel_pose_parts; ++k)
        for (std::size_t r = 0; r < 3; ++r)
            for (std::size_t c = 0; c < 4; ++c) params.mats[3 * k + r][c] = matrices[k][4 * r + c];
    std::memcpy(static_cast<void*>(params.plinths.data()), v.plinth_words.data(), sizeof(v.plinth_words));
    return params;
}

void record_voxel_passes(const GpuVoxelizer& v, gpu::CommandEncoder& encoder, std::uint32_t rounds) {
    const std::uint64_t box_cells = std::uint64_t{v.dims[0]} * v.dims[1] * v.dims[2];
    const std::uint64_t floor_columns = std::uint64_t{v.win_hi[0] - v.win_lo[0]} * (v.win_hi[2] - v.win_lo[2]);
    const bool bricks = !v.tri;
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass({"gpu voxel"});
    pass.set_bind_group(0, v.bind_group);
    const auto run = [&](std::string_view entry, std::uint64_t items) {
        const auto size = gpu_voxel_dispatch_size(items);
        pass.set_pipeline(pipeline_named(v, entry));
        pass.dispatch_workgroups(size[0], size[1], size[2]);
    };
    const auto sweeps = [&] {
        run("sweep_x", std::uint64_t{v.dims[1]} * v.dims[2]);
        run("sweep_y", std::uint64_t{v.dims[0]} * v.dims[2]);
        run("sweep_z", std::uint64_t{v.dims[0]} * v.dims[1]);
    };

    run("xform", v.triangle_count);
    run("brick_clear", std::uint64_t{v.brick_count} + 1);
    if (bricks) {
        run("brick_count", v.triangle_count);
        pass.set_pipeline(pipeline_named(v, "brick_scan"));
        pass.dispatch_workgroups(1, 1, 1);
        run("brick_fill", v.triangle_count);
    }
    run("parity", v.window_columns);
    if (v.fill) {
        if (v.tri) run("surf_tri", v.triangle_count);
        else run("surf_mark", v.window_cells);
        run("out6_init", box_cells);
        for (std::uint32_t r = 0; r < rounds; ++r) sweeps();
        run("pocket_fill", v.window_cells);
    }
    for (const char* seal : {"seal_ab", "seal_ba", "seal_ab", "seal_ba"}) run(seal, v.window_cells);
    run("pocket_init", box_cells);
    for (std::uint32_t r = 0; r < rounds; ++r) {
        sweeps();
        run("pocket_diag", box_cells);
    }
    run("pocket_fill", v.window_cells);
    run("plinths_fill", floor_columns);
    run("contact_init", floor_columns);
    for (int step = 0; step < 4; ++step) {
        run("contact_ab", floor_columns);
        run("contact_ba", floor_columns);
    }
    run("contact_fill", floor_columns);
    run("walls", v.window_cells);
    if (bricks) {
        run("links", v.output_records);
        run("normals", v.output_records);
    } else {
        run("link_init", v.window_cells);
        run("link_tri", v.triangle_count);
        run("links", v.output_records);
        for (const char* entry : {"nrm_grad", "nrm_sum", "nrm_mid", "nrm_min1", "nrm_idx1", "nrm_a", "nrm_min2",
                                  "nrm_idx2", "nrm_b", "nrm_big", "nrm_write"}) {
            const std::string_view name(entry);
            const bool per_triangle = name == "nrm_sum" || name.starts_with("nrm_min") ||
                                      name.starts_with("nrm_idx") || name == "nrm_big";
            run(name, per_triangle ? v.triangle_count : v.window_cells);
        }
    }
    pass.end();
}

void record_write_back(const GpuVoxelizer& v, gpu::CommandEncoder& encoder) {
    if (v.fills_cell_list) encoder.clear_buffer(v.list_counters);
    {
        const auto size = gpu_voxel_dispatch_size(v.window_cells);
        gpu::ComputePassEncoder pass = encoder.begin_compute_pass({"gpu voxel apply"});
        pass.set_pipeline(v.apply_pipeline);
        pass.set_bind_group(0, v.apply_bind_group);
        pass.dispatch_workgroups(size[0], size[1], size[2]);
        pass.end();
    }
    const std::uint64_t cells = v.window_cells;
    const std::uint64_t slot_base = v.window.slot_base;
    encoder.copy_buffer_to_buffer(v.out_links, 0, v.links, 28 * slot_base, 28 * cells);
    encoder.copy_buffer_to_buffer(v.out_norm, 0, v.normals, 4 * slot_base, 4 * cells);
    if (v.wall_distance_refresh) (*v.wall_distance_refresh)(encoder);
}

}  // namespace

std::expected<GpuVoxelPartMatrices, std::string> gpu_voxel_part_matrices(const GpuVoxelWindow& window,
                                                                         std::span<const MovingPart> parts) {
    GpuVoxelPartMatrices out;
    out.fill(kIdentityRows);
    const std::size_t used = std::min({gpu_voxel_pose_parts, window.part_transforms.size(), parts.size()});
    for (std::size_t k = 0; k < used; ++k) {
        const auto inverse = invert_pose_matrix(extended(parts[k].to_rest));
        if (!inverse) return std::unexpected(std::string("GPU voxels: singular part transform"));
        const PoseMatrix m = row_major_product(
            row_major_product(row_major_product(window.outer_matrix, *inverse), extended(window.part_transforms[k])),
            window.inner_matrix);
        for (std::size_t e = 0; e < 12; ++e) {
            out[k][e] = static_cast<float>(m[e]);
            if (!std::isfinite(out[k][e])) return std::unexpected(std::string("GPU voxels: part transform is not finite"));
        }
    }
    return out;
}

std::expected<void, std::string> gpu_voxelize_pose(GpuVoxelizer& voxelizer, const gpu::Queue& queue,
                                                   gpu::CommandEncoder& encoder, std::span<const MovingPart> parts) {
    const auto matrices = gpu_voxel_part_matrices(voxelizer.window, parts);
    if (!matrices) return std::unexpected(matrices.error());
    const GpuVoxelParams params = pose_params(voxelizer, *matrices);
    queue.write_buffer(voxelizer.params, 0, std::span<const GpuVoxelParams>(&params, 1));
    record_voxel_passes(voxelizer, encoder, gpu_voxel_rounds());
    record_write_back(voxelizer, encoder);
    const auto table = moving_parts_wall_velocity(voxelizer.wall_velocity_inputs, parts);
    if (!table) return std::unexpected(table.error());
    queue.write_buffer(voxelizer.wall_velocity, 0, std::span<const float>(table->data(), table->size()));
    ++voxelizer.pose_count;
    return {};
}

}  // namespace kestrum
