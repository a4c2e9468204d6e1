// The transfer kernels driven by hand on small pairs, against the CPU reference of the
// level transfer.
#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include "amr_transfer_fixture.hpp"

namespace kestrum::test {
namespace {

using Dirs = D3q19Directions;
using Cell = FastRefinementCell;

// Adds the steps that must precede a restrict: restrict takes its input from the coupling buffer,
// so that buffer has to be filled from the fine grid first.
class AmrTransferKernels : public AmrTransferGpu {
protected:
    // Runs both collects and the gather, so that the coupling buffer holds what restrict reads.
    void collect_and_gather(const CpuPair& pair, const GpuPair& g) {
        // The fine populations on the GPU must still hold real data when this is called, since
        // sentinel codes written earlier would be collected as if they were populations. Gather
        // comes last, as in the reference comparison below.
        const auto v = amr_transfer_variants(AmrKernelFamily::Fast);
        for (std::size_t sub = 0; sub < 2; ++sub) run(AmrKernel::collect, g, config(pair, v.collect[sub]), g.counts.fine_edge);
        run(AmrKernel::gather, g, config(pair, v.gather), g.counts.box);
    }
};

std::string label(const PairCase& c, int k, const char* step) {
    return std::string(c.name) + ", k = " + std::to_string(k) + ", " + step;
}

Cell plus(const Cell& a, const Cell& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

Cell dir(std::size_t q) { return {Dirs::vectors[q][0], Dirs::vectors[q][1], Dirs::vectors[q][2]}; }

bool inside(const Cell& c, const GridDims& d) {
    for (int a = 0; a < 3; ++a)
        if (c[a] < 0 || c[a] >= static_cast<std::int32_t>(d[a])) return false;
    return true;
}

// Edge layer of the fine grid: no layer on a floor or symmetry face the box touches.
bool fine_edge(const LevelPairLayout& l, const Cell& c) {
    // A face flag concerns only the low face of its axis; the high face counts as edge in any
    // case. With 8 cells along x, cells 0 and 7 are edge when the flag is 0, and only cell 7 when
    // it is set.
    for (int a = 0; a < 3; ++a) {
        if (c[a] == 0 && l.face_flags[a] == 0) return true;
        if (c[a] == static_cast<std::int32_t>(l.fine_dims[a]) - 1) return true;
    }
    return false;
}

// Tells whether the value that edge cell c sends along q is used by the fine interior. A target
// below the low y or z face counts only if that face is flagged, and y is tested before z.
// Otherwise the target must be inside the grid and off the edge layer. From (0, 3, 3) in a large
// unflagged grid, (1, 0, 0) reaches the interior and is needed, while (0, 1, 0) stays in the edge
// layer and is not.
bool explode_needs(const LevelPairLayout& l, const Cell& c, std::size_t q) {
    const Cell t = plus(c, dir(q));
    if (t[1] < 0) return l.face_flags[1] != 0;
    if (t[2] < 0) return l.face_flags[2] != 0;
    if (t[0] < 0 || !inside(t, l.fine_dims)) return false;
    return !fine_edge(l, t);
}

// ---- against the reference ----------------------------------------------------------------------

TEST_P(AmrTransferKernels, MatchTheCpuReference) {
    // The seed advances with each pair, so runs differ in data from one another yet repeat exactly
    // from one test run to the next.
    std::uint32_t seed = 7;
    for (const PairCase& pc : pair_cases()) {
        for (int k = 0; k < 2; ++k) {
            CpuPair pair = random_pair(pc, seed++);
            const LevelPairLayout& l = pair.layout;
            GpuPair g = upload(pair);
            const auto v = amr_transfer_variants(AmrKernelFamily::Fast);
            const auto uk = static_cast<std::size_t>(k);
            FastRefinementReference ref = make_fast_refinement_reference(l, pc.floor_kind);
            // Each direction's block of populations is padded to an even number of elements: 105
            // cells take 106, 104 cells take 104. The parent's odd cell count brings the padding
            // element into play.
            const std::uint64_t fine_stride = (cells_of(l.fine_dims) + 1) / 2 * 2;
            const std::uint64_t parent_stride = (cells_of(l.parent_dims) + 1) / 2 * 2;

            // Save at parent parity k.
            pair.parent.parity = uk;
            ASSERT_TRUE(fast_refinement_save_e(ref, pair.parent).has_value());
            // Parity is plain CPU state for the reference but reaches the kernel through the
            // config variant, so both must be chosen from the same k.
            run(AmrKernel::save, g, config(pair, v.save[uk]), g.counts.save);
            std::vector<float> coupling = read_floats(g.coupling);
            expect_floats_match(coupling, 0, ref.saved, 0.000008f, label(pc, k, "save"));

            // Both collects from the random fine interior.
            for (std::uint32_t sub = 0; sub < 2; ++sub) {
                // The test sets the reference's stage by hand because it calls the steps in an
                // order of its own: 2 and 4 for the two collects, 1 or 3 for the explode, 6 for
                // the restrict.
                ref.stage = static_cast<std::uint8_t>(2 + 2 * sub);
                // The two collects read the fine grid at opposite parities, 1 and then 0, although
                // no fine step runs between them.
                pair.fine.parity = sub == 0 ? 1 : 0;
                ASSERT_TRUE(fast_refinement_collect(ref, pair.fine, sub).has_value());
                run(AmrKernel::collect, g, config(pair, v.collect[sub]), g.counts.fine_edge);
            }
            // Read back only after both collects, because ref.collected holds the results of the
            // two together.
            coupling = read_floats(g.coupling);
            expect_floats_match(coupling, g.coupling_layout.offsets[1], ref.collected, 0.000008f,
                                label(pc, k, "collect"));

            ASSERT_TRUE(fast_refinement_gather(ref, pair.fine).has_value());
            run(AmrKernel::gather, g, config(pair, v.gather), g.counts.box);
            std::vector<float> gathered;
            // The reference keeps one array per box cell, whereas the coupling buffer is flat, so
            // the arrays are joined in cell order before comparing.
            for (const auto& cell : ref.gathered) gathered.insert(gathered.end(), cell.begin(), cell.end());
            coupling = read_floats(g.coupling);
            expect_floats_match(coupling, g.coupling_layout.offsets[2], gathered, 0.000031f, label(pc, k, "gather"));

            // Explode into an untouched fine grid: every element it writes is checked, and
            // so is every element it must leave alone.
            FastLevelState fine = pair.fine;
            std::fill(fine.populations.begin(), fine.populations.end(), kUntouched);
            // The collects and the gather have already read the random fine populations, so they
            // can be overwritten now.
            write_codes(g.fine, fine.populations);
            run(AmrKernel::explode, g, config(pair, v.explode[uk]), g.counts.fine_edge);
            ref.stage = static_cast<std::uint8_t>(1 + 2 * k);
            fine.parity = uk;
            ASSERT_TRUE(fast_refinement_explode(ref, fine).has_value());
            ref.stage = 6;
            // The reference exploded into a copy with the same sentinel fill, so an element that
            // only one side wrote appears as a mismatch.
            expect_codes_match(read_codes(g.fine, l.fine_dims), fine.populations, fine_stride, label(pc, k, "explode"));
            expect_fields_match(read_fields(g.fine, cells_of(l.fine_dims)), fine.fields, label(pc, k, "explode fields"));

            // Restrict with fields into an untouched parent at parity k (after its step): every
            // element the reference leaves alone, such as a direction into a floor that does not
            // mirror, must stay untouched on the GPU too.
            std::fill(pair.parent.populations.begin(), pair.parent.populations.end(), kUntouched);
            // This must come after the save, which needed the parent's random populations.
            write_codes(g.parent, pair.parent.populations);
            pair.parent.parity = uk;
            ASSERT_TRUE(fast_refinement_restrict_c(ref, pair.parent, true).has_value());
            run(AmrKernel::restrict, g, config(pair, v.restrict_with_fields[uk]), g.counts.box);
            expect_codes_match(read_codes(g.parent, l.parent_dims), pair.parent.populations, parent_stride,
                               label(pc, k, "restrict"));
            // Whole grids are compared, so parent cells outside the box are checked for being left
            // unchanged as well.
            expect_fields_match(read_fields(g.parent, cells_of(l.parent_dims)), pair.parent.fields,
                                label(pc, k, "restrict fields"));
        }
    }
}

// Where the saved shell is uniform per direction, the interpolation must not matter: the
// explode equals the reference's own, mirrors and bounce-back included.
TEST_P(AmrTransferKernels, ExplodeOfAUniformShellEqualsTheReference) {
    std::uint32_t seed = 40;
    for (const PairCase& pc : pair_cases()) {
        for (int k = 0; k < 2; ++k) {
            CpuPair pair = random_pair(pc, seed++);
            const LevelPairLayout& l = pair.layout;
            GpuPair g = upload(pair);
            FastRefinementReference ref = make_fast_refinement_reference(l, pc.floor_kind);
            // The index modulo 19 is the direction, so every shell cell gets the same 19 values
            // and an average over cells returns the value itself. The factor grows with the
            // direction, 1.05 for direction 5, so directions of equal weight still differ and a
            // mix-up between them is visible.
            for (std::size_t i = 0; i < ref.saved.size(); ++i)
                ref.saved[i] = Dirs::weights[i % 19] * (1.0f + 0.01f * static_cast<float>(i % 19));
            // Written at offset 0, where the save kernel would have put its result; no save runs
            // in this test.
            write_floats(g.coupling, 0, ref.saved);
            ref.stage = static_cast<std::uint8_t>(1 + 2 * k);
            pair.fine.parity = static_cast<std::uint64_t>(k);
            ASSERT_TRUE(fast_refinement_explode(ref, pair.fine).has_value());
            // The Mid variants are compared with the fast reference here, which works only because
            // the shell is uniform.
            const auto v = amr_transfer_variants(AmrKernelFamily::Mid);
            run(AmrKernel::explode, g, config(pair, v.explode[static_cast<std::size_t>(k)]), g.counts.fine_edge);
            // No sentinels are used here: both sides start from the same random populations, so
            // elements the explode skips must still hold them.
            expect_codes_match(read_codes(g.fine, l.fine_dims), pair.fine.populations,
                               (cells_of(l.fine_dims) + 1) / 2 * 2, label(pc, k, "uniform explode"));
            expect_fields_match(read_fields(g.fine, cells_of(l.fine_dims)), pair.fine.fields,
                                label(pc, k, "uniform explode fields"));
        }
    }
}

// ---- lean forms and ghost addressing ----------------------------------------------------------

bool on_box_face(const LevelPairLayout& l, const Cell& c) {
    // The last box cell on an axis is lo + size - 1: with lo 3 and size 4 the faces are at 3 and
    // 6. Each axis is tested alone, so a cell beyond the box that shares such a coordinate also
    // gives true; the caller then expects the value found after the full restrict.
    for (int a = 0; a < 3; ++a) {
        const auto lo = static_cast<std::int32_t>(l.box_lo[a]);
        if (c[a] == lo || c[a] == lo + static_cast<std::int32_t>(l.box_size[a]) - 1) return true;
    }
    return false;
}

TEST_P(AmrTransferKernels, LeanFormsWriteTheSameValuesAndNothingElse) {
    std::uint32_t seed = 70;
    // Float counterpart of kUntouched for the coupling buffer, far from the values of populations
    // near rest.
    const float kUnwritten = -7.0f;
    for (const PairCase& pc : pair_cases()) {
        for (int k = 0; k < 2; ++k) {
            const auto uk = static_cast<std::size_t>(k);
            const CpuPair pair = random_pair(pc, seed++);
            const LevelPairLayout& l = pair.layout;
            const GpuPair g = upload(pair);
            const auto full = amr_transfer_variants(AmrKernelFamily::Fast);
            const auto lean = amr_transfer_variants(AmrKernelFamily::FastLean);
            const std::vector<std::uint16_t> untouched_fine(pair.fine.populations.size(), kUntouched);
            const std::vector<std::uint16_t> untouched_parent(pair.parent.populations.size(), kUntouched);
            // One save serves both explodes below, so they read the same shell and their codes can
            // be compared for exact equality.
            run(AmrKernel::save, g, config(pair, full.save[uk]), g.counts.save);

            // Explode: the lean one writes exactly the directions the fine interior reads.
            write_codes(g.fine, untouched_fine);
            run(AmrKernel::explode, g, config(pair, full.explode[uk]), g.counts.fine_edge);
            // The full explode's output supplies the expected values for the lean one.
            const auto all = read_codes(g.fine, l.fine_dims);
            const auto all_fields = read_fields(g.fine, cells_of(l.fine_dims));
            write_codes(g.fine, untouched_fine);
            run(AmrKernel::explode, g, config(pair, lean.explode[uk]), g.counts.fine_edge);
            const auto some = read_codes(g.fine, l.fine_dims);
            std::set<std::uint64_t> needed;
            for (std::uint64_t j = 0; j < shell_size(l.fine_dims); ++j) {
                const Cell c = shell_index_to_cell(j, l.fine_dims);
                // Only edge cells explode, and a population written at step parity k is stored at
                // the opposite parity, hence 1 - uk in the index.
                for (std::size_t q = 0; fine_edge(l, c) && q < 19; ++q)
                    if (explode_needs(l, c, q)) needed.insert(refinement_cell_index(c, l.fine_dims, q, 1 - uk));
            }
            // An empty set would let a kernel that writes nothing pass the loop below.
            ASSERT_FALSE(needed.empty());
            for (std::uint64_t e = 0; e < some.size(); ++e) {
                const std::uint16_t expected = needed.contains(e) ? all[e] : kUntouched;
                ASSERT_EQ(some[e], expected) << label(pc, k, "lean explode") << " element " << e;
            }
            EXPECT_EQ(read_fields(g.fine, cells_of(l.fine_dims)), all_fields) << label(pc, k, "lean explode fields");

            // amr_collect_q: the five directions out through each face an edge cell lies on.
            const std::uint64_t fine_shell = shell_size(l.fine_dims);
            const std::uint64_t collect_at = g.coupling_layout.offsets[1];
            // The explodes left sentinels in the fine grid, so the random populations are put back
            // for the collects.
            write_codes(g.fine, pair.fine.populations);
            // The collected part of the coupling buffer has 38 floats per shell cell, two halves
            // of 19 directions. It is filled with the marker so that anything the lean kernel
            // skips can be recognised.
            write_floats(g.coupling, collect_at, std::vector<float>(38 * fine_shell, kUnwritten));
            for (std::uint32_t sub = 0; sub < 2; ++sub)
                run(AmrKernel::collect_q, g, config(pair, lean.collect[sub]), g.counts.collect_q);
            const std::vector<float> lean_collect = read_floats(g.coupling);
            FastRefinementReference ref = make_fast_refinement_reference(l, pc.floor_kind);
            // A copy is needed because the pair is const and the parity changes between the two
            // collects.
            FastLevelState fine = pair.fine;
            for (std::uint32_t sub = 0; sub < 2; ++sub) {
                ref.stage = static_cast<std::uint8_t>(2 + 2 * sub);
                fine.parity = sub == 0 ? 1 : 0;
                ASSERT_TRUE(fast_refinement_collect(ref, fine, sub).has_value());
            }
            std::size_t written = 0;
            for (std::uint64_t j = 0; j < fine_shell; ++j) {
                const Cell c = shell_index_to_cell(j, l.fine_dims);
                for (std::size_t q = 0; q < 19; ++q) {
                    bool leaves = false;
                    for (int a = 0; a < 3; ++a) {
                        const int e = Dirs::vectors[q][a];
                        // True if the direction points out through a face the cell lies on. A cell
                        // on one face has five such directions; on two faces it has nine, since
                        // the one that crosses both is counted once.
                        leaves = leaves || (c[a] == 0 && e < 0) ||
                                 (c[a] == static_cast<std::int32_t>(l.fine_dims[a]) - 1 && e > 0);
                    }
                    for (std::size_t half : {0u, 19u}) {
                        const float cpu = ref.collected[38 * j + half + q];
                        // A zero in the reference counts as nothing collected, and there the
                        // kernel must leave the marker in place.
                        const bool expect = fine_edge(l, c) && leaves && cpu != 0.0f;
                        const float gpu = lean_collect[collect_at + 38 * j + half + q];
                        written += expect ? 1 : 0;
                        // Compared exactly, with no tolerance, unlike the full collect in the
                        // reference test.
                        ASSERT_EQ(gpu, expect ? cpu : kUnwritten)
                            << label(pc, k, "collect_q") << " shell cell " << j << " q " << q << " half " << half;
                    }
                }
            }
            // Guards against a run in which every expected value is the marker.
            EXPECT_GT(written, 0u);

            // Restrict: the lean forms visit only the box faces, where every restricted
            // direction starts, and write the same populations and face fields.
            collect_and_gather(pair, g);
            // The full collects and the gather have just replaced the lean values in the coupling
            // buffer, so every restrict form starts from the same complete input.
            write_codes(g.parent, untouched_parent);
            run(AmrKernel::restrict, g, config(pair, full.restrict_with_fields[uk]), g.counts.box);
            const auto restricted = read_codes(g.parent, l.parent_dims);
            const auto restricted_fields = read_fields(g.parent, cells_of(l.parent_dims));
            struct LeanRestrict {
                const char* what;
                AmrConfigVariant variant;
                std::uint32_t invocations;
            };
            // The two forms differ in how the work is split: one invocation per box face cell, or
            // one per face cell and direction. Both must give the result of the full run over the
            // whole box.
            const LeanRestrict forms[] = {
                {"lean restrict", lean.restrict_edge[uk], g.counts.box_faces},
                {"lean restrict per direction", {static_cast<std::uint8_t>(k), 0, 0, 2 + 1 + 8}, g.counts.box_face_dirs},
            };
            for (const LeanRestrict& form : forms) {
                // Uploaded afresh because the full restrict has already changed the parent fields
                // of g, and the field check below needs the original ones.
                const GpuPair h = upload(pair);
                // The new pair has no collected data of its own, so the coupling contents are
                // copied over from g.
                queue().write_buffer(h.coupling, 0, std::span<const float>(read_floats(g.coupling)));
                write_codes(h.parent, untouched_parent);
                run(AmrKernel::restrict, h, config(pair, form.variant), form.invocations);
                EXPECT_EQ(read_codes(h.parent, l.parent_dims), restricted) << label(pc, k, form.what);
                const auto fields = read_fields(h.parent, cells_of(l.parent_dims));
                for (std::uint64_t i = 0; i < fields.size(); ++i) {
                    const Cell c = unravel_cell_index(i, l.parent_dims[0], l.parent_dims[1]);
                    // Off the box faces the lean forms must leave the uploaded field alone, even
                    // where the full restrict wrote a new one.
                    const PackedField& expected = on_box_face(l, c) ? restricted_fields[i] : pair.parent.fields[i];
                    ASSERT_EQ(fields[i], expected) << label(pc, k, form.what) << " field of cell " << i;
                }
            }
        }
    }
}

// The direction an element of population storage holds at storage parity p.
std::size_t direction_of_slot(std::size_t slot, std::uint32_t p) {
    // At parity 1 the two members of each opposite pair trade slots: slot 3 holds direction 4 and
    // slot 4 holds direction 3. Slot 0, the rest population, stays put.
    if (p == 0 || slot == 0) return slot;
    return slot % 2 == 0 ? slot - 1 : slot + 1;
}

// Where an element lies when its address left the grid: the unwrapped cell of an odd
// direction, or none when it lies inside.
std::optional<Cell> outside_cell(std::uint64_t element, const GridDims& d, std::uint32_t p) {
    const std::uint64_t stride = (cells_of(d) + 1) / 2 * 2;
    // An element index is slot times stride plus cell. With stride 106, element 330 is slot 3,
    // cell 12, which is direction 3 at parity 0 and direction 4 at parity 1.
    const std::size_t q = direction_of_slot(element / stride, p);
    // Only odd directions are stored in the neighbouring cell and so can leave the grid; even ones
    // and the rest population stay in their own cell. The padding element after an odd cell count
    // belongs to no cell.
    if (q % 2 == 0 || element % stride >= cells_of(d)) return std::nullopt;
    Cell c = unravel_cell_index(element % stride, d[0], d[1]);
    bool outside = false;
    for (int a = 0; a < 3; ++a) {
        // The written cell is inside plus e_q: a wrapped coordinate is the far end of the axis.
        if (Dirs::vectors[q][a] < 0 && c[a] == static_cast<std::int32_t>(d[a]) - 1) c[a] = -1, outside = true;
        // On an axis of 5 cells, index 0 written along a positive direction came from cell 4, so
        // its true position is 5. The sign of the direction allows at most one of the two cases
        // per axis.
        if (Dirs::vectors[q][a] > 0 && c[a] == 0) c[a] = static_cast<std::int32_t>(d[a]), outside = true;
    }
    if (!outside) return std::nullopt;
    return c;
}

// With ghost addressing every element that would wrap lands in the ghost buffer instead.
void expect_ghost_redirect(const std::vector<std::uint16_t>& wrapped, const std::vector<std::uint16_t>& main,
                           const std::vector<std::uint16_t>& ghost, const GridDims& d, std::uint32_t p,
                           const std::string& what) {
    // The ghost buffer covers the shell of the grid grown by one cell on every side. A 4x3x2 grid
    // grows to 6x5x4, whose shell has 120 - 24 = 96 cells per slot.
    const GridDims grown{d[0] + 2, d[1] + 2, d[2] + 2};
    const std::uint64_t ghost_count = shell_size(grown);
    const std::uint64_t stride = (cells_of(d) + 1) / 2 * 2;
    std::size_t redirected = 0;
    for (std::uint64_t e = 0; e < wrapped.size(); ++e) {
        // An element still holding the sentinel was not written in the run without ghost
        // addressing, so it must be untouched in the main grid of the other run too.
        const auto out = wrapped[e] == kUntouched ? std::nullopt : outside_cell(e, d, p);
        if (!out) {
            ASSERT_EQ(main[e], wrapped[e]) << what << " element " << e;
            continue;
        }
        ASSERT_EQ(main[e], kUntouched) << what << ": wrapped element " << e << " changed";
        // Adding one on each axis moves coordinates from the range -1 to d into 0 to d + 1, so
        // (-1, 1, 1) becomes (0, 2, 2). An outside cell has at least one coordinate at an end of
        // that range, so it lies on the shell and the index exists.
        const std::uint64_t g = (e / stride) * ghost_count + *cell_to_shell_index(plus(*out, {1, 1, 1}), grown);
        ASSERT_EQ(ghost[g], wrapped[e]) << what << " element " << e;
        ++redirected;
    }
    // Distinct wrapped elements have distinct ghost addresses, so equal counts mean that nothing
    // else was written to the ghost buffer.
    const auto ghost_writes = static_cast<std::size_t>(std::count_if(ghost.begin(), ghost.end(),
                                                                     [](std::uint16_t v) { return v != kUntouched; }));
    EXPECT_EQ(ghost_writes, redirected) << what;
}

TEST_P(AmrTransferKernels, GhostFlagSendsOutsideElementsToTheGhostBuffer) {
    std::uint32_t seed = 90;
    for (const PairCase& pc : pair_cases()) {
        for (int k = 0; k < 2; ++k) {
            const auto uk = static_cast<std::uint8_t>(k);
            const CpuPair pair = random_pair(pc, seed++);
            const LevelPairLayout& l = pair.layout;
            const GpuPair g = upload(pair);
            // Explode and restrict at step parity k store their output at the opposite parity,
            // which is the one needed to turn slots back into directions.
            const std::uint32_t p = 1 - uk;
            const auto plain = amr_transfer_variants(AmrKernelFamily::Fast);
            // The save supplies the explode's input, and the collects and gather supply the
            // restrict's. All must run before the grids are filled with sentinels below.
            run(AmrKernel::save, g, config(pair, plain.save[uk]), g.counts.save);
            collect_and_gather(pair, g);
            const std::vector<std::uint16_t> untouched_fine(pair.fine.populations.size(), kUntouched);
            const std::vector<std::uint16_t> untouched_parent(pair.parent.populations.size(), kUntouched);

            fill_ghost(g.fine, kUntouched);
            write_codes(g.fine, untouched_fine);
            // The two explodes differ in the ghost flag alone, so the first run gives both the
            // values and the wrapped places to look for.
            run(AmrKernel::explode, g, config(pair, {uk, uk, 0, 0}), g.counts.fine_edge);
            const auto wrapped = read_codes(g.fine, l.fine_dims);
            write_codes(g.fine, untouched_fine);
            run(AmrKernel::explode, g, config(pair, {uk, uk, 0, AmrFlag::ghost}), g.counts.fine_edge);
            expect_ghost_redirect(wrapped, read_codes(g.fine, l.fine_dims), read_ghost(g.fine), l.fine_dims, p,
                                  label(pc, k, "explode"));

            // Same comparison for the restrict on the parent grid, where both runs read the
            // coupling data prepared above.
            fill_ghost(g.parent, kUntouched);
            write_codes(g.parent, untouched_parent);
            run(AmrKernel::restrict, g, config(pair, {uk, 0, 0, 0}), g.counts.box);
            const auto parent_wrapped = read_codes(g.parent, l.parent_dims);
            write_codes(g.parent, untouched_parent);
            run(AmrKernel::restrict, g, config(pair, {uk, 0, 0, AmrFlag::ghost}), g.counts.box);
            expect_ghost_redirect(parent_wrapped, read_codes(g.parent, l.parent_dims), read_ghost(g.parent),
                                  l.parent_dims, p, label(pc, k, "restrict"));
        }
    }
}

// Runs this derived suite for each precision; instantiating its base elsewhere does not cover it.
KESTRUM_INSTANTIATE_PRECISIONS(AmrTransferKernels);

}  // namespace
}  // namespace kestrum::test
