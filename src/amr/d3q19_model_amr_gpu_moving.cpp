/*
 * Host-side helpers that turn a level's mask, wall-velocity table, origin and buffers into
 * reports, size estimates and the inputs of the GPU voxeliser and turbulence state. Windows move
 * between levels through the coarse coordinates that the level origins share. For moving parts the
 * calls build on each other: the pose is prepared first, its window is then expressed in level
 * cells and keyed by the level's dimensions, the voxeliser is built from that pose over existing
 * buffers, and the wall distance is attached to the finished voxeliser. Failures come back as
 * error text, except for a level with a zero dimension, which throws.
 */
#include "amr/d3q19_model_amr_gpu_moving.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "amr/gpu_pose_preparation.hpp"
#include "core/fatal_error.hpp"
#include "core/shared_state.hpp"
#include "geometry/wall/wall_normals.hpp"
#include "lbm/d3q19_model_buffers.hpp"
#include "lbm/d3q19_model_gpu.hpp"
#include "lbm/gpu_sadist.hpp"
#include "lbm/pop_f32.hpp"
#include "moving/gpu_voxel_window.hpp"

namespace kestrum {

namespace {

constexpr std::size_t kTableHeader = 4;
// Floats of one part's block as read here: 0 to 11 are three rows taking a cell into the part's
// frame, 12 to 14 the low box corner, 16 to 18 the high corner, and 20 to 31 three rows giving the
// wall velocity.
constexpr std::size_t kPartFloats = 32;
constexpr std::uint32_t kSaRans = 0;

// The header's part count as an unsigned integer: negative and NaN give 0, at most 4.
std::size_t table_parts(std::span<const float> table) {
    if (table.empty()) return 0;
    const float count = table[0];
    // Written as a negated comparison so that NaN also ends here; a count such as 0.5 passes and
    // is truncated to 0 below.
    if (!(count > 0.0f)) return 0;
    // The cap comes before the cast because converting an infinite or very large float to an
    // integer is undefined.
    if (count >= 4.0f) return 4;
    return static_cast<std::size_t>(count);
}

// Multiplies a 3 by 4 row-major matrix with (x, y, z, 1): the fourth value of each row is added as
// an offset, so m must hold at least 12 floats.
std::array<float, 3> apply_rows(std::span<const float> m, float x, float y, float z) {
    std::array<float, 3> out{};
    for (std::size_t r = 0; r < 3; ++r) out[r] = m[4 * r] * x + m[4 * r + 1] * y + m[4 * r + 2] * z + m[4 * r + 3];
    return out;
}

// Both faces of the box count as inside. A NaN coordinate fails the comparison and puts the point
// outside.
bool in_box(const std::array<float, 3>& p, std::span<const float> block) {
    for (std::size_t a = 0; a < 3; ++a)
        if (!(block[12 + a] <= p[a] && p[a] <= block[16 + a])) return false;
    return true;
}

// Float to signed 64-bit as the planners convert: NaN 0, beyond the range its end; then
// clamped to the cells of the axis.
std::int64_t to_cell(double value, std::uint32_t dim) {
    // With no cells the upper clamp bound would be -1, below the lower bound 0, which std::clamp
    // does not allow.
    if (dim == 0) throw FatalError("GPU voxel window mapped onto a level without cells");
    std::int64_t v = 0;
    // NaN and out-of-range values are sorted out before the cast, which is undefined for them. The
    // limit is 2^63 tested with >=, because the largest signed 64-bit value has no exact double.
    if (std::isnan(value)) v = 0;
    else if (value >= 9.2233720368547758e18) v = std::numeric_limits<std::int64_t>::max();
    else if (value <= -9.2233720368547758e18) v = std::numeric_limits<std::int64_t>::min();
    else v = static_cast<std::int64_t>(value);
    return std::clamp<std::int64_t>(v, 0, std::int64_t{dim} - 1);
}

// Takes the centre of cell c on A into coarse units and back into cell coordinates of B, where
// whole numbers are cell centres. With A at origin 10 and scale 2, B at origin 0 and scale 1, cell
// 5 gives 10 + 5.5 / 2 = 12.75, then 12.75 - 0.5 = 12.25.
double level_coordinate(const LevelOrigin& a, const LevelOrigin& b, std::size_t axis, double c) {
    return (a.origin[axis] + (c + 0.5) / a.scale - b.origin[axis]) * b.scale - 0.5;
}

}  // namespace

// Tests each boundary cell against the parts in table order, using the position rows for the box
// test and the velocity rows for the speed. The table must hold a full block for every part its
// header announces, since the blocks are cut out without a length check.
std::string moving_wall_cells_line(std::uint32_t level, std::span<const float> table,
                                   std::span<const std::uint32_t> mask, GridDims dims) {
    const std::size_t parts = table_parts(table);
    std::uint64_t count = 0;
    float fastest = 0.0f;
    // Zero nx or ny would divide by zero in the index arithmetic below; the line is then still
    // written, with zero cells and zero speed.
    if (parts > 0 && dims.nx > 0 && dims.ny > 0) {
        for (std::size_t i = 0; i < mask.size(); ++i) {
            if (mask[i] < 2) continue;
            // Cells are stored with x running fastest, then y, then z, so the coordinates come
            // back by remainder and division.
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
                // Stopping at the first match counts a cell once where part boxes overlap, and the
                // earlier part in the table decides its speed.
                break;
            }
        }
    }
    return fmt::format("Moving parts level {}: {} wall cells, wall speed up to {:.4f} (lattice)\n", level, count,
                       fastest);
}

// Rounds down so that the low edge does not lose a partly covered cell: the 12.25 from the example
// at level_coordinate becomes cell 12.
std::array<std::int64_t, 3> map_window_lo(const LevelOrigin& a, const LevelOrigin& b,
                                          const std::array<std::int64_t, 3>& lo,
                                          const std::array<std::uint32_t, 3>& dims_b) {
    std::array<std::int64_t, 3> out{};
    for (std::size_t axis = 0; axis < 3; ++axis)
        out[axis] = to_cell(std::floor(level_coordinate(a, b, axis, static_cast<double>(lo[axis]))), dims_b[axis]);
    return out;
}

// The last cell inside the window is hi - 1, and its coordinate is rounded up. With the same two
// levels, hi = 8 maps cell 7 to 10 + 7.5 / 2 - 0.5 = 13.25 and gives 14. The result is inclusive,
// unlike the hi passed in.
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
        // An odd cell count is rounded up to even for the populations only. With 1001 cells, 10
        // boundary cells, 16-bit storage and the lean family: 960 + 44044 - 8008 + 38 * 1002 =
        // 75072 bytes.
        sum += 96 * b + 44 * a + c + p * (a + a % 2);
    }
    return static_cast<std::uint64_t>(std::max<std::int64_t>(sum, 0));
}

std::uint64_t estimate_grid_bytes(const gpu::Device& device, std::span<const AmrLevel> levels,
                                  const AmrTransferPipelines& kernels) {
    // The family is read off the optional pipelines: the 8 bytes per cell are deducted only if
    // collect_q exists, les_scale_dump does not, and the environment does not ask for two fields.
    const bool lean_one_field =
        kernels.collect_q.has_value() && !kernels.les_scale_dump.has_value() && !env_text_present("KESTRUM_AMR2F");
    return estimate_grid_bytes(levels, population_bytes_for_device(device) == 2, lean_one_field);
}

EddyBuffers create_eddy_buffers(const gpu::Device& device, const gpu::Queue& queue, std::uint64_t finest_cells) {
    using namespace gpu::BufferUsage;
    EddyBuffers eddy;
    eddy.no_eddy = create_no_eddy_buffer(device, queue);
    // Two 16-bit values share a 32-bit word, so an odd count is rounded up: 9 cells need 5 words,
    // or 20 bytes. The floor of 16 bytes keeps the buffer from being empty when there are no
    // cells.
    const std::uint64_t bytes = std::max<std::uint64_t>(16, 4 * ((finest_cells + 1) / 2));
    eddy.finest_eddy = device.create_buffer({"Mid finest eddy", bytes, STORAGE | COPY_DST | COPY_SRC});
    return eddy;
}

// Collects the finest level's dimensions, mask and fields for the state. The turbulence choice
// affects only the printed line, not the inputs. An index in model.finest without a level, record
// or origin throws through at().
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

// The mesh goes in as a raw pointer, null when the run has no mesh; ownership stays with the
// settings.
WallVelocityModel run_wall_velocity_model(const RunSettings& settings) {
    return WallVelocityModel{settings.mesh.get(), settings.axes.unit_scale, run_up_axis(settings.axes),
                             run_front_axis(settings.axes)};
}

WallVelocitySetup run_wall_velocity_setup(const PhysicalSetup& physical) {
    return WallVelocitySetup{physical.model_position, physical.dx, physical.dt};
}

std::string window_cell_text(const std::array<std::int64_t, 3>& cell) {
    return fmt::format("[{}, {}, {}]", cell[0], cell[1], cell[2]);
}

std::uint64_t uncovered_cells_in_box(const std::array<std::int64_t, 3>& a, const std::array<std::int64_t, 3>& b,
                                     std::span<const std::uint32_t> covered, const std::array<std::uint32_t, 3>& dims) {
    // Corners are inclusive, so equal corners still make one cell and only a > b means an empty
    // box.
    for (std::size_t axis = 0; axis < 3; ++axis)
        if (a[axis] > b[axis]) return 0;
    std::uint64_t count = 0;
    for (std::int64_t z = a[2]; z <= b[2]; ++z)
        for (std::int64_t y = a[1]; y <= b[1]; ++y)
            for (std::int64_t x = a[0]; x <= b[0]; ++x) {
                // The products run in signed 64 bits because z and y are 64-bit. In a level 10
                // wide and 8 high, cell (3, 2, 1) is (1 * 8 + 2) * 10 + 3 = 103.
                const auto i = static_cast<std::uint64_t>((z * dims[1] + y) * dims[0] + x);
                // A cell past the marks has no finer level over it.
                if (i >= covered.size() || covered[i] == 0) ++count;
            }
    return count;
}

PoseWindowCells pose_window_cells(const GpuVoxelWindow& window) {
    PoseWindowCells cells;
    cells.cells = 1;
    for (std::size_t a = 0; a < 3; ++a) {
        // win_lo and win_hi count from window.lo, so that offset is added to reach level cells: lo
        // 40 with a range of 2 to 10 gives 42 to 50 and 8 cells on the axis. The size is an
        // unsigned difference and needs win_lo <= win_hi.
        cells.lo[a] = std::int64_t{window.lo[a]} + window.win_lo[a];
        cells.hi[a] = std::int64_t{window.lo[a]} + window.win_hi[a];
        cells.cells *= std::uint64_t{window.win_hi[a]} - window.win_lo[a];
    }
    return cells;
}

ModelVoxelWindow model_voxel_window(const PoseWindowCells& window, const std::array<std::uint32_t, 3>& dims) {
    ModelVoxelWindow entry;
    for (std::size_t a = 0; a < 3; ++a) {
        // The preparation keeps the window inside the level, so no corner is negative.
        entry.lo[a] = static_cast<std::uint64_t>(std::max<std::int64_t>(window.lo[a], 0));
        entry.hi[a] = static_cast<std::uint64_t>(std::max<std::int64_t>(window.hi[a], 0));
    }
    // The keys must come from the same dimensions that the level builders look up, or the window
    // is not found for that level.
    entry.key_xy = model_voxel_window_key_xy(dims[0], dims[1]);
    entry.key_z = dims[2];
    return entry;
}

std::optional<PreparedGpuVoxels> prepare_model_gpu_voxels(const RunSettings& settings,
                                                          std::span<const MovingPart> parts,
                                                          const ModelPoseLevel& level) {
    if (!gpu_voxel_enabled()) return std::nullopt;
    const auto started = std::chrono::steady_clock::now();
    std::optional<SweepBox> sweep = animation_sweep_box();
    // Starts out as the missing-sweep error, so pose holds a printable reason on every path that
    // does not reach a successful preparation.
    std::expected<GpuPoseState, std::string> pose = std::unexpected(no_sweep_error());
    if (sweep && !settings.mesh) pose = std::unexpected(std::string("Fast/Mid model: the run has no model"));
    if (sweep && settings.mesh) {
        const std::vector<AnimationEntry> entries = animation_entries_snapshot();
        pose = prepare_gpu_pose(GpuPoseRequest{*settings.mesh, entries, parts, level.placement, level.dims,
                                               level.level, level.forbidden, *sweep, kFastMidSharpCosine, 0,
                                               level.plinths, level.plinths_on});
    }
    if (!pose) {
        fmt::print("GPU voxels off for this run: {}\n", pose.error());
        return std::nullopt;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    return PreparedGpuVoxels{std::move(*pose), ms};
}

std::expected<GpuVoxelizer, std::string> build_model_gpu_voxelizer(const gpu::Device& device,
                                                                   const RunSettings& settings,
                                                                   const PhysicalSetup& physical,
                                                                   const LevelOrigin& level,
                                                                   const GpuPoseState& pose,
                                                                   const ModelVoxelTargets& targets) {
    // Done before the error scope is opened, so the early return on failure leaves no scope behind
    // on the device.
    auto inputs = prepare_wall_velocity_inputs(run_wall_velocity_model(settings), run_wall_velocity_setup(physical),
                                               level.origin, level.scale);
    if (!inputs) return std::unexpected(inputs.error());
    // Validation errors are reported through the scope and not by the build's return value. Push
    // and pop must stay paired, so no return may be placed between them.
    device.push_error_scope(gpu::ErrorFilter::Validation);
    GpuVoxelizer voxelizer = build_gpu_voxelizer(
        device, pose.window, targets.mask, targets.links, targets.normals,
        GpuVoxelTargetModel{targets.impulse, targets.fluid_bits, targets.cell_list, targets.cell_list_offset},
        targets.moving_parts, *inputs);
    if (const auto error = device.pop_error_scope()) return std::unexpected(fmt::format("GPU voxels: {}", error->message));
    return voxelizer;
}

std::expected<void, std::string> attach_gpu_wall_distance(const gpu::Device& device, GpuVoxelizer& voxelizer,
                                                          std::span<const std::uint32_t> mask, bool symmetry,
                                                          const gpu::Buffer& distances) {
    auto distance = gpu_sa_wall_distance(device, voxelizer, mask, symmetry, distances, 0);
    if (!distance) return std::unexpected(distance.error());
    // Reached only after the distances were set up without error; a failed call registers no
    // refresh in the voxeliser.
    set_wall_distance_refresh(voxelizer, std::move(*distance));
    return {};
}

}  // namespace kestrum
