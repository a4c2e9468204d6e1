/*
 * Records the GPU passes that advance one level by one step and, by recursion, the finer levels
 * inside it. A level first takes populations from its parent, then runs its own passes and counts
 * the step; after that its child steps twice and the result is restricted back into it, so level k
 * steps 2^k times per step of level 0. The parity of a level's step count picks the even or odd
 * kernel of each pair, which makes the moment of counting part of the scheme. One-shot flags, step
 * counts and the tally of pending cell updates live in PreciseBase and its levels and change while
 * recording.
 */
#include "precise/precise_level_step.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "lbm/throughput.hpp"
#include "precise/precise_env.hpp"
#include "precise/precise_passes.hpp"
#include "precise/precise_pipeline_specs.hpp"

namespace kestrum {
namespace {

constexpr std::uint64_t kLargestSubmission = 160'000'000;
constexpr std::uint64_t kSmallestSubmission = 1'000'000;
constexpr std::array<const char*, 8> kExplodeDiagLabels{"exD1", "exD2", "exD3", "exD4",
                                                        "exD5", "exD6", "exD7", "exD8"};
// Paired by index with the labels above: each factor times the ghost count is the dispatch count
// of that diagnostic pass, so both arrays must keep the same length and order.
constexpr std::array<std::uint64_t, 8> kExplodeDiagScale{1, 1, 1, 1, 1, 14, 14, 1};

// Builds a kernel name from its stem and a suffix, "E" and "O" with stem "faceK" giving "faceKE"
// at parity 0 and "faceKO" at parity 1. The result has to match a registered pass name exactly.
std::string by_parity(std::string_view stem, std::uint64_t parity, std::string_view even, std::string_view odd) {
    return std::string(stem) + std::string(parity == 0 ? even : odd);
}

std::array<std::uint64_t, 3> child_extents(const PreciseLevel& level, std::uint64_t grown) {
    // Throws when the level has no child box, so only a level with a finer one may ask.
    const PreciseChildBox& box = level.child_box.value();
    std::array<std::uint64_t, 3> extents{};
    for (std::size_t a = 0; a < 3; ++a) {
        // Both corners belong to the box, hence the + 1; `grown` adds that many layers on either
        // side. With lo 4, hi 11 and grown 1 the extent is 8 + 2 = 10.
        extents[a] = static_cast<std::uint64_t>(box.hi[a] - box.lo[a] + 1) + 2 * grown;
    }
    return extents;
}

std::uint64_t child_faces(const PreciseLevel& level, std::uint64_t grown) {
    const auto e = child_extents(level, grown);
    // An edge cell counts once for each face it lies on: an 8 x 8 x 8 box gives 2 * 192 = 384.
    return box_faces(e[0], e[1], e[2]);
}

std::uint64_t populations_moved(const PreciseBase& base) { return base.ab ? 14 : 27; }

// Cells of a finer level whose faces or ghosts carry its exchange with the parent: its
// ghosts, or every face cell of its grid as the surface enumeration visits them.
std::uint64_t exchange_count(const PreciseLevel& level) {
    return level.local_layer ? level.ghost_count : box_faces(level.dims.nx, level.dims.ny, level.dims.nz);
}

void plan_local_layer(PreciseBase& base, std::size_t k) {
    const bool cplan = switch_one("KESTRUM_LR_CPLAN");
    const bool eplan = switch_one("KESTRUM_LR_EPLAN");
    // The flag belongs to the whole solver, not to a level: the first local layer that gets here
    // with a switch on is planned, and later calls return at once. With both switches off the flag
    // stays clear.
    if (!(cplan || eplan) || base.plan_once || !base.levels[k].local_layer) return;
    const std::uint64_t ghosts = base.levels[k].ghost_count;
    if (cplan) precise_dispatch_named(base, "lrPlanC", k, 26 * ghosts);
    if (eplan) precise_dispatch_named(base, "lrPlanE", k, 56 * ghosts);
    base.plan_once = true;
}

void explode_from_parent(PreciseBase& base, std::size_t k, std::uint64_t p) {
    const PreciseLevel& level = base.levels[k];
    if (level.local_layer && switch_not_zero("KESTRUM_LR_BRICK")) {
        // The child steps twice per parent step, so with a count that starts even, parity 0 is its
        // first sub-step and parity 1 its second. The diagnostic passes follow the first kernel
        // only.
        if (p == 1) {
            precise_dispatch_named(base, "explodeB2", k, level.ghost_count);
            return;
        }
        precise_dispatch_named(base, "explodeB1", k, level.ghost_count);
        if (!switch_one("KESTRUM_EXB_DIAG")) return;
        for (std::size_t d = 0; d < kExplodeDiagLabels.size(); ++d) {
            precise_dispatch_named(base, kExplodeDiagLabels[d], k, kExplodeDiagScale[d] * level.ghost_count);
        }
        return;
    }
    const std::uint64_t c = exchange_count(level);
    precise_dispatch_named(base, p == 0 ? "explodeQ1" : "explodeQ2", k, populations_moved(base) * c);
    if (p == 0) precise_dispatch_named(base, "explodeF1", k, c);
}

void record_own_passes(PreciseBase& base, std::size_t k, PreciseStepMode mode, bool full) {
    PreciseLevel& level = base.levels[k];
    const std::uint64_t p = level.parity;
    // An empty wall list still gives a count of one, so the wall passes never get a dispatch of
    // zero.
    const std::uint64_t walls = std::max<std::uint64_t>(level.wall_list_length, 1);
    if (k + 1 < base.levels.size()) {
        const std::uint64_t shell = level.parent_of_local_layer ? level.shell_cells : child_faces(level, 1);
        // The local-refinement case has its own shell count; otherwise the shell is the surface of
        // the child box grown by one cell.
        precise_dispatch_named(base, by_parity("save", p, "EE", "EO"), k, shell);
    }
    // Snaps the walls once after a carried flow state, which sets this flag on every level, and
    // then clears it.
    if (level.wall_snap_pending) {
        precise_dispatch_named(base, by_parity("snapWall", p, "E", "O"), k, walls);
        level.wall_snap_pending = false;
    }
    // Widened first so that the product is formed in 64 bits. A 64 x 32 floor in the A/B layout
    // gives 2048 * 9 = 18432.
    const std::uint64_t floor_cells = std::uint64_t{level.dims.nx} * level.dims.nz * (base.ab ? 9 : 27);
    precise_dispatch_named(base, by_parity("snapFloorQ", p, "E", "O"), k, floor_cells);

    const std::uint64_t bulk = precise_bulk_count(level);
    // The fused kernel stands in for both the bulk pass and the wall step. It needs bands to walk,
    // so a level without them keeps the separate passes. The face pass runs before it, whereas in
    // the separate form it comes between bulk and wall step.
    const bool fused = switch_one("KESTRUM_LR_FUSE") && level.local_layer && level.band_count != 0;
    if (!fused) precise_dispatch_named(base, by_parity("bulk", p, full ? "E" : "EN", full ? "O" : "ON"), k, bulk);
    if (!full && p == 0 && level.local_layer && switch_one("KESTRUM_BULK_DIAG")) {
        precise_dispatch_named(base, "bulkDR", k, bulk);
        precise_dispatch_named(base, "bulkDF", k, bulk);
    }

    std::uint64_t faces = level.face_count;
    // For its first few steps a level uses a different face count; the counter runs down once per
    // step and then the regular count takes over.
    if (level.first_steps > 0) {
        --level.first_steps;
        faces = level.first_face_count;
    }
    precise_dispatch_named(base, by_parity("faceK", p, "E", "O"), k, faces);

    const auto m = static_cast<std::uint64_t>(mode);
    if (fused) {
        // Packs mode, output flag and parity into one kernel number from 0 to 11: AverageForce
        // with full output at parity 1 is 8 + 2 + 1 = 11, so "fz11".
        const std::uint64_t variant = 4 * m + 2 * (full ? 1 : 0) + p;
        precise_dispatch_named(base, "fz" + std::to_string(variant), k, std::uint64_t{precise_wgb()} * level.band_count);
        return;
    }
    // Indexed by the value of PreciseStepMode, so the order must follow that enumeration.
    static constexpr std::array<const char*, 3> kStepStems{"stepFast", "step", "stepA"};
    precise_dispatch_named(base, by_parity(kStepStems[m], p, "EWall", "OWall"), k, walls);
}

void count_work(PreciseBase& base, std::size_t k) {
    PreciseLevel& level = base.levels[k];
    ++level.step_count;
    base.work_count += level.cell_count;
    base.pending_cell_updates += level.cell_count;
    // The two atomics are read separately and may belong to different moments; that shifts only
    // the batch size, not the passes recorded.
    const std::uint64_t limit =
        precise_submission_limit(submission_time_budget_us.load(std::memory_order_relaxed),
                                 gpu_throughput_average.load(std::memory_order_relaxed));
    // The tally covers all levels since the last hand-over made here. While timing runs nothing is
    // handed over and it keeps growing.
    if (base.pending_cell_updates > limit && !base.timing) {
        precise_submit(base);
        base.pending_cell_updates = 0;
    }
}

void restrict_into_parent(PreciseBase& base, std::size_t k, std::uint64_t q) {
    const std::size_t c = k + 1;
    const PreciseLevel& parent = base.levels[k];
    const PreciseLevel& child = base.levels[c];
    const auto e = child_extents(parent, 0);
    const std::uint64_t box_cells = e[0] * e[1] * e[2];
    std::uint64_t gathered = box_cells;
    if (switch_not_zero("KESTRUM_LR_GLIST") && parent.parent_of_local_layer) gathered = parent.covered_cells;
    // A gather count of zero means no prepared list, and the pass walks the box or its covered
    // cells instead.
    if (child.gather_count == 0) precise_dispatch_named(base, "gather", c, gathered);
    else precise_dispatch_named(base, "gatherB", c, child.gather_count);
    // The parent's field kernel walks the whole box, or for a locally refined box its shell
    // box: covered cells take the gathered average, the others hand their own field to the
    // child's off cells. The covered-cell count would stop it part-way.
    const auto s = child_extents(parent, 1);
    const std::uint64_t walked = parent.parent_of_local_layer ? s[0] * s[1] * s[2] : box_cells;
    precise_dispatch_named(base, by_parity("restrictL", q, "E", "O"), k, walked);
    if (parent.restrict_targets == 0) {
        const std::uint64_t r = parent.parent_of_local_layer ? parent.covered_cells : child_faces(parent, 0);
        precise_dispatch_named(base, by_parity("restrictQ", q, "E", "O"), k, (base.ab ? 14 : 26) * r);
    } else {
        // With a plan the work is split in two, first the gather on the child and then the write
        // into the parent, both over 14 words per target: 100 targets give 1400.
        const std::uint64_t targets = 14 * std::uint64_t{parent.restrict_targets};
        precise_dispatch_named(base, "restrictG", c, targets);
        precise_dispatch_named(base, by_parity("restrictW", q, "E", "O"), k, targets);
    }
    // Kept last because the child's off cells take the parent field that restrictL hands over
    // above.
    if (child.local_layer) {
        if (child.fill_count == 0) precise_dispatch_named(base, "lrFill", c, child.cell_count);
        else precise_dispatch_named(base, "lrFillB", c, child.fill_count);
    }
}

void step_finer_level(PreciseBase& base, std::size_t k, PreciseStepMode mode, bool last_chain) {
    const std::size_t c = k + 1;
    // The parent's step is already counted, so this is the parity opposite to the one its own
    // passes used: a step recorded at count 6 with parity 0 restricts with parity 1.
    const std::uint64_t q = base.levels[k].step_count & 1;
    const bool no_force = mode == PreciseStepMode::NoForce;
    const bool collects = base.levels[k].restrict_targets == 0;
    // The first sub-step writes the force entry and the second averages into it, so the order is
    // fixed. Both write their field when last_chain is set, but only the second passes it on: with
    // three levels, the last two of the finest level's four sub-steps write theirs.
    precise_step_level(base, c, no_force ? PreciseStepMode::NoForce : PreciseStepMode::WriteForce, last_chain, false);
    if (collects) precise_dispatch_named(base, "collectQA", c, 7 * std::uint64_t{exchange_count(base.levels[c])});
    precise_step_level(base, c, no_force ? PreciseStepMode::NoForce : PreciseStepMode::AverageForce, last_chain,
                       last_chain);
    if (collects) precise_dispatch_named(base, "collectQB", c, 7 * std::uint64_t{exchange_count(base.levels[c])});
    restrict_into_parent(base, k, q);
}

}  // namespace

std::uint64_t precise_submission_limit(std::uint64_t budget_us, double throughput_average) {
    if (budget_us == 0) return kLargestSubmission;
    // 2000 us at an average of 5000 gives 10,000,000 and is kept; 100 us at 50 gives 5000 and is
    // raised to 1,000,000.
    const double product = static_cast<double>(budget_us) * throughput_average;
    // Saturating: NaN and negative products give 0, which the clamp raises to the smallest.
    const double bounded = std::isnan(product) ? 0.0 : product;
    // Compared as double before the cast, since converting a value beyond the integer's range is
    // undefined.
    const std::uint64_t wanted = bounded >= static_cast<double>(kLargestSubmission)
                                     ? kLargestSubmission
                                     : static_cast<std::uint64_t>(std::max(bounded, 0.0));
    return std::clamp(wanted, kSmallestSubmission, kLargestSubmission);
}

std::uint64_t precise_bulk_count(const PreciseLevel& level) {
    if (level.bulk_count != 0) return level.bulk_count;
    if (level.sparse) return level.cell_count;
    // Rounds n + 2 padded cells up to whole bricks of four: 62 gives 16 and 63 gives 17. The count
    // therefore includes padding and can exceed the level's own cells.
    const auto bricks = [](std::uint64_t n) { return (n + 2 + 3) / 4; };
    return 64 * bricks(level.dims.nx) * bricks(level.dims.ny) * bricks(level.dims.nz);
}

std::uint64_t box_faces(std::uint64_t a, std::uint64_t b, std::uint64_t c) { return 2 * (a * b + b * c + c * a); }

void precise_step_level(PreciseBase& base, std::size_t level, PreciseStepMode mode, bool full_output,
                        bool last_chain) {
    plan_local_layer(base, level);
    // Set before any pass is recorded, since both the explode step and the level's own passes
    // choose their kernels by it.
    base.levels[level].parity = base.levels[level].step_count & 1;
    if (level > 0) explode_from_parent(base, level, base.levels[level].parity);
    record_own_passes(base, level, mode, level == 0 || full_output);
    count_work(base, level);
    if (level + 1 < base.levels.size()) step_finer_level(base, level, mode, last_chain);
}

}  // namespace kestrum
