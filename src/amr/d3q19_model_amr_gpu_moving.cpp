#include "amr/d3q19_model_amr_gpu_moving.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/fatal_error.hpp"
#include "lbm/d3q19_model_buffers.hpp"
#include "lbm/pop_f32.hpp"

namespace kestrum {

namespace {

constexpr std::size_t kTableHeader = 4;
constexpr std::size_t kPartFloats = 32;
constexpr std::uint32_t kSaRans = 0;

// The header's part count as an unsigned integer: negative and NaN give 0, at most 4.
std::size_t table_parts(std::span<const float> table) {
    if (table.empty()) return 0;
    const float count = table[0];
    if (!(count > 0.0f)) return 0;
    if (count >= 4.0f) return 4;
    return static_cast<std::size_t>(count);
}

std::array<float, 3> apply_rows(std::span<const float> m, float x, float y, float z) {
    std::array<float, 3> out{};
    for (std::size_t r = 0; r < 3; ++r) out[r] = m[4 * r] * x + m[4 * r + 1] * y + m[4 * r + 2] * z + m[4 * r + 3];
    return out;
}

bool in_box(const std::array<float, 3>& p, std::span<const float> block) {
    for (std::size_t a = 0; a < 3; ++a)
        if (!(block[12 + a] <= p[a] && p[a] <= block[16 + a])) return false;
    return true;
}

// Float to signed 64-bit as the planners convert: NaN 0, beyond the range its end; then
// clamped to the cells of the axis.
std::int64_t to_cell(double value, std::uint32_t dim) {
    if (dim == 0) throw FatalError("GPU voxel window mapped onto a level without cells");
    std::int64_t v = 0;
    if (std::isnan(value)) v = 0;
    else if (value >= 9.2233720368547758e18) v = std::numeric_limits<std::int64_t>::max();
    else if (value <= -9.2233720368547758e18) v = std::numeric_limits<std::int64_t>::min();
    else v = static_cast<std::int64_t>(value);
    return std::clamp<std::int64_t>(v, 0, std::int64_t{dim} - 1);
}

double level_coordinate(const LevelOrigin& a, const LevelOrigin& b, std::size_t axis, double c) {
    return (a.origin[axis] + (c + 0.5) / a.scale - b.origin[axis]) * b.scale - 0.5;
}

}  // namespace

std::string moving_wall_cells_line(std::uint32_t level, std::span<const float> table,
                                   std::span<const std::uint32_t> mask, GridDims dims) {
    const std::size_t parts = table_parts(table);
    std::uint64_t count = 0;
    float fastest = 0.0f;
    if (parts > 0 && dims.nx > 0 && dims.ny > 0) {
        for (std::size_t i = 0; i < mask.size(); ++i) {
            if (mask[i] < 2) continue;
            const float x = static_cast<float>(i % dims.nx);
            const float y = static_cast<float>((i / dims.nx) % dims.ny);
            const float z = static_cast<float>(i / (std::size_t{dims.nx} * dims.ny));
            for (std::size_t p = 0; p < parts; ++p) {
                const std::span<const float> block = table.subspan(kTableHeader + kPartFloats * p, kPartFloats);
                if (!in_box(apply_rows(block.first(12), x, y, z), block)) continue;
                const std::array<float, 3> v = apply_rows(block.subspan(20, 12), x, y, z);
                const float speed = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
                ++count;
                if (speed > fastest) fastest = speed;
                break;
            }
        }
    }
    return fmt::format("Moving parts level {}: {} wall cells, wall speed up to {:.4f} (lattice)\n", level, count,
                       fastest);
}

std::array<std::int64_t, 3> map_window_lo(const LevelOrigin& a, const LevelOrigin& b,
                                          const std::array<std::int64_t, 3>& lo,
                                          const std::array<std::uint32_t, 3>& dims_b) {
    std::array<std::int64_t, 3> out{};
    for (std::size_t axis = 0; axis < 3; ++axis)
        out[axis] = to_cell(std::floor(level_coordinate(a, b, axis, static_cast<double>(lo[axis]))), dims_b[axis]);
    return out;
}

std::array<std::int64_t, 3> map_window_hi(const LevelOrigin& a, const LevelOrigin& b,
                                          const std::array<std::int64_t, 3>& hi,
                                          const std::array<std::uint32_t, 3>& dims_b) {
    std::array<std::int64_t, 3> out{};
    for (std::size_t axis = 0; axis < 3; ++axis)
        out[axis] =
            to_cell(std::ceil(level_coordinate(a, b, axis, static_cast<double>(hi[axis] - 1))), dims_b[axis]);
    return out;
}

std::uint64_t estimate_grid_bytes(std::span<const AmrLevel> levels, bool shader_f16, bool fast_lean) {
    const std::int64_t p = shader_f16 ? 38 : 76;
    std::int64_t sum = 0;
    for (const AmrLevel& level : levels) {
        const auto a = static_cast<std::int64_t>(level.cells);
        const auto b = static_cast<std::int64_t>(level.boundary_cells);
        const std::int64_t c = fast_lean ? -8 * a : 0;
        sum += 96 * b + 44 * a + c + p * (a + a % 2);
    }
    return static_cast<std::uint64_t>(std::max<std::int64_t>(sum, 0));
}

std::uint64_t estimate_grid_bytes(const gpu::Device& device, std::span<const AmrLevel> levels,
                                  const AmrTransferPipelines& kernels) {
    const bool lean_one_field =
        kernels.collect_q.has_value() && !kernels.les_scale_dump.has_value() && !env_text_present("KESTRUM_AMR2F");
    return estimate_grid_bytes(levels, population_bytes_for_device(device) == 2, lean_one_field);
}

EddyBuffers create_eddy_buffers(const gpu::Device& device, const gpu::Queue& queue, std::uint64_t finest_cells) {
    using namespace gpu::BufferUsage;
    EddyBuffers eddy;
    eddy.no_eddy = create_no_eddy_buffer(device, queue);
    const std::uint64_t bytes = std::max<std::uint64_t>(16, 4 * ((finest_cells + 1) / 2));
    eddy.finest_eddy = device.create_buffer({"Mid finest eddy", bytes, STORAGE | COPY_DST | COPY_SRC});
    return eddy;
}

std::expected<SaGpuState, std::string> create_mid_turbulence(const AmrModel& model, std::uint32_t turbulence,
                                                             std::span<const std::uint32_t> finest_mask) {
    if (turbulence == kSaRans) fmt::print("Mid SA: DDES (C_DES 0.7) runs also for sarans.\n");
    const AmrLevel& level = model.levels.at(model.finest);
    const LevelBuildRecord& record = model.level_records.at(model.finest);
    SaGpuInputs inputs;
    inputs.device = model.device;
    inputs.queue = model.queue;
    inputs.dims = GridDims{level.dims[0], level.dims[1], level.dims[2]};
    inputs.scale = model.level_origins.at(model.finest).scale;
    inputs.tau = model.physical.tau;
    inputs.reference_cells = model.physical.coarse_cells;
    inputs.mask = finest_mask;
    inputs.mask_buffer = level.mask;
    // A level with one field buffer holds it at both places.
    inputs.field_buffers = level.fields;
    inputs.symmetry = record.geometry.symmetry != 0;
    inputs.half_precision = !model.verify && !env_text_present("KESTRUM_SA32");
    return create_sa_gpu_state(inputs);
}

}  // namespace kestrum
