/*
 * Swaps new geometry into an existing flow model without rebuilding it. The result is true when
 * the model was updated in place, false when the caller has to rebuild, and an error text when the
 * settings cannot be evaluated. Both the multi-level and the single-grid path first compare the
 * new run with the stored one and prepare wall velocities, wheels and the reference area; only
 * then do they patch geometry, write buffers and submit. The stored geometry, wheels and areas are
 * the baseline for the next update, so they have to follow what the GPU was given.
 */
#include "amr/d3q19_model_amr_gpu_update.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "amr/d3q19_model_amr_gpu.hpp"
#include "amr/cpu_patch_model_update.hpp"
#include "amr/d3q19_model_amr_gpu_batch.hpp"
#include "amr/d3q19_model_amr_gpu_fixed_slots.hpp"
#include "amr/model_config.hpp"
#include "amr/wheel_gpu_records.hpp"
#include "core/decimal_text.hpp"
#include "core/diagnostic_logs.hpp"
#include "moving/wall_velocity.hpp"

namespace kestrum {
namespace {

using Clock = std::chrono::steady_clock;

// Prints the reason an update cannot be made in place; the result is "rebuild".
bool not_in_place(const std::string& line) {
    // The line goes through "{}" so that braces in it are not read as format fields.
    fmt::print("{}", line);
    std::fflush(stdout);
    return false;
}

constexpr std::string_view kIncompatible =
    "CPU patch unavailable: incompatible session, moving-part pipeline, or domain flags\n";

// What one level of the model gets written when the update goes ahead.
struct LevelWrites {
    WallVelocityTable table{};
    std::vector<ModelWheel> wheels;
};

std::expected<WallVelocityTable, std::string> level_wall_velocity(const RunSettings& settings,
                                                                  const PhysicalSetup& setup,
                                                                  const LevelOrigin& place,
                                                                  std::span<const MovingPart> parts) {
    // Without moving parts the default table is enough, and the run needs no mesh for it.
    if (parts.empty()) return WallVelocityTable{};
    if (!settings.mesh) return std::unexpected("Fast/Mid model: the run has no model");
    const WallVelocityModel model{settings.mesh.get(), settings.axes.unit_scale, run_up_axis(settings.axes),
                                  run_front_axis(settings.axes)};
    const WallVelocitySetup lattice{setup.model_position, setup.dx, setup.dt};
    return build_wall_velocity_table(model, lattice, place.origin, place.scale, parts);
}

// The bytes are a view into the caller's table, which has to outlive their use.
std::span<const std::byte> table_bytes(const WallVelocityTable& table) { return std::as_bytes(std::span(table)); }

// Compares only the size of the mask, not its content: with fixed slots reserved, cells may change
// their kind as long as the cell count, skip mask and touch flags stay.
bool same_cells_skip_and_touch(const LevelGeometry& old_geometry, const LevelGeometry& new_geometry) {
    return old_geometry.mask.size() == new_geometry.mask.size() && old_geometry.skip == new_geometry.skip &&
           old_geometry.symmetry == new_geometry.symmetry && old_geometry.floor == new_geometry.floor;
}

// Origins and scales must match exactly, since the level buffers were laid out for them.
bool same_levels(const RefinementPlan& plan, std::span<const LevelOrigin> origins) {
    if (plan.levels.size() != origins.size()) return false;
    for (std::size_t k = 0; k < origins.size(); ++k)
        if (plan.levels[k].origin != origins[k].origin || plan.levels[k].scale != origins[k].scale) return false;
    return true;
}

// The frontal area of the update and the reference area the coefficients use.
std::expected<double, std::string> reference_area_of(const RunSettings& settings, FrontalAreaOverride given) {
    // A given area is taken as it is, and the mesh is needed only when there is none.
    double area = given.area;
    if (!given.given) {
        if (!settings.mesh) return std::unexpected("Fast/Mid model: the run has no model");
        auto computed = run_frontal_area(settings);
        if (!computed) return std::unexpected(std::string(message(computed.error())));
        area = *computed;
    }
    const double length = settings.tunnel.reference_length;
    // An area that is zero or negative, given or computed, falls back to the squared reference
    // length: a length of 0.5 yields 0.25.
    return area > 0.0 ? area : length * length;
}

// Works in two halves. Up to the reference area it only reads the model and collects the new data,
// so a refusal or error there leaves the model as it was. From the fixed slots on it changes the
// model and its buffers.
std::expected<bool, std::string> update_multi_level(AmrModel& m, const RunSettings& settings, bool has_floor,
                                                    std::span<const MovingPart> parts,
                                                    std::span<const LevelGeometry> geometry,
                                                    FrontalAreaOverride frontal_area) {
    const bool timing = env_var_present("KESTRUM_SWAP_TIMING");
    Clock::time_point last = Clock::now();

    // 1. The session, the moving-part pipelines and the domain flags.
    const bool moving_pipelines = m.reusable_kernels.key[3] != 0;
    // The last comparison rejects both mismatches: moving pipelines without parts, and parts
    // without moving pipelines. The size check also guarantees one stored record per new level
    // geometry.
    if (m.verify || m.gpu_voxels || m.level_records.empty() || m.level_records.size() != geometry.size() ||
        settings.tunnel.floor != m.floor_kind || settings.closed_tunnel != m.level_records.front().closed_tunnel ||
        parts.empty() == moving_pipelines)
        return not_in_place(std::string(kIncompatible));

    // 2.–3. The grid and the refinement layout; only the model's centre may move.
    const SolverMode mode = m.mode == 1 ? SolverMode::Mid : SolverMode::Fast;
    auto config = build_amr_config(settings, mode, has_floor, process_refinement_options());
    if (!config) return std::unexpected(config.error());
    // The stored centre is put into the copy before comparing, so a shifted model passes while any
    // other difference in the setup forces a rebuild. The real new centre stays in config and is
    // used for the wall velocities and wheels.
    PhysicalSetup centred = config->setup;
    centred.model_position = m.physical.model_position;
    if (!(centred == m.physical) || config->layouts != m.layouts || !same_levels(config->plan, m.level_origins))
        return not_in_place(fmt::format("CPU patch unavailable: grid or refinement layout changed (old center {}, "
                                        "new center {})\n",
                                        center_text(m.physical.model_position),
                                        center_text(config->setup.model_position)));
    mark_swap_phase(timing, last, "checks + validate");

    // 5. Every level must keep its cells (or its fixed slots) and its buffer capacities.
    const bool sweep = !m.slot_layouts.empty();
    const std::size_t levels = std::min({m.levels.size(), m.level_records.size(), geometry.size()});
    // Filled for all levels before any buffer is written; otherwise a refusal at level 2 would
    // leave levels 0 and 1 already holding new data.
    std::vector<LevelWrites> writes(levels);
    for (std::size_t k = 0; k < levels; ++k) {
        const LevelGeometry& stored = m.level_records[k].geometry;
        if (sweep && !same_cells_skip_and_touch(stored, geometry[k]))
            return not_in_place(
                fmt::format("CPU patch unavailable: level {} cell count, skip mask or touch flags changed\n", k));
        // Without reserved slots, only link values and normals can be patched, so the cells have
        // to be the same one by one.
        if (!sweep && !level_geometry_unchanged(stored, geometry[k]))
            return not_in_place(
                fmt::format("CPU patch unavailable: level {} needs fixed slots but no sweep was reserved\n", k));
        const LevelOrigin place = k < m.level_origins.size() ? m.level_origins[k] : LevelOrigin{};
        auto table = level_wall_velocity(settings, config->setup, place, parts);
        if (!table) return std::unexpected(table.error());
        auto wheels = wheel_gpu_records(settings, config->setup, place.origin, place.scale);
        if (!wheels) return std::unexpected(wheels.error());
        const std::size_t stored_wheels = k < m.wheel_records.size() ? m.wheel_records[k].size() : 0;
        // The motion table only has to fit into its buffer, but the number of wheels must be equal
        // to the stored one.
        if (table_bytes(*table).size() > m.levels[k].moving_parts.size() || wheels->size() != stored_wheels)
            return not_in_place(
                fmt::format("CPU patch unavailable: level {} wheel or motion buffer capacity changed\n", k));
        writes[k] = {*table, std::move(*wheels)};
    }
    mark_swap_phase(timing, last, "moving words + wheels");

    auto reference_area = reference_area_of(settings, frontal_area);
    if (!reference_area) return std::unexpected(reference_area.error());
    mark_swap_phase(timing, last, "frontal area");

    if (sweep) {
        // Handles the geometry of all levels at once. A false result is passed on as "rebuild",
        // and none of the writes below are made.
        auto fixed = amr_update_fixed_slots(m, geometry);
        if (!fixed) return std::unexpected(fixed.error());
        if (!*fixed) return false;
    }
    mark_swap_phase(timing, last, "fixed slots (diff, GPU patch, refill, remap)");

    for (std::size_t k = 0; k < levels; ++k) {
        AmrLevel& level = m.levels[k];
        // With fixed slots the geometry has already been dealt with above, so only the other case
        // patches links and normals here.
        if (!sweep) patch_links_and_normals(m.queue, level.links, level.normals, m.level_records[k].geometry, geometry[k]);
        m.queue.write_buffer(level.moving_parts, 0, table_bytes(writes[k].table));
        write_level_wheels(m.queue, level.wheels, level.mid_base_wheels, writes[k].wheels);
    }
    // The next update compares its wheel counts with these records.
    m.wheel_records.resize(levels);
    for (std::size_t k = 0; k < levels; ++k) m.wheel_records[k] = std::move(writes[k].wheels);
    // Stored so that the next update starts from this centre. The rest of the setup was found
    // equal and needs no copy.
    m.physical.model_position = config->setup.model_position;
    // Scale and area must change together, because the next rescaling divides by the stored area.
    // With only the scale updated, the same ratio would be applied twice.
    if (const auto scale = rescaled_coefficient_scale(m.coefficient_scale, m.frontal_area,
                                                      settings.tunnel.reference_length, *reference_area)) {
        m.coefficient_scale = *scale;
        m.frontal_area = *reference_area;
    }
    submit_queued_writes(m.queue);
    mark_swap_phase(timing, last, "writes + submit");
    return true;
}

// The one level of a single grid: every mismatch is a silent "rebuild".
std::expected<bool, std::string> update_single_grid(D3q19Model& m, const RunSettings& settings, bool has_floor,
                                                    std::span<const MovingPart> parts,
                                                    std::span<const LevelGeometry> geometry,
                                                    FrontalAreaOverride frontal_area) {
    // As in the multi-level case, the parts comparison refuses a model whose moving-part support
    // does not fit the given parts.
    if (geometry.size() != 1 || !m.geometry || m.verification || m.voxelizer || m.gpu_voxel_pose ||
        parts.empty() == m.moving_parts || settings.tunnel.floor != m.floor_kind ||
        (settings.closed_tunnel != 0) != m.closed_tunnel)
        return false;
    // Reserved slots lift the demand for identical cells; that case is left to the patch step
    // further down.
    if (!m.slot_layout && !level_geometry_unchanged(*m.geometry, geometry[0])) return false;
    const SolverMode mode = m.mid ? SolverMode::Mid : SolverMode::Fast;
    auto setup = validate_fast_mid_run(settings, mode, has_floor, process_refinement_options());
    if (!setup) return std::unexpected(setup.error());
    // Only the model's centre may differ from the stored setup, so it is evened out before the
    // comparison.
    PhysicalSetup centred = *setup;
    centred.model_position = m.physical.model_position;
    if (!(centred == m.physical)) return false;

    // A single grid is its own coarsest level, hence origin zero and scale 1.
    auto wheels = wheel_gpu_records(settings, *setup, {0.0, 0.0, 0.0}, 1);
    if (!wheels) return std::unexpected(wheels.error());
    if (wheels->size() != m.wheels.size()) return false;
    auto table = level_wall_velocity(settings, *setup, LevelOrigin{}, parts);
    if (!table) return std::unexpected(table.error());
    const gpu::Buffer* moving = family_moving_parts(m.kernels);
    // With a motion buffer the table has to fit into it; without one the update can go on only if
    // there are no moving parts.
    if (moving ? table_bytes(*table).size() > moving->size() : !parts.empty()) return false;
    auto reference_area = reference_area_of(settings, frontal_area);
    if (!reference_area) return std::unexpected(reference_area.error());

    if (!m.slot_layout) {
        patch_links_and_normals(m.queue, m.buffers.links, m.buffers.normals, *m.geometry, geometry[0]);
    } else {
        // Returns an error or a refusal unchanged, before wheels, centre or coefficients are
        // touched.
        auto patched = cpu_patch_model_update(m, geometry[0]);
        if (!patched || !*patched) return patched;
    }
    if (moving) m.queue.write_buffer(*moving, 0, table_bytes(*table));
    m.wheels = std::move(*wheels);
    m.physical.model_position = setup->model_position;
    // The centre is held twice in this model, and both copies have to move together.
    m.center = setup->model_position;
    if (const auto scale = rescaled_coefficient_scale(m.pressure_area, m.frontal_area_m2,
                                                      settings.tunnel.reference_length, *reference_area)) {
        m.pressure_area = *scale;
        m.frontal_area_m2 = *reference_area;
    }
    submit_queued_writes(m.queue);
    return true;
}


}  // namespace

std::expected<bool, std::string> update_amr_model_geometry(FastMidModel& model, const RunSettings& settings,
                                                           bool has_floor, std::span<const MovingPart> parts,
                                                           std::span<const LevelGeometry> geometry,
                                                           FrontalAreaOverride frontal_area) {
    // A model without multiple levels is taken to hold a single grid, which is dereferenced
    // directly.
    if (AmrModel* amr = model.multi_level())
        return update_multi_level(*amr, settings, has_floor, parts, geometry, frontal_area);
    return update_single_grid(*model.single_grid(), settings, has_floor, parts, geometry, frontal_area);
}

// Tells whether patching links and normals is enough. Everything that decides which cell owns
// which record must be identical; link values and normals may differ. It also checks the sizes
// that the patch relies on: one normal per cell and 7 link entries per boundary record.
bool level_geometry_unchanged(const LevelGeometry& old_geometry, const LevelGeometry& new_geometry) {
    const std::uint64_t records = new_geometry.boundary_count;
    if (old_geometry.mask != new_geometry.mask || old_geometry.solid != new_geometry.solid ||
        old_geometry.skip != new_geometry.skip || old_geometry.symmetry != new_geometry.symmetry ||
        old_geometry.floor != new_geometry.floor || old_geometry.links.size() != new_geometry.links.size() ||
        new_geometry.cell_normal.size() != new_geometry.mask.size() ||
        old_geometry.boundary_count != new_geometry.boundary_count || new_geometry.links.size() < 7 * records)
        return false;
    // Mask values 0 and 1 carry no record, and a larger value w points to record w - 2. With 3
    // records, 4 is valid (record 2) and 5 is not. Testing w <= 1 first keeps the unsigned
    // subtraction from wrapping.
    return std::all_of(new_geometry.mask.begin(), new_geometry.mask.end(),
                       [records](std::uint32_t w) { return w <= 1 || w - 2 < records; });
}

// Writes only records that differ from the stored geometry, then makes the new geometry the stored
// one. Call it only after level_geometry_unchanged has accepted the pair, because the indexes are
// not checked again here.
void patch_links_and_normals(const gpu::Queue& queue, const gpu::Buffer& links, const gpu::Buffer& normals,
                             LevelGeometry& old_geometry, const LevelGeometry& new_geometry) {
    for (std::size_t cell = 0; cell < new_geometry.mask.size(); ++cell) {
        const std::uint32_t w = new_geometry.mask[cell];
        if (w < 2) continue;
        // A mask value of 5 means record 3: its 7 link entries begin at entry 21, which is byte 84
        // of the link buffer, and its normal lies at byte 12.
        const std::uint64_t r = w - 2;
        const auto record = std::span(new_geometry.links).subspan(7 * r, 7);
        if (!std::equal(record.begin(), record.end(), old_geometry.links.begin() + static_cast<std::ptrdiff_t>(7 * r)))
            queue.write_buffer(links, 28 * r, std::as_bytes(record));
        // Normals are stored per cell on the CPU but per record in the GPU buffer, so the read
        // uses the cell index and the write uses r.
        const std::uint32_t normal = new_geometry.cell_normal[cell].first;
        if (normal != old_geometry.cell_normal[cell].first)
            queue.write_buffer(normals, 4 * r, std::as_bytes(std::span(&normal, 1)));
    }
    // Mask, solid, skip and touch flags are not copied, since they were required to be equal.
    old_geometry.links = new_geometry.links;
    old_geometry.link_fractions = new_geometry.link_fractions;
    old_geometry.cell_normal = new_geometry.cell_normal;
    old_geometry.missed_link_count = new_geometry.missed_link_count;
}

// The submission carries no command buffers; it serves to send off the buffer writes queued before
// it.
void submit_queued_writes(const gpu::Queue& queue) { queue.submit(std::span<const gpu::CommandBuffer>{}); }

void mark_swap_phase(bool timing, std::chrono::steady_clock::time_point& last, std::string_view phase) {
    const Clock::time_point now = Clock::now();
    if (timing) {
        const double ms = std::chrono::duration<double, std::milli>(now - last).count();
        fmt::print("CPU PATCH {} {:.0f} ms\n", phase, ms);
        std::fflush(stdout);
    }
    // Moves on even when timing is off, so each phase is measured from the end of the one before.
    last = now;
}

std::string center_text(const std::array<double, 3>& center) {
    return fmt::format("[{}, {}, {}]", decimal_text(center[0]), decimal_text(center[1]), decimal_text(center[2]));
}

// Converts a scale made for one reference area to another. With scale 2, no stored frontal area, a
// length of 0.5 and a new area of 0.5, the old area is 0.25 and the result is 4.
std::optional<double> rescaled_coefficient_scale(double scale, double stored_frontal_area, double reference_length,
                                                 double reference_area) {
    const double made_with = stored_frontal_area > 0.0 ? stored_frontal_area : reference_length * reference_length;
    // Written as negated comparisons so that NaN is refused together with zero and negative areas;
    // the caller then keeps its stored values.
    if (!(reference_area > 0.0) || !(made_with > 0.0)) return std::nullopt;
    return scale * reference_area / made_with;
}

}  // namespace kestrum
