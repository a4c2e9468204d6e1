/*
 * Checks that a built model can be changed in place to a new geometry of the same grid, without a
 * rebuild. The tests share one model on a GPU device, built on first use; they edit a copy of its
 * geometry, call cpu_patch_model_update and read the buffers back. The answer has three forms:
 * true when the change was applied, false when this geometry cannot be patched in, and an error
 * when the model lacks something the patch needs. Because the model is shared, tests patch the
 * original geometry back and restore the flags they alter.
 */
#include "amr/cpu_patch_model_update.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "amr/model_config.hpp"
#include "amr/single_grid_model.hpp"
#include "cube_run_fixture.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "lbm/d3q19_flow_gpu.hpp"
#include "lbm/d3q19_model_step.hpp"
#include "lbm/gpu_sadist.hpp"
#include "lbm/pop_f32.hpp"
#include "shared_gpu_fixture.hpp"

namespace kestrum {
namespace {

using test::read_words;

// One Mid model of the sample cube with SA, two field buffers and the slots of a sweep box
// that covers the whole grid; each test leaves it as it found it.
struct PatchModel {
    std::unique_ptr<D3q19Model> model;
    LevelGeometry smaller;  // the cube at four cells across, on the same grid
};

std::optional<PatchModel>& patch_model_slot() {
    static std::optional<PatchModel> slot;
    return slot;
}

PatchModel& patch_model() {
    std::optional<PatchModel>& slot = patch_model_slot();
    if (slot) return *slot;
    // The lambda finishes before emplace runs, so a build that throws leaves the slot empty and
    // the next test tries again.
    slot.emplace([] {
        const test::TestGpu& gpu = test::process_test_gpu();
        RunSettings run = cube_run();
        run.turbulence = 1;
        const auto setup = validate_physical_setup(run.tunnel, SolverMode::Mid);
        if (!setup) throw std::runtime_error(message(setup.error()));
        ::setenv("KESTRUM_MID2F", "1", 1);
        testing::internal::CaptureStdout();
        auto built = build_d3q19_model(SweepBox{{-1e3, -1e3, -1e3}, {1e3, 1e3, 1e3}}, std::nullopt, gpu.device,
                                       gpu.queue, run, *setup, nullptr, false, SolverMode::Mid);
        testing::internal::GetCapturedStdout();
        ::unsetenv("KESTRUM_MID2F");
        // The error is looked at only after the capture has ended and the variable is cleared, so
        // a build that returns one leaves neither behind.
        if (!built) throw std::runtime_error(built.error());
        RunSettings small = run;
        // Only the model's scale changes, to 0.2 * 4 / 6 = 0.133 m, while the tunnel settings
        // stay, so the mask has the same size and can be patched into the model.
        small.axes.unit_scale = 0.2 * 4.0 / 6.0;
        RefinementOptions options = process_refinement_options();
        auto plan = plan_refinement(small.tunnel, options, SolverMode::Mid);
        if (!plan) throw std::runtime_error(message(plan.error()));
        auto levels = build_plan_geometry(small, *plan, false);
        if (!levels) throw std::runtime_error(levels.error());
        return PatchModel{std::move(*built), std::move(levels->back())};
    }());
    return *slot;
}

// The model goes with its suite, before the shared device is closed.
class CpuPatchModelUpdate : public testing::Test {
public:
    static void TearDownTestSuite() { patch_model_slot().reset(); }
};

std::uint64_t index_of(const D3q19Model& m, std::uint64_t x, std::uint64_t y, std::uint64_t z) {
    // x runs fastest, then y, then z: on a 10 x 10 x 10 grid, cell (1, 2, 3) is 1 + 10 * (2 + 10 *
    // 3) = 321.
    return x + m.dims.nx * (y + std::uint64_t{m.dims.ny} * z);
}

// Mask values are 0 for an open cell, 1 for a solid one and slot + 2 for a boundary cell, so 2 is
// the lowest boundary value.
std::uint64_t first_wall(const LevelGeometry& g) {
    for (std::uint64_t i = 0; i < g.mask.size(); ++i)
        if (g.mask[i] >= 2) return i;
    throw std::runtime_error("no boundary cell");
}

// The stored element of population slot k at cell i, as a code (16-bit storage) or the
// 32-bit pattern of the code's value.
std::uint32_t stored_element(const D3q19Model& m, std::size_t slot, std::uint64_t cell) {
    const bool half = population_bytes_for_device(m.device) == 2;
    // The 19 slots lie in three buffers, 0 to 6, 7 to 12 and 13 to 18, each with m.stride elements
    // per slot. Slot 8 is thus the second run of the middle buffer, element m.stride + cell.
    const std::size_t part = slot >= 13 ? 2 : slot >= 7 ? 1 : 0;
    const std::size_t first[3] = {0, 7, 13};
    const std::uint64_t e = (slot - first[part]) * m.stride + cell;
    const std::vector<std::uint32_t> words = read_words(m.device, m.buffers.populations.buffers[part]);
    // Two 16-bit codes share a word, the even element in the low half: element 5 is the upper half
    // of word 2.
    return half ? (words[e / 2] >> (16 * (e % 2))) & 0xFFFFu : words[e];
}

// Brings an expected code into the form stored_element returns, so that the checks hold on devices
// with either storage width.
std::uint32_t as_stored(const D3q19Model& m, std::uint16_t code) {
    return population_bytes_for_device(m.device) == 2 ? code : widened_code_bits(code);
}

void patch_back(D3q19Model& m, const LevelGeometry& original) {
    const auto back = cpu_patch_model_update(m, original);
    ASSERT_TRUE(back.has_value()) << back.error();
    ASSERT_TRUE(*back);
}

// The geometry of the model as it stands, in plain numbering: a copy.
LevelGeometry current_of(const D3q19Model& m) { return *m.geometry; }

// The SA distance buffer cannot be copied from, so a readable probe of its size, filled with
// a pattern, stands in for it while a test watches what a patch writes there.
class DistanceProbe {
public:
    // kept_ takes the real buffer before the body swaps the probe in. Anything a patch writes
    // while the probe is in place misses the real buffer.
    explicit DistanceProbe(D3q19Model& m) : m_(m), kept_(m.sa->distances) {
        pattern_.assign(kept_.size() / 4, 0xA5A5A5A5u);
        m.sa->distances = test::make_buffer(m.device, kept_.size(),
                                            gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_DST |
                                                gpu::BufferUsage::COPY_SRC);
        test::write_words(m.queue, m.sa->distances, pattern_);
    }
    // Restoring in the destructor also covers a test that leaves early through a failed ASSERT.
    ~DistanceProbe() { m_.sa->distances = kept_; }
    std::vector<std::uint32_t> words() const { return read_words(m_.device, m_.sa->distances); }
    const std::vector<std::uint32_t>& pattern() const { return pattern_; }
    const gpu::Buffer& kept() const { return kept_; }

private:
    D3q19Model& m_;
    gpu::Buffer kept_;
    std::vector<std::uint32_t> pattern_;
};

TEST_F(CpuPatchModelUpdate, BuiltModelHoldsItsSlotsAndAWideMask) {
    const D3q19Model& m = *patch_model().model;
    ASSERT_TRUE(m.slot_layout.has_value());
    ASSERT_TRUE(m.geometry.has_value());
    EXPECT_EQ(m.slot_layout->box_lo, (std::array<std::int64_t, 3>{0, 0, 0}));
    EXPECT_EQ(m.slot_layout->box_end, (std::array<std::int64_t, 3>{m.dims.nx, m.dims.ny, m.dims.nz}));
    EXPECT_EQ(m.slot_layout->outside_slots, 0u);
    EXPECT_EQ(m.geometry->boundary_count, m.cells);
    const std::uint64_t wall = first_wall(*m.geometry);
    EXPECT_EQ(m.geometry->mask[wall], wall + 2);  // the box covers the grid: slot = cell
    EXPECT_EQ(read_words(m.device, m.buffers.mask)[wall], wall + 2);
    ASSERT_TRUE(m.window.has_value());
    EXPECT_EQ(m.window->hi[0], m.dims.nx - 1);
}

TEST_F(CpuPatchModelUpdate, IdenticalGeometryAppliesWithoutAWrite) {
    D3q19Model& m = *patch_model().model;
    const std::vector<std::uint32_t> mask = read_words(m.device, m.buffers.mask);
    const std::vector<std::uint32_t> links = read_words(m.device, m.buffers.links);
    // Raised by hand so that finding it still raised afterwards shows the patch took no action.
    m.ghost_ready = true;
    const auto same = cpu_patch_model_update(m, current_of(m));
    ASSERT_TRUE(same.has_value()) << same.error();
    EXPECT_TRUE(*same);
    EXPECT_TRUE(m.ghost_ready);
    EXPECT_EQ(read_words(m.device, m.buffers.mask), mask);
    EXPECT_EQ(read_words(m.device, m.buffers.links), links);
}

TEST_F(CpuPatchModelUpdate, LinkAndNormalChangesArePatchedWithoutRefill) {
    D3q19Model& m = *patch_model().model;
    const LevelGeometry original = current_of(m);
    const std::uint64_t wall = first_wall(original);
    const std::uint32_t slot = *m.slot_layout->slots[wall];
    LevelGeometry changed = original;
    // Each slot has seven link words, and the mask entry minus 2 is the slot. XOR flips chosen
    // bits, so the new word is sure to differ from the old.
    changed.links[7 * (changed.mask[wall] - 2)] ^= 0x01010101u;
    changed.cell_normal[wall].first ^= 0x10u;

    const std::array<float, 4> impulse{1.0f, 2.0f, 3.0f, 4.0f};
    // A non-zero impulse is planted in the slot's 16 bytes, so reading zeros later proves that the
    // patch cleared it.
    m.queue.write_buffer(m.buffers.force, 16 * slot, std::span<const float>(impulse));
    const DistanceProbe probe(m);
    const std::vector<std::uint32_t> fields0 = read_words(m.device, m.buffers.fields);
    const std::vector<std::uint32_t> pops = read_words(m.device, m.buffers.populations.buffers[0]);

    const auto patched = cpu_patch_model_update(m, changed);
    ASSERT_TRUE(patched.has_value()) << patched.error();
    EXPECT_TRUE(*patched);
    EXPECT_EQ(read_words(m.device, m.buffers.links)[7 * slot], original.links[7 * slot] ^ 0x01010101u);
    EXPECT_EQ(read_words(m.device, m.buffers.normals)[slot], original.cell_normal[wall].first ^ 0x10u);
    const std::vector<std::uint32_t> force = read_words(m.device, m.buffers.force);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(force[4 * slot + k], 0u);
    EXPECT_EQ(read_words(m.device, m.buffers.fields), fields0);
    EXPECT_EQ(read_words(m.device, m.buffers.populations.buffers[0]), pops);
    // No cell changed between solid and not solid: the distances were not recomputed.
    EXPECT_EQ(probe.words(), probe.pattern());
    EXPECT_FALSE(m.ghost_ready);
    patch_back(m, original);
}

TEST_F(CpuPatchModelUpdate, KindChangesOnTheDomainFacesFollowTheTunnel) {
    D3q19Model& m = *patch_model().model;
    const LevelGeometry original = current_of(m);
    const std::uint64_t nx = m.dims.nx, ny = m.dims.ny, nz = m.dims.nz;
    struct Case {
        const char* name;
        std::array<std::uint64_t, 3> cell;
        bool closed;
        FloorKind floor;
        std::uint8_t symmetry;
        bool applies;
    };
    // The inlet refuses in both tunnels. The floor needs a floor, the near side the symmetry plane
    // and the top a closed tunnel, while the outlet and an interior cell accept the change.
    const Case cases[] = {
        {"inlet, closed tunnel", {0, 6, 6}, true, FloorKind::no_slip, 0, false},
        {"inlet, open tunnel", {0, 6, 6}, false, FloorKind::none, 0, false},
        {"outlet", {nx - 1, 6, 6}, false, FloorKind::none, 0, true},
        {"floor with a floor", {12, 0, 6}, false, FloorKind::no_slip, 0, true},
        {"floor without a floor", {12, 0, 6}, false, FloorKind::none, 0, false},
        {"near side on the symmetry plane", {12, 6, 0}, false, FloorKind::none, 1, true},
        {"near side off the symmetry plane", {12, 6, 0}, false, FloorKind::none, 0, false},
        {"top, open tunnel", {12, ny - 1, 6}, false, FloorKind::no_slip, 0, false},
        {"top, closed tunnel", {12, ny - 1, 6}, true, FloorKind::none, 0, true},
        {"far side, open tunnel", {12, 6, nz - 1}, false, FloorKind::none, 1, false},
        {"interior", {3, 6, 6}, false, FloorKind::none, 0, true},
    };
    const bool closed = m.closed_tunnel;
    const FloorKind floor = m.floor_kind;
    for (const Case& c : cases) {
        m.closed_tunnel = c.closed;
        m.floor_kind = c.floor;
        // Set on the model before the copy is taken, so both geometries agree on symmetry and the
        // cell's kind is the only difference.
        m.geometry->symmetry = c.symmetry;
        LevelGeometry solid = current_of(m);
        const std::uint64_t i = index_of(m, c.cell[0], c.cell[1], c.cell[2]);
        ASSERT_EQ(solid.mask[i], 0u) << c.name;
        solid.mask[i] = 1;
        solid.solid[i] = 1;
        const std::vector<std::uint32_t> mask_before = read_words(m.device, m.buffers.mask);
        const auto answer = cpu_patch_model_update(m, solid);
        ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error();
        EXPECT_EQ(*answer, c.applies) << c.name;
        if (*answer) {
            EXPECT_EQ(read_words(m.device, m.buffers.mask)[i], 1u) << c.name;
            EXPECT_EQ(m.geometry->mask[i], 1u) << c.name;
            LevelGeometry back = original;
            // The original may carry another symmetry value than the one set for this case, and
            // the way back must again differ only in the cell.
            back.symmetry = c.symmetry;
            patch_back(m, back);
        } else {
            // A refusal must leave both copies of the mask, on the device and in m.geometry, as
            // they were.
            EXPECT_EQ(read_words(m.device, m.buffers.mask), mask_before) << c.name;
            EXPECT_EQ(m.geometry->mask[i], 0u) << c.name;
        }
    }
    m.closed_tunnel = closed;
    m.floor_kind = floor;
    m.geometry->symmetry = original.symmetry;
}

TEST_F(CpuPatchModelUpdate, RefusalsLeaveTheModelUntouched) {
    D3q19Model& m = *patch_model().model;
    const LevelGeometry original = current_of(m);
    // The table above shows this interior change being applied, so a refusal here comes from what
    // each block below takes away or alters.
    LevelGeometry solid = original;
    const std::uint64_t i = index_of(m, 3, 6, 6);
    solid.mask[i] = 1;
    solid.solid[i] = 1;
    const std::vector<std::uint32_t> mask_before = read_words(m.device, m.buffers.mask);

    // A moved-from optional still has a value, so reset is needed to make it empty. The part is
    // put back before the asserts, which may leave the test early.
    MidBaseFamily base = std::move(*m.kernels.base);
    m.kernels.base.reset();
    const auto no_bits = cpu_patch_model_update(m, solid);
    m.kernels.base = std::move(base);
    ASSERT_FALSE(no_bits.has_value());
    EXPECT_EQ(no_bits.error(), "CPU patch needs Mid bulk bits");

    SlotLayout slots = std::move(*m.slot_layout);
    m.slot_layout.reset();
    const auto no_slots = cpu_patch_model_update(m, solid);
    m.slot_layout = std::move(slots);
    ASSERT_FALSE(no_slots.has_value());
    EXPECT_EQ(no_slots.error(), "CPU patch slots unavailable");

    // These three ask for something a patch does not do: different skip flags, a different floor
    // value and a mask of another length. They answer false and not an error.
    LevelGeometry other_skip = solid;
    other_skip.skip.assign(other_skip.mask.size(), 0u);
    other_skip.skip[5] = 1;
    LevelGeometry other_floor = solid;
    other_floor.floor ^= 1;
    LevelGeometry shorter = solid;
    shorter.mask.pop_back();
    for (const LevelGeometry* g : {&other_skip, &other_floor, &shorter}) {
        const auto answer = cpu_patch_model_update(m, *g);
        ASSERT_TRUE(answer.has_value());
        EXPECT_FALSE(*answer);
    }
    EXPECT_EQ(read_words(m.device, m.buffers.mask), mask_before);
    EXPECT_EQ(m.geometry->mask, original.mask);
}

TEST_F(CpuPatchModelUpdate, RefillReadsTheFieldsOfTheStepParity) {
    D3q19Model& m = *patch_model().model;
    const LevelGeometry original = current_of(m);
    const std::uint64_t wall = first_wall(original);
    const std::uint64_t step = m.step;
    // The two buffers get different flows so that a refill from the wrong one shows in the values.
    // Every cell but the wall is the same, so the result does not depend on which neighbours are
    // read.
    const MacroField uniform[2] = {{0.03f, 0.0f, 0.0f, 1.02f}, {0.07f, 0.0f, 0.0f, 0.98f}};
    // The marker's density of 1.5 matches neither flow, so a cell left untouched can be told from
    // a refilled one.
    const auto marker = pack_macro_field(0.0f, 0.0f, 0.0f, 1.5f);
    for (std::uint32_t parity = 0; parity < 2; ++parity) {
        const gpu::Buffer buffers[2] = {m.buffers.fields, m.buffers.next_fields};
        for (int b = 0; b < 2; ++b) {
            const auto f = pack_macro_field(uniform[b].ux, 0.0f, 0.0f, uniform[b].density);
            std::vector<std::uint32_t> words;
            for (std::uint64_t c = 0; c < m.cells; ++c) words.insert(words.end(), f->words.begin(), f->words.end());
            words[2 * wall] = marker->words[0];
            words[2 * wall + 1] = marker->words[1];
            test::write_words(m.queue, buffers[b], words);
        }
        // An even step reads fields and an odd one next_fields. The step is put back straight
        // after the call, before an assert can leave the test.
        m.step = parity;
        LevelGeometry opened = original;
        opened.mask[wall] = 0;
        const auto answer = cpu_patch_model_update(m, opened);
        m.step = step;
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_TRUE(*answer);
        const MacroField& u = uniform[parity];
        const auto expected = pack_macro_field(u.ux, 0.0f, 0.0f, u.density);
        const std::vector<std::uint32_t> read = read_words(m.device, buffers[parity]);
        const std::vector<std::uint32_t> other = read_words(m.device, buffers[1 - parity]);
        EXPECT_EQ(read[2 * wall], expected->words[0]) << "parity " << parity;
        EXPECT_EQ(read[2 * wall + 1], expected->words[1]) << "parity " << parity;
        EXPECT_EQ(other[2 * wall], marker->words[0]) << "parity " << parity;
        // Direction 2 sits in slot 1 + s at the cell.
        const D3q19Populations f = d3q19_equilibrium(u.density, {u.ux, 0.0f, 0.0f});
        EXPECT_EQ(stored_element(m, 1 + parity, wall), as_stored(m, encode_population(2, f[2]))) << parity;
        patch_back(m, original);
    }
}

// The model has a ghost layer, yet a fresh cell on the outlet face stores its +x population
// at the wrapped cell on the inlet face, as the refill places every odd direction.
TEST_F(CpuPatchModelUpdate, FreshOutletCellStoresItsPlusXPopulationAtTheInlet) {
    D3q19Model& m = *patch_model().model;
    const LevelGeometry original = current_of(m);
    // One step in +x from x = nx - 1 wraps to x = 0, which is why the inlet cell with the same y
    // and z is watched.
    const std::uint64_t outlet = index_of(m, m.dims.nx - 1, 6, 6);
    const std::uint64_t inlet = index_of(m, 0, 6, 6);
    LevelGeometry solid = original;
    solid.mask[outlet] = 1;
    solid.solid[outlet] = 1;
    // Closing the cell and opening it again makes it fresh, with its values filled in by the
    // second patch.
    const auto closed = cpu_patch_model_update(m, solid);
    ASSERT_TRUE(closed.has_value() && *closed);
    const std::uint32_t s = static_cast<std::uint32_t>(m.step % 2);
    // Direction 1 uses the slot that direction 2 does not: slot 2 when s is 0, slot 1 when s is 1.
    const std::uint32_t before = stored_element(m, 2 - s, inlet);
    patch_back(m, original);
    const std::vector<std::uint32_t> fields =
        read_words(m.device, s == 0 ? m.buffers.fields : m.buffers.next_fields);
    const auto refilled = unpack_macro_field(PackedField{{fields[2 * outlet], fields[2 * outlet + 1]}});
    ASSERT_TRUE(refilled.has_value());
    const D3q19Populations f = d3q19_equilibrium(refilled->density, {refilled->ux, refilled->uy, refilled->uz});
    const std::uint32_t after = stored_element(m, 2 - s, inlet);
    EXPECT_EQ(after, as_stored(m, encode_population(1, f[1])));
    RecordProperty("inlet element before", std::to_string(before));
    RecordProperty("inlet element after", std::to_string(after));
}

bool fields_finite(const D3q19Model& m) {
    // Picks the buffer by step parity and looks at every cell, solid ones included; a word pair
    // that does not unpack ends the search.
    const gpu::Buffer& current = m.step % 2 == 0 ? m.buffers.fields : m.buffers.next_fields;
    const std::vector<std::uint32_t> words = read_words(m.device, current);
    for (std::uint64_t c = 0; c < m.cells; ++c)
        if (!unpack_macro_field(PackedField{{words[2 * c], words[2 * c + 1]}})) return false;
    return true;
}

TEST_F(CpuPatchModelUpdate, OpenedCellsStepOnFromTheGhostInitialisation) {
    PatchModel& p = patch_model();
    D3q19Model& m = *p.model;
    const LevelGeometry original = current_of(m);
    ASSERT_EQ(p.smaller.mask.size(), original.mask.size());
    const auto distances = sa_wall_distance_cpu(m.dims, p.smaller.mask, p.smaller.symmetry != 0);
    ASSERT_TRUE(distances.has_value());
    {
        // The block ends the probe's life before the model steps, so the steps use the real
        // distance buffer.
        const DistanceProbe probe(m);
        const auto shrunk = cpu_patch_model_update(m, p.smaller);
        ASSERT_TRUE(shrunk.has_value()) << shrunk.error();
        ASSERT_TRUE(*shrunk);
        // Cells changed between solid and not solid: the distances of the smaller cube.
        std::vector<std::uint32_t> written = probe.words();
        // The buffer may be longer than the list of distances, so the excess is cut off before
        // comparing.
        written.resize(distances->size());
        EXPECT_EQ(written, *distances);
        // The patch wrote its distances to the probe. Without this copy the steps below would run
        // with the distances of the larger cube.
        test::write_words(m.queue, probe.kept(), *distances);
    }
    EXPECT_FALSE(m.ghost_ready);

    ASSERT_TRUE(step_uniform_model(m, 64).has_value());
    EXPECT_TRUE(m.ghost_ready);
    EXPECT_TRUE(fields_finite(m));

    // The way back turns open cells solid again, now with no probe, so the patch writes the real
    // distance buffer itself.
    patch_back(m, original);
    ASSERT_TRUE(step_uniform_model(m, 64).has_value());
    EXPECT_TRUE(fields_finite(m));
}

}  // namespace
}  // namespace kestrum
