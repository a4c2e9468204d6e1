/*
 * Steps a run in chunks, running one coarse step of the whole level tree and then the SA passes
 * for each mode in a chunk, and ends the batch by reducing the fields to eight numbers. While the
 * soft start lasts, a chunk is no longer than its slice, and earlier recorded passes are submitted
 * before new uniforms are written. The reduction is recorded behind the last step and submitted
 * with it, then read back level by level and merged, coarse level first. The levels' parities, the
 * SA half index and the step counter live in the base and carry over from one batch to the next.
 */
#include "precise/precise_run_steps.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "gpu/readback.hpp"
#include "lbm/soft_start.hpp"
#include "precise/precise_diagnostics.hpp"
#include "precise/precise_passes.hpp"
#include "precise/precise_uniforms.hpp"

namespace kestrum {
namespace {

constexpr std::uint64_t kReduceCellsPerGroup = 128 * 4;

// A maximum that a NaN from one level cannot take over.
double nan_skipping_max(double running, double value) { return std::isnan(value) ? running : std::max(running, value); }
double nan_skipping_min(double running, double value) { return std::isnan(value) ? running : std::min(running, value); }

std::uint64_t next_chunk(const PreciseBase& base, std::uint64_t remaining) {
    const auto slice = soft_start_slice_steps(base.ramp);
    return slice ? std::min(*slice, remaining) : remaining;
}

void record_reductions(PreciseBase& base, bool wall_diag_sample) {
    const gpu::ComputePipeline& reduce = base.pipelines.at("reduceB");
    for (const PreciseLevel& level : base.levels) {
        // Rounds up so that a partly filled last group is still dispatched: 1025 cells give (1025
        // + 511) / 512 = 3 groups. The count is widened first, so the addition cannot wrap in 32
        // bits.
        const std::uint64_t groups = (std::uint64_t{level.cell_count} + kReduceCellsPerGroup - 1) / kReduceCellsPerGroup;
        const PreciseGroups split = precise_dispatch_groups(groups, 1);
        precise_encode_pass(base, "reduceB", reduce, level.bind_groups.at(level.parity), split.x, split.y);
    }
    for (const PreciseLevel& level : base.levels) {
        precise_encode_pass(base, "REDUCE2", base.reduce2, level.reduce2_group, 1, 1);
    }
    // WebGPU allows no buffer copy on an encoder while a compute pass is open on it, so the pass
    // ends before the copies are recorded.
    if (base.pass) {
        base.pass->end();
        base.pass.reset();
    }
    if (!base.encoder) base.encoder = base.device.create_command_encoder();
    for (const PreciseLevel& level : base.levels) {
        base.encoder->copy_buffer_to_buffer(level.reduce_out, 0, level.reduce_read, 0, level.reduce_read.size());
    }
    if (wall_diag_sample) precise_record_wall_diag_copies(base);
    precise_submit(base);
}

std::expected<std::vector<PreciseLevelReduction>, std::string> read_reductions(const PreciseBase& base) {
    std::vector<PreciseLevelReduction> out;
    for (const PreciseLevel& level : base.levels) {
        const auto bytes = gpu::read_buffer_blocking(base.device, {level.reduce_read, 0, level.reduce_read.size()});
        if (!bytes) return std::unexpected(gpu::message(bytes.error()));
        PreciseLevelReduction values{};
        // Guards the memcpy below, which takes a full eight floats from the read-back.
        if (bytes->size() < sizeof(values)) return std::unexpected(std::string("Precise reduce read: short read-back"));
        std::memcpy(values.data(), bytes->data(), sizeof(values));
        out.push_back(values);
    }
    return out;
}

// The SA passes of one coarse step, on the finest level's latest field, ping-ponging the halves.
void record_sa_passes(PreciseBase& base) {
    if (!base.sa) return;
    PreciseSa& sa = *base.sa;
    // Read after the coarse step has advanced the finest level, so it picks the bind group for the
    // field that step left. It stays fixed over the sub-steps; only the SA half changes.
    const std::uint64_t parity = base.levels.back().parity;
    for (std::uint32_t pass = 0; pass < sa.n_sub; ++pass) {
        precise_encode_pass(base, "SA3D main2", sa.pipeline, sa.groups.at(parity).at(sa.k), sa.x, sa.y);
        sa.k = 1 - sa.k;
    }
}

}  // namespace

// A chunk of 5 gives NoForce three times, then WriteForce, then AverageForce; a chunk of 0 gives
// an empty list.
std::vector<PreciseStepMode> precise_chunk_modes(std::uint64_t chunk) {
    std::vector<PreciseStepMode> modes(chunk, PreciseStepMode::NoForce);
    if (chunk == 1) modes[0] = PreciseStepMode::WriteForce;
    if (chunk >= 2) {
        modes[chunk - 2] = PreciseStepMode::WriteForce;
        modes[chunk - 1] = PreciseStepMode::AverageForce;
    }
    return modes;
}

PreciseReduction precise_merge_reductions(std::span<const PreciseLevelReduction> levels) {
    PreciseReduction r{0, 0, 0, 0, 0, 0, std::numeric_limits<double>::infinity(), 0};
    double scale = 1.0;
    for (const PreciseLevelReduction& level : levels) {
        // Each finer level's force counts a quarter of the one above: 8 on the coarse level and 4
        // on the next give 8 + 4 / 4 = 9. Forces and the unhealthy count are plain sums, so a NaN
        // there does reach the result.
        for (std::size_t a = 0; a < 3; ++a) r[a] += scale * double{level[a]};
        r[3] += double{level[3]};
        r[4] = nan_skipping_max(r[4], double{level[4]});
        r[5] = nan_skipping_max(r[5], double{level[5]});
        // The level's value is a maximum of negated densities, so -0.98 turns back into a smallest
        // density of 0.98.
        r[6] = nan_skipping_min(r[6], -double{level[6]});
        r[7] = nan_skipping_max(r[7], double{level[7]});
        scale *= 0.25;
    }
    return r;
}

std::expected<PreciseReduction, std::string> precise_run_steps(PreciseBase& base, std::uint32_t steps) {
    std::uint64_t remaining = steps;
    while (remaining > 0) {
        const std::uint64_t chunk = next_chunk(base, remaining);
        if (!base.ramp.done) {
            // The passes already recorded run with the uniforms they were recorded under.
            precise_submit(base);
            precise_write_uniforms(base);
        }
        remaining -= chunk;
        for (const PreciseStepMode mode : precise_chunk_modes(chunk)) {
            precise_step_level(base, 0, mode, true, true);
            record_sa_passes(base);
            ++base.step_counter;
            precise_fingerprint_dump(base);
        }
    }
    // Taken once per batch, so the copies recorded with the reduction and the table made from them
    // follow the same decision.
    const bool wall_diag_sample = precise_take_wall_diag_call();
    record_reductions(base, wall_diag_sample);
    if (auto table = precise_wall_diag_table(base, wall_diag_sample); !table) return std::unexpected(table.error());
    if (auto dump = precise_stat_dump(base); !dump) return std::unexpected(dump.error());
    base.pending_cell_updates = 0;
    auto levels = read_reductions(base);
    if (!levels) return std::unexpected(levels.error());
    precise_print_profile(base, steps);
    return precise_merge_reductions(*levels);
}

}  // namespace kestrum
