/*
 * Takes a running AMR model to new level geometry by patching its existing GPU buffers in place.
 * The old and new geometry of each level are compared on worker threads, and the resulting list of
 * changed cells then drives the checks, the wall lists, the patch writes and the refill. A change
 * that does not fit is refused with false before anything is queued for the GPU, while failures
 * come back as error text and an exception in a worker becomes a FatalError. The order of phases
 * matters: the refill trims the change lists that the patch writes need whole, and the level
 * records serve as the old state until the remap.
 */
#include "amr/d3q19_model_amr_gpu_fixed_slots.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "amr/fresh_node_refill.hpp"
#include "amr/geometry_diff.hpp"
#include "amr/geometry_patch_gpu_production.hpp"
#include "amr/geometry_slot_layout.hpp"
#include "core/diagnostic_logs.hpp"
#include "core/fatal_error.hpp"
#include "core/par.hpp"
#include "lbm/d3q19_model_gpu.hpp"
#include "lbm/gpu_sadist.hpp"
#include "lbm/soft_start.hpp"

namespace kestrum {
namespace {

using Clock = std::chrono::steady_clock;

// Runs every task on a scoped thread of its own and waits for all of them; what a task threw
// comes back as its text, by task.
std::vector<std::optional<std::string>> run_worker_block(const std::vector<std::function<void()>>& tasks) {
    // Sized before any thread starts and declared outside the inner block, so it outlives the
    // threads. Each task writes only its own element, which is why no lock is needed.
    std::vector<std::optional<std::string>> panics(tasks.size());
    {
        // A jthread joins when destroyed, so the closing brace of this block is the wait; the
        // texts may be read only after it.
        std::vector<std::jthread> workers;
        workers.reserve(tasks.size());
        for (std::size_t k = 0; k < tasks.size(); ++k)
            workers.emplace_back([&tasks, &panics, k] {
                // An exception that leaves a thread's function ends the whole process through
                // std::terminate, so it is turned into text here and raised again on the calling
                // thread.
                try {
                    tasks[k]();
                } catch (const std::exception& e) {
                    panics[k] = e.what();
                } catch (...) {
                    panics[k] = "unknown exception";
                }
            });
    }
    return panics;
}

[[noreturn]] void raise_worker_panic(std::string_view worker, const std::string& text) {
    throw FatalError(fmt::format("{}: {}", worker, text));
}

// Returns false so that a caller can print and refuse in one return statement. In a
// std::expected<bool, ...> that false is a value, meaning "not possible this way", and not an
// error. The flush makes the line appear at once even when stdout is buffered.
bool unavailable(const std::string& line) {
    fmt::print("{}", line);
    std::fflush(stdout);
    return false;
}

// A cell past the end of the list counts as not covered, so an empty list means that no cell is
// covered.
bool is_covered(std::span<const std::uint32_t> covered, std::uint64_t cell) {
    return cell < covered.size() && covered[cell] != 0;
}

bool kind_changed(const CellChange& change) { return change.new_class != change.old_class; }

// A cell that was something else and is fluid now, so it has no flow state of its own to continue
// from. A change between two non-fluid classes is not fresh.
bool is_fresh(const CellChange& change) {
    return change.old_class != kCellFluid && change.new_class == kCellFluid;
}

std::string corner_text(const std::array<std::int64_t, 3>& c) { return fmt::format("[{}, {}, {}]", c[0], c[1], c[2]); }

// The box is half open: with box_lo 4 and box_end 8 on an axis, 4 to 7 are inside and 8 is not.
// The comparison is signed because the corners are.
bool inside_sweep(const SlotLayout& layout, const std::array<std::uint64_t, 3>& xyz) {
    for (std::size_t a = 0; a < 3; ++a) {
        const auto v = static_cast<std::int64_t>(xyz[a]);
        if (v < layout.box_lo[a] || v >= layout.box_end[a]) return false;
    }
    return true;
}

// None for an empty grid or a count beyond 64 bits. The product of two 32-bit sizes always fits in
// 64 bits, so only the third factor needs the overflow test.
std::optional<std::uint64_t> cell_count_of(const std::array<std::uint32_t, 3>& dims) {
    if (dims[0] == 0 || dims[1] == 0 || dims[2] == 0) return std::nullopt;
    const std::uint64_t layer = std::uint64_t{dims[0]} * dims[1];
    if (layer > UINT64_MAX / dims[2]) return std::nullopt;
    return layer * dims[2];
}

// Phase 1: the diffs of every level and, when the finest level's solid cells changed, its
// new SA wall distances, all at once.
struct Differences {
    // The outer optional is empty until the level's worker has stored a result; the inner expected
    // carries the diff's own error.
    std::vector<std::optional<std::expected<GeometryDiff, std::string>>> diffs;
    // Empty when the distances were not recomputed, in which case the GPU buffer keeps its
    // contents.
    std::optional<std::vector<std::uint32_t>> distances;
};

std::expected<Differences, std::string> diff_levels(const AmrModel& m, std::span<const LevelGeometry> geometry) {
    const std::size_t levels = std::min(m.level_records.size(), geometry.size());
    // The two range tests must stay ahead of the comparison, which indexes both the records and
    // the new geometry with m.finest.
    const bool fresh_distances = m.sa && m.finest < levels && m.finest < m.levels.size() &&
                                 m.level_records[m.finest].geometry.solid != geometry[m.finest].solid;
    Differences out;
    // The workers assign to elements by index, so the vector has its final size before they start.
    out.diffs.resize(levels);
    std::optional<std::expected<std::vector<std::uint32_t>, SaError>> distances;
    std::vector<std::function<void()>> tasks;
    for (std::size_t l = 0; l < levels; ++l)
        tasks.emplace_back([&, l] { out.diffs[l] = diff_geometry(m.level_records[l].geometry, geometry[l]); });
    if (fresh_distances)
        tasks.emplace_back([&] {
            const auto& dims = m.levels[m.finest].dims;
            const LevelGeometry& finest = geometry[m.finest];
            distances = sa_wall_distance_cpu({dims[0], dims[1], dims[2]}, finest.mask, finest.symmetry != 0);
        });
    const auto panics = run_worker_block(tasks);
    // Tasks 0 to levels - 1 are the diffs and the distance task, if present, comes last: with 3
    // levels, index 3 is the SA distance worker.
    for (std::size_t k = 0; k < panics.size(); ++k)
        if (panics[k]) raise_worker_panic(k < levels ? "diff worker" : "SA distance worker", *panics[k]);
    // A failed distance computation ends the update here, whereas a failed diff stays in its
    // element for the caller to report by level.
    if (distances) {
        if (!*distances) return std::unexpected(std::string(message(distances->error())));
        out.distances = std::move(**distances);
    }
    return out;
}

// Phase 1 checks of one level: false (with its line printed) for a change the fixed slots
// cannot take.
std::expected<bool, std::string> check_level_changes(const AmrModel& m, std::size_t l,
                                                     std::span<const CellChange> changes,
                                                     const LevelGeometry& geometry) {
    const SlotLayout& layout = m.slot_layouts[l];
    const auto& dims = m.levels[l].dims;
    const auto cells = cell_count_of(dims);
    for (const CellChange& change : changes) {
        if (!kind_changed(change)) continue;
        // A layout without an x or y extent has no sweep, so a class change on such a level is
        // refused before the index is split into coordinates.
        const bool has_grid = layout.dims[0] > 0 && layout.dims[1] > 0;
        if (!has_grid || !inside_sweep(layout, cell_index_to_xyz(change.cell, static_cast<std::int64_t>(layout.dims[0]),
                                                                 static_cast<std::int64_t>(layout.dims[1]))))
            return unavailable(fmt::format("CPU patch unavailable: level {} cell {} changed outside sweep ({}, {})\n", l,
                                           change.cell, corner_text(layout.box_lo), corner_text(layout.box_end)));
        // Reached only by cells inside the sweep. A cell number beyond the level's grid, or a grid
        // without a valid count, is an error and not a refusal.
        if (!cells || change.cell >= *cells) return std::unexpected("CPU patch cell outside grid");
        // Only level 0 is tested against the domain faces.
        if (l != 0) continue;
        const std::uint64_t nx = dims[0], ny = dims[1];
        // Cells are numbered with x fastest, then y, then z. With nx = 10 and ny = 4, cell 57
        // gives x = 7, y = 5 % 4 = 1 and z = 57 / 40 = 1.
        const std::array<std::uint64_t, 3> xyz{change.cell % nx, (change.cell / nx) % ny, change.cell / (nx * ny)};
        const DomainFaces faces{m.level_records[0].closed_tunnel, m.level_records[0].floor_kind, geometry.symmetry};
        if (on_open_domain_face(xyz, dims, faces))
            return unavailable(fmt::format("CPU patch unavailable: level {} cell [{}, {}, {}] changed on an open domain "
                                           "face\n",
                                           l, xyz[0], xyz[1], xyz[2]));
    }
    return true;
}

// Phase 2: the cells of the level's wall list, or none for a level without one.
std::optional<std::vector<std::uint32_t>> wall_list(const AmrLevel& level, std::span<const std::uint32_t> covered,
                                                    const LevelGeometry& geometry,
                                                    std::span<const CellChange> changes) {
    // None differs from an empty list: none skips the capacity check and the write, while an empty
    // list is still written with a count of 0.
    if (!level.slot_wall_list) return std::nullopt;
    std::vector<std::uint32_t> cells;
    for (std::size_t c = 0; c < geometry.mask.size(); ++c)
        if (geometry.mask[c] >= 2 && !is_covered(covered, c)) cells.push_back(static_cast<std::uint32_t>(c));
    // Cells whose class changed are listed as well, even when their new mask value is below 2.
    for (const CellChange& change : changes)
        if (kind_changed(change) && !is_covered(covered, change.cell))
            cells.push_back(static_cast<std::uint32_t>(change.cell));
    // A changed cell can also have been found by the mask scan. Since std::unique drops only
    // neighbouring duplicates, the sort comes first: 7, 12 and then 12, 9 become 7, 9, 12.
    std::sort(cells.begin(), cells.end());
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
    return cells;
}

// Phase 5 for one level: refill of its fresh nodes, new bulk bits and cleared impulse slots.
std::expected<void, std::string> refill_level(AmrModel& m, std::size_t l, std::vector<CellChange>& changes,
                                              const LevelGeometry& geometry) {
    const std::vector<std::uint32_t>& covered = m.level_records[l].covered;
    // Edits the caller's list in place, so everything below, including the empty test, sees it
    // without the covered fresh cells. The patch writes use the full list and must therefore run
    // earlier.
    std::erase_if(changes, [&](const CellChange& c) { return is_covered(covered, c.cell) && is_fresh(c); });
    AmrLevel& level = m.levels[l];
    if (std::any_of(changes.begin(), changes.end(), is_fresh)) {
        const std::uint64_t steps = l < m.level_steps.size() ? m.level_steps[l] : 0;
        // The level's own step count picks the side to refill: after 7 steps the parity is 1. A
        // level without a count is treated as at step 0.
        const auto parity = static_cast<std::uint32_t>(steps & 1u);
        // A level with a single field buffer uses index 0 at either parity.
        const std::size_t field = std::min<std::size_t>(parity, level.fields.size() - 1);
        // The fallback speed follows the soft-start ramp at m.steps, not at the level's own step
        // count, so a refill during the ramp does not bring in the full speed.
        const auto speed = static_cast<float>(soft_start_value(m.ramp, m.steps));
        RefillInputs inputs{.device = m.device,
                            .queue = m.queue,
                            .dims = {level.dims[0], level.dims[1], level.dims[2]},
                            .populations = level.populations.buffers,
                            .fields = level.fields[field],
                            .changes = changes,
                            .parity = parity,
                            .mask = geometry.mask,
                            .covered = std::span<const std::uint32_t>(covered),
                            .fallback = MacroField{speed, 0.0f, 0.0f, 1.0f}};
        if (auto refilled = refill_fresh_nodes(inputs); !refilled) return std::unexpected(refilled.error());
    }
    // An unchanged level leaves before the Mid buffer is asked for, so a level without that buffer
    // passes as long as nothing on it changed.
    if (changes.empty()) return {};
    if (!level.mid_base_bulk_rest) return std::unexpected("CPU patch needs Mid bulk bits");
    // The bits are rebuilt from the whole new mask and written from offset 0, not patched cell by
    // cell.
    m.queue.write_buffer(*level.mid_base_bulk_rest, 0,
                         std::span<const std::uint32_t>(bulk_bits_from_masks(geometry.mask, covered)));
    if (l >= m.slot_layouts.size()) return {};
    const SlotLayout& layout = m.slot_layouts[l];
    static constexpr std::array<std::uint32_t, 4> kZero{};
    // An impulse slot is four 32-bit words, 16 bytes, so slot 5 starts at byte 80. Changed cells
    // without a slot are skipped.
    for (const CellChange& change : changes)
        if (change.cell < layout.slots.size())
            if (const auto slot = layout.slots[change.cell])
                m.queue.write_buffer(level.impulse, std::uint64_t{*slot} * 16, std::span<const std::uint32_t>(kZero));
    return {};
}

// Phase 7 for one level: the counted list and the pass counts that follow its length.
void write_wall_list(AmrLevel& level, const std::vector<std::uint32_t>& cells, const gpu::Queue& queue) {
    // The count goes first and the cells follow: 7, 9, 12 is written as 3, 7, 9, 12. Older words
    // beyond the new end stay in the buffer, so the count alone marks where the list stops. The
    // caller has already held the length against wall_slots.
    std::vector<std::uint32_t> words;
    words.reserve(cells.size() + 1);
    words.push_back(static_cast<std::uint32_t>(cells.size()));
    words.insert(words.end(), cells.begin(), cells.end());
    queue.write_buffer(*level.slot_wall_list, 0, std::span<const std::uint32_t>(words));
    const auto n = static_cast<std::uint32_t>(cells.size());
    for (auto& passes : level.passes)
        for (PassEntry& entry : passes) {
            // One invocation for each x-z column plus one for each listed cell: 100 by 40 with 250
            // cells gives 4250.
            if (entry.pipeline == AmrPass::mid_base_snap) entry.invocations = level.dims[0] * level.dims[2] + n;
            // An empty list still leaves the wall pass one invocation.
            if (entry.pipeline == AmrPass::mid_base_wall) entry.invocations = std::max(n, 1u);
        }
}

}  // namespace

// The x = 0 face counts whatever the tunnel type; the other faces tested count only in an open
// tunnel. There, y = 0 is exempt when the domain has a floor and z = 0 when the symmetry plane
// touches it. The upper y and z faces are the last cells, so with dims[1] = 64 that is y = 63.
bool on_open_domain_face(const std::array<std::uint64_t, 3>& cell, const std::array<std::uint32_t, 3>& dims,
                         DomainFaces faces) {
    const bool open = faces.closed_tunnel == 0;
    if (cell[0] == 0) return true;
    if (cell[1] == 0 && open && !has_floor(faces.floor_kind)) return true;
    if (cell[1] + 1 == dims[1] && open) return true;
    if (cell[2] == 0 && open && faces.symmetry_touch == 0) return true;
    return cell[2] + 1 == dims[2] && open;
}

// The timer restarts even when nothing is printed, so each printed time covers just the stretch
// since the previous call.
void print_patch_phase_time(bool timing, std::chrono::steady_clock::time_point& timer, std::string_view label) {
    const Clock::time_point now = Clock::now();
    if (timing) {
        fmt::print("CPU PATCH   {} {:.0f} ms\n", label, std::chrono::duration<double, std::milli>(now - timer).count());
        std::fflush(stdout);
    }
    timer = now;
}

std::expected<void, std::string> remap_slots_parallel(std::vector<LevelBuildRecord>& records,
                                                      std::span<const SlotLayout> layouts,
                                                      std::span<const LevelGeometry> geometry) {
    const std::size_t levels = std::min({geometry.size(), records.size(), layouts.size()});
    // Each worker gets its own record and its own result element, so the levels do not share
    // anything they write.
    std::vector<std::expected<void, std::string>> results(levels);
    std::vector<std::function<void()>> tasks;
    for (std::size_t l = 0; l < levels; ++l)
        tasks.emplace_back([&, l] { results[l] = rebuild_slot_layout(layouts[l], records[l].geometry, geometry[l]); });
    const auto panics = run_worker_block(tasks);
    // The lowest failing level decides, except that a later panic outranks an earlier error: if
    // level 1 returns an error and level 2 threw, the FatalError is raised and level 1's text is
    // dropped.
    for (std::size_t l = 0; l < levels; ++l) {
        if (panics[l]) raise_worker_panic("remap worker", *panics[l]);
        if (results[l]) continue;
        // The workers after the first failure are not looked at; one that panicked still
        // ends the block.
        if (std::any_of(panics.begin() + static_cast<std::ptrdiff_t>(l) + 1, panics.end(),
                        [](const auto& p) { return p.has_value(); }))
            throw FatalError(par_scope_failed);
        return std::unexpected(results[l].error());
    }
    return {};
}

std::expected<bool, std::string> amr_update_fixed_slots(AmrModel& m, std::span<const LevelGeometry> geometry) {
    const bool timing = env_var_present("KESTRUM_SWAP_TIMING");
    Clock::time_point timer = Clock::now();

    auto differences = diff_levels(m, geometry);
    if (!differences) return std::unexpected(differences.error());
    std::vector<std::vector<CellChange>> changes;
    const std::size_t checked = std::min({geometry.size(), m.level_records.size(), m.slot_layouts.size()});
    for (std::size_t l = 0; l < checked; ++l) {
        if (l >= differences->diffs.size() || !differences->diffs[l]) return std::unexpected("CPU patch: diff missing");
        auto& diff = differences->diffs[l];
        if (!*diff) return std::unexpected(diff->error());
        auto accepted = check_level_changes(m, l, (*diff)->changes, geometry[l]);
        // Passes on both an error and a refusal. Nothing has been written at this point, so after
        // false the model is as it was.
        if (!accepted || !*accepted) return accepted;
        changes.push_back(std::move((*diff)->changes));
    }
    print_patch_phase_time(timing, timer, "diff + SA wall distances (parallel)");

    std::vector<std::optional<std::vector<std::uint32_t>>> wall_lists;
    for (std::size_t l = 0; l < std::min({geometry.size(), m.level_records.size(), changes.size()}); ++l) {
        auto list = wall_list(m.levels[l], m.level_records[l].covered, geometry[l], changes[l]);
        // The last possible refusal. It is settled for every level before the first patch write,
        // so a list that is too long on a fine level cannot leave the coarser ones already
        // patched.
        if (list && list->size() > m.levels[l].wall_slots)
            return unavailable(fmt::format("CPU patch unavailable: level {} wall list {} > capacity {}\n", l,
                                           list->size(), m.levels[l].wall_slots));
        wall_lists.push_back(std::move(list));
    }
    print_patch_phase_time(timing, timer, "wall lists");

    std::vector<PatchLevel> patches;
    for (std::size_t l = 0; l < std::min({m.levels.size(), m.slot_layouts.size(), changes.size()}); ++l)
        patches.push_back({m.levels[l].mask, m.levels[l].links, m.levels[l].normals, &m.slot_layouts[l], changes[l]});
    print_patch_phase_time(timing, timer, "SA wall distances");

    // Takes all levels in one call, ahead of the refill, which shortens the change lists.
    if (auto written = produce_gpu_patch_writes(m.queue, patches); !written) return std::unexpected(written.error());
    print_patch_phase_time(timing, timer, "production patch writes");

    for (std::size_t l = 0; l < std::min(m.level_records.size(), geometry.size()) && l < changes.size(); ++l)
        if (auto refilled = refill_level(m, l, changes[l], geometry[l]); !refilled)
            return std::unexpected(refilled.error());
    print_patch_phase_time(timing, timer, "refill + bulk bits");

    // Until here the records held the geometry that the diffs were made against; the remap
    // receives that old state together with the new one.
    if (auto remapped = remap_slots_parallel(m.level_records, m.slot_layouts, geometry); !remapped)
        return std::unexpected(remapped.error());
    print_patch_phase_time(timing, timer, "remap (parallel)");

    // The pass counts change only after the remap has succeeded, so an earlier error leaves the
    // recorded invocations as they were.
    for (std::size_t l = 0; l < wall_lists.size(); ++l)
        if (wall_lists[l] && m.levels[l].slot_wall_list) write_wall_list(m.levels[l], *wall_lists[l], m.queue);
    print_patch_phase_time(timing, timer, "wall list writes");

    if (differences->distances && m.sa)
        m.queue.write_buffer(m.sa->distances, 0, std::span<const std::uint32_t>(*differences->distances));
    return true;
}

}  // namespace kestrum
