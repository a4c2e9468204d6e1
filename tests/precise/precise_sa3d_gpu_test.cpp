// The SA transport kernel on the GPU against its CPU reference, pass by pass from the same state,
// on a small level with a solid block; its 16-bit storage; the shared pipeline; and its passes in
// the run loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/binary16.hpp"
#include "core/precise_tuning.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "lbm/d3q19.hpp"
#include "precise/precise_base.hpp"
#include "precise/precise_lr_tables.hpp"
#include "precise/precise_run_steps.hpp"
#include "precise/precise_sa3d.hpp"
#include "precise/precise_suite_fixture.hpp"
#include "precise/precise_wall_tables.hpp"
#include "precise/sa3d_reference.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

using namespace gpu::BufferUsage;

// Builds small GPU levels, runs the SA pass on them and checks the result cell by cell against a
// CPU reference given the same state. SaLevel and SparseSaLevel make the buffers and describe them
// through inputs(), precise_sa_new turns that into a pipeline, bind groups and a state buffer, and
// run_pass submits a pass and swaps the half that is read. The state buffer starts with two halves
// of ν̃, followed by byte tables that the tests read back for the reference. Tuning and
// environment variables are shared by the process, so each test sets them before it builds.
constexpr double kTau0 = 0.56;
constexpr double kRePerCell = 2000.0;

// A 9 x 7 x 5 level (an odd cell count) with a solid block on the symmetry plane, the fluid cells
// beside it wall cells, and random velocities; its field in the first field buffer.
struct SaLevel {
    // 315 cells: two 16-bit values to a word need 158 words, and the high half of the last word
    // belongs to no cell.
    GridDims dims{9, 7, 5};
    // 0 is a fluid cell, 1 solid, 2 a fluid cell that shares a face with the solid.
    std::vector<std::uint32_t> mask;
    std::vector<PackedField> field;
    gpu::Buffer field0, field1, mask_buffer, wlm;

    // The seed fixes the generator, so two levels built with the same speed and seed in one
    // program hold the same field. The block covers x 3 to 4, y 2 to 3 and z 0 to 1, eight cells,
    // and so touches the z = 0 face that the mirrored cases reflect in.
    SaLevel(const test::TestGpu& gpu, float speed, std::uint32_t seed) {
        const std::size_t n = dims.cells();
        mask.assign(n, 0);
        // x runs fastest: cell (3, 2, 0) is 3 + 9·2 = 21.
        const auto index = [&](int x, int y, int z) { return std::size_t(x + 9 * (y + 7 * z)); };
        const auto solid = [](int x, int y, int z) { return x >= 3 && x <= 4 && y >= 2 && y <= 3 && z <= 1; };
        for (int z = 0; z < 5; ++z)
            for (int y = 0; y < 7; ++y)
                for (int x = 0; x < 9; ++x) {
                    if (solid(x, y, z)) {
                        mask[index(x, y, z)] = 1;
                        continue;
                    }
                    // The coordinates may be -1 or one past the grid here; solid() only compares
                    // numbers and answers false there, so no bounds check is needed. Diagonal
                    // neighbours do not make a wall cell.
                    const bool beside = solid(x - 1, y, z) || solid(x + 1, y, z) || solid(x, y - 1, z) ||
                                        solid(x, y + 1, z) || solid(x, y, z - 1) || solid(x, y, z + 1);
                    if (beside) mask[index(x, y, z)] = 2;
                }
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-speed, speed);
        field.resize(n);
        // The x velocity lies between 0 and twice the speed, a mean flow with noise on it; y and z
        // scatter around zero. Solid cells get a velocity too.
        for (std::size_t i = 0; i < n; ++i) field[i] = *pack_macro_field(speed + u(rng), u(rng), u(rng), 1.0f);
        field0 = test::make_buffer(gpu.device, 8 * n, STORAGE | COPY_DST | COPY_SRC);
        field1 = test::make_buffer(gpu.device, 8 * n, STORAGE | COPY_DST | COPY_SRC);
        gpu.queue.write_buffer(field0, 0, std::as_bytes(std::span(field)));
        const std::vector<std::uint32_t> compact = precise_compact_mask(mask);
        // Sized from the packed words and not from the cell count, since the compact form need not
        // take a word a cell.
        mask_buffer = test::make_buffer(gpu.device, 4 * compact.size(), STORAGE | COPY_DST);
        test::write_words(gpu.queue, mask_buffer, compact);
        // Garbage where the kernel must write zeros.
        wlm = test::make_buffer(gpu.device, 4 * ((n + 1) / 2), STORAGE | COPY_DST | COPY_SRC);
        test::write_words(gpu.queue, wlm, std::vector<std::uint32_t>((n + 1) / 2, 0xFFFFFFFFu));
    }

    // The result points at this level's own buffers, so the level has to stay alive and in place
    // while the inputs are used.
    PreciseSaInputs inputs(std::size_t level_count, bool mirror) const {
        return {level_count, kTau0, kRePerCell, mirror, dims, false, mask, &field0, &field1, &mask_buffer, &wlm};
    }
};

// Runs one pass and flips k, so successive calls read half 0 and write half 1, then the other way
// round. Row 0 of the groups is fixed because the level's field stays in field0.
void run_pass(const test::TestGpu& gpu, PreciseSa& sa) {
    auto encoder = gpu.device.create_command_encoder();
    {
        auto pass = encoder.begin_compute_pass();
        pass.set_pipeline(sa.pipeline);
        pass.set_bind_group(0, sa.groups[0][sa.k]);
        pass.dispatch_workgroups(sa.x, sa.y, 1);
        pass.end();
    }
    gpu.queue.submit(encoder.finish());
    // Without this swap the next call would read the old half again and overwrite the result just
    // made.
    sa.k = 1 - sa.k;
}

// Unpacks count bytes, lowest byte of a word first, starting at a whole word. Byte 5 comes from
// words[word + 1] shifted right by 8.
std::vector<std::uint8_t> bytes_at(const std::vector<std::uint32_t>& words, std::size_t word, std::size_t count) {
    std::vector<std::uint8_t> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = std::uint8_t(words[word + i / 4] >> (8 * (i % 4)));
    return out;
}

// The 16-bit state stores ν̃ / (16ν) as a binary16 code, the even cell in the low half of a word.
// With ν = 0.02 the scale is 0.32, so the code for 0.1875 decodes to 0.06.
float decode16(const std::vector<std::uint32_t>& words, std::size_t at, std::size_t i, float nu) {
    const auto code = std::uint16_t(words[at + i / 2] >> (16 * (i % 2)));
    return half_bits_to_float(code) * (16.0f * nu);
}

// Clears the three variables for each test, so settings in the caller's shell do not choose the
// precision, the model or the constants. A test that needs one sets its own ScopedEnv inside this
// one.
class PreciseSa3dGpu : public test::PreciseDeviceSuite {
protected:
    ScopedEnv sa32_{"KESTRUM_SA32", nullptr};
    ScopedEnv iddes_{"KESTRUM_IDDES", nullptr};
    ScopedEnv sadef_{"KESTRUM_SADEF", nullptr};
};

// The binary16 codes of ν_t: equal or one step apart.
void expect_eddy_pairs(const std::vector<std::uint32_t>& gpu, const std::vector<std::uint32_t>& ref,
                       const std::string& what) {
    ASSERT_EQ(gpu.size(), ref.size());
    for (std::size_t w = 0; w < gpu.size(); ++w) {
        for (int h = 0; h < 2; ++h) {
            const int g = int((gpu[w] >> (16 * h)) & 0xFFFFu);
            const int r = int((ref[w] >> (16 * h)) & 0xFFFFu);
            EXPECT_LE(std::abs(g - r), 1) << what << " cell " << 2 * w + h;
        }
    }
}

// Each case builds its own level and kernel, replaces half 0 with random values and runs two
// passes, so both directions between the halves are checked. The tables come from the GPU buffer,
// which means this test checks the pass and not the making of the tables.
TEST_F(PreciseSa3dGpu, PassesMatchTheReferenceWith32BitState) {
    const ScopedEnv sa32("KESTRUM_SA32", "0");  // any value, even "0"
    struct Case {
        const char* name;
        std::size_t levels;
        bool mirror;
        bool iddes;
        bool rans;
        bool sla = false;
        float speed = 0.06f;
    };
    // The level count sets the time step of a pass: 1, 2 and 3 levels give 1, 2 and 4 finest
    // steps. The mirror flag, the model, the RANS layer and the length scale vary beside it.
    const Case cases[] = {
        {"DDES", 1, false, false, false},
        {"DDES mirrored, four steps a pass", 3, true, false, false},
        {"DDES mirrored, RANS layer, strong shear", 1, true, false, true, false, 0.3f},
        {"IDDES mirrored, RANS layer", 1, true, true, true},
        {"IDDES, two steps a pass", 2, false, true, false},
        {"DDES with the shear-layer-adapted length", 1, true, false, false, true, 0.3f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Tuning outlives a case; without the reset a layer factor of 10 would carry over into the
        // next one.
        test::reset_precise_tuning();
        if (c.rans) precise_tuning().rans_layer.store(10.0);  // thick enough to reach cells off the walls
        const ScopedEnv iddes("KESTRUM_IDDES", c.iddes ? "1" : "0");
        const ScopedEnv sla("KESTRUM_SADEF", c.sla ? "SA_SLA=true" : nullptr);
        const SaLevel level(*gpu_, c.speed, 7);
        testing::internal::CaptureStdout();
        auto sa = precise_sa_new(gpu_->device, gpu_->queue, level.inputs(c.levels, c.mirror));
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(sa.has_value()) << sa.error();
        // The summary reports the layer as on for the IDDES case too, although the layer has no
        // effect on the result there.
        EXPECT_NE(printed.find(c.rans ? ", on" : ", off"), std::string::npos) << printed;
        const std::size_t n = level.dims.cells();
        // One word a cell shows that the 32-bit state was chosen. With n = 315 the halves start at
        // words 0 and 315, the distance bytes at 630 and the RANS-layer bytes 79 words later, at
        // 709.
        ASSERT_EQ(sa->half_words, n);

        // A varied start: random ν̃ up to 0.02 in half 0.
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> start(0.0f, 0.02f);
        std::vector<std::uint32_t> half(n);
        for (std::uint32_t& w : half) w = std::bit_cast<std::uint32_t>(start(rng));
        // Overwrites the first n words only; half 1 and the tables behind it keep what the set-up
        // wrote.
        test::write_words(gpu_->queue, sa->state, half);

        // Read after the write above, so this copy holds both the random start and the tables.
        const std::vector<std::uint32_t> initial = test::read_words(gpu_->device, sa->state);
        const std::size_t distance_words = (n + 3) / 4;
        const std::vector<std::uint8_t> distance = bytes_at(initial, 2 * n, n);
        // With the layer off the reference gets zeros instead of words from the state buffer.
        const std::vector<std::uint8_t> rans =
            c.rans ? bytes_at(initial, 2 * n + distance_words, n) : std::vector<std::uint8_t>(n, 0);
        const SaSubSteps steps = sa_sub_steps(c.levels);
        // The viscosity in units of the finest level: 0.02 for one level and 0.08 for three at
        // this τ.
        const float nu = float(sa_finest_viscosity(c.levels, kTau0));

        std::vector<float> read(n);
        for (std::size_t i = 0; i < n; ++i) read[i] = std::bit_cast<float>(initial[i]);
        for (int pass = 0; pass < 2; ++pass) {
            // Pass 0 reads half 0 and writes from word n on; pass 1 writes back to word 0.
            const std::size_t written = pass == 0 ? n : 0;
            run_pass(*gpu_, *sa);
            const std::vector<std::uint32_t> state = test::read_words(gpu_->device, sa->state);
            const std::vector<std::uint32_t> wlm = test::read_words(gpu_->device, level.wlm);
            Sa3dReferenceInput in;
            in.dims = level.dims;
            in.mirror = c.mirror;
            in.dt = float(steps.dt);
            in.nu = nu;
            // Has to equal the C_DES of the initial tuning, which the kernel takes its value from
            // after the reset.
            in.c_des = 0.65f;
            in.iddes = c.iddes;
            in.rans_factor = c.rans ? 10.0f : 0.0f;
            in.sla = c.sla;
            in.field = level.field;
            in.mask = level.mask;
            in.distance = distance;
            in.rans = rans;
            in.nu_tilde = read;
            const Sa3dPassResult ref = sa3d_reference_pass(in);
            // The IDDES case with a layer is left out, because the reference ignores the layer
            // there and the two results would be equal.
            if ((c.rans && !c.iddes) || c.sla) {
                // The option must matter here, or the kernel's side of it goes unchecked.
                Sa3dReferenceInput plain = in;
                plain.rans_factor = 0.0f;
                plain.sla = false;
                EXPECT_NE(sa3d_reference_pass(plain).nu_tilde, ref.nu_tilde);
            }
            for (std::size_t i = 0; i < n; ++i) {
                const float g = std::bit_cast<float>(state[written + i]);
                // The relative part allows for different rounding on the two sides, 2e-7 at ν̃ =
                // 0.02. The small absolute part leaves some room where the reference is zero, as
                // in solid cells.
                EXPECT_NEAR(g, ref.nu_tilde[i], 1e-5f * std::abs(ref.nu_tilde[i]) + 1e-12f)
                    << "pass " << pass << " cell " << i;
                // The next reference pass starts from the GPU's own output, so rounding
                // differences do not build up and each pass is judged by itself.
                read[i] = g;
            }
            expect_eddy_pairs(wlm, ref.wlm, "pass " + std::to_string(pass));
            EXPECT_EQ(wlm.back() >> 16, 0u);  // the odd count's last high half
        }
    }
}

// The level of `SaLevel` stored in bricks: `slots` lists the bricks (of the 3 x 3 x 2 padded
// grid) in slot order from slot 1; the others have no storage. Everything is in slot order.
struct SparseSaLevel {
    // A reference, so the dense level must outlive this object; inputs() still takes its size and
    // mask from it.
    const SaLevel& dense;
    LrBricks bricks;
    LrSlotCells cells;
    std::vector<PackedField> field;
    gpu::Buffer field0, field1, mask_buffer, wlm;

    SparseSaLevel(const test::TestGpu& gpu, const SaLevel& level, const std::vector<std::uint32_t>& slots)
        : dense(level) {
        bricks.bricks = {3, 3, 2};
        // brick_slot and slot_brick are inverse maps, and slot 0 in brick_slot means no storage.
        // For a list starting 7, 0 brick 7 gets slot 1 and brick 0 slot 2. The leading 0 in
        // slot_brick is a filler for slot 0 and does not stand for brick 0.
        bricks.brick_slot.assign(18, 0);
        bricks.slot_brick = {0};
        for (const std::uint32_t b : slots) {
            // The size before the push is the index that the next line fills, so these two lines
            // have to stay in this order.
            bricks.brick_slot[b] = std::uint32_t(bricks.slot_brick.size());
            bricks.slot_brick.push_back(b);
        }
        const LrDims child{level.dims.nx, level.dims.ny, level.dims.nz};
        // Gives the mask in slot order and, for each dense cell, its physical index or kLrNoSlot.
        cells = lr_slot_cells(bricks, child, level.mask);
        const std::size_t n = cells.mask.size();
        // Garbage where no cell is, so reading it anywhere shows.
        field.assign(n, *pack_macro_field(0.5f, -0.5f, 0.5f, 1.0f));
        // k counts dense cells. Those in a brick without storage are skipped, and their values
        // exist nowhere in the sparse field.
        for (std::size_t k = 0; k < cells.phys.size(); ++k)
            if (cells.phys[k] != kLrNoSlot) field[cells.phys[k]] = level.field[k];
        field0 = test::make_buffer(gpu.device, 8 * n, STORAGE | COPY_DST | COPY_SRC);
        field1 = test::make_buffer(gpu.device, 8 * n, STORAGE | COPY_DST | COPY_SRC);
        gpu.queue.write_buffer(field0, 0, std::as_bytes(std::span(field)));
        const std::vector<std::uint32_t> compact = precise_compact_mask(cells.mask);
        mask_buffer = test::make_buffer(gpu.device, 4 * compact.size(), STORAGE | COPY_DST);
        test::write_words(gpu.queue, mask_buffer, compact);
        // n is a multiple of 64, so halving it needs no rounding up.
        wlm = test::make_buffer(gpu.device, 4 * (n / 2), STORAGE | COPY_DST | COPY_SRC);
        test::write_words(gpu.queue, wlm, std::vector<std::uint32_t>(n / 2, 0xFFFFFFFFu));
    }

    // Mixes two orders: the size and the CPU mask are those of the dense level, while the buffers
    // are in slot order. The brick tables connect the two.
    PreciseSaInputs inputs(bool mirror) const {
        return {1,       kTau0,   kRePerCell,   mirror, dense.dims, true, dense.mask,
                &field0, &field1, &mask_buffer, &wlm,   &bricks};
    }
};

// Checks a sparse level in three ways: its tables against those of a dense build, one pass against
// the reference in slot order, and, when no brick is missing, the same pass against the dense
// reference.
TEST_F(PreciseSa3dGpu, SparseLevelPassesMatchTheReference) {
    const ScopedEnv sa32("KESTRUM_SA32", "1");
    struct Case {
        const char* name;
        std::vector<std::uint32_t> slots;
        bool mirror;
    };
    // Every brick, in a shuffled slot order; and a level with bricks missing around and in the
    // solid block, so neighbours and departure corners fall into slot 0.
    const Case cases[] = {
        {"every brick, shuffled", {7, 0, 17, 3, 12, 4, 9, 1, 16, 5, 10, 2, 15, 8, 13, 6, 11, 14}, true},
        {"bricks missing", {13, 1, 4, 10, 9, 0, 16, 3}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::reset_precise_tuning();
        precise_tuning().rans_layer.store(10.0);
        const SaLevel level(*gpu_, 0.3f, 7);
        const SparseSaLevel sparse(*gpu_, level, c.slots);
        testing::internal::CaptureStdout();
        auto sa = precise_sa_new(gpu_->device, gpu_->queue, sparse.inputs(c.mirror));
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(sa.has_value()) << sa.error();
        // Slot 0 takes 64 cells as well: 18 bricks give 1216 cells and 8 bricks give 576.
        const std::size_t n = 64 * (c.slots.size() + 1);
        ASSERT_EQ(sa->half_words, n);
        // A workgroup handles 128 cells, rounded up: 1216 cells need 10 groups and 576 need 5.
        ASSERT_EQ(sa->x * sa->y, (n + 127) / 128);

        const std::vector<std::uint32_t> initial = test::read_words(gpu_->device, sa->state);
        const std::size_t table_words = (n + 3) / 4;
        // The header after the RANS-layer table, its offsets absolute in the state buffer.
        const std::size_t header = 2 * n + 2 * table_words;
        ASSERT_GE(initial.size(), header + 3 + 18 + c.slots.size() + 1);
        EXPECT_EQ(initial[header], header + 3);
        EXPECT_EQ(initial[header + 1], header + 3 + 18);
        EXPECT_EQ(initial[header + 2], c.slots.size());
        const std::vector<std::uint8_t> distance = bytes_at(initial, 2 * n, n);
        const std::vector<std::uint8_t> rans = bytes_at(initial, 2 * n + table_words, n);

        // The dense level's tables, moved by hand: the sparse ones must hold the same bytes.
        auto dense_sa = precise_sa_new(gpu_->device, gpu_->queue, level.inputs(1, c.mirror));
        ASSERT_TRUE(dense_sa.has_value());
        const std::size_t dn = level.dims.cells();
        const std::vector<std::uint32_t> dense_words = test::read_words(gpu_->device, dense_sa->state);
        const std::vector<std::uint8_t> dense_distance = bytes_at(dense_words, 2 * dn, dn);
        const std::vector<std::uint8_t> dense_rans = bytes_at(dense_words, 2 * dn + (dn + 3) / 4, dn);
        for (std::size_t k = 0; k < dn; ++k) {
            const std::uint32_t p = sparse.cells.phys[k];
            if (p == kLrNoSlot) continue;
            EXPECT_EQ(distance[p], dense_distance[k]) << "cell " << k;
            EXPECT_EQ(rans[p], dense_rans[k]) << "cell " << k;
        }

        std::mt19937 rng(11);
        std::uniform_real_distribution<float> start(0.0f, 0.02f);
        // Drawn in dense order, so a cell starts with the same value whatever slot its brick has.
        // The dense comparison at the end depends on that.
        std::vector<float> dense_start(dn);
        for (float& v : dense_start) v = start(rng);
        std::vector<float> read(n, 0.03f);  // where no cell is: never to be read
        for (std::size_t k = 0; k < dn; ++k)
            if (sparse.cells.phys[k] != kLrNoSlot) read[sparse.cells.phys[k]] = dense_start[k];
        std::vector<std::uint32_t> half(n);
        for (std::size_t i = 0; i < n; ++i) half[i] = std::bit_cast<std::uint32_t>(read[i]);
        test::write_words(gpu_->queue, sa->state, half);

        run_pass(*gpu_, *sa);
        const std::vector<std::uint32_t> state = test::read_words(gpu_->device, sa->state);
        const std::vector<std::uint32_t> wlm = test::read_words(gpu_->device, sparse.wlm);

        // dt, C_DES and the model flags stay at the reference's defaults, which must agree with a
        // one-level set-up at the initial tuning.
        Sa3dReferenceInput in;
        in.dims = level.dims;
        in.mirror = c.mirror;
        in.nu = float(sa_finest_viscosity(1, kTau0));
        in.rans_factor = 10.0f;
        in.field = sparse.field;
        in.mask = sparse.cells.mask;
        in.distance = distance;
        in.rans = rans;
        in.nu_tilde = read;
        // Makes the reference look up neighbours through the brick tables; the arrays given above
        // are in slot order.
        in.bricks = &sparse.bricks;
        const Sa3dPassResult ref = sa3d_reference_pass(in);
        for (std::size_t i = 0; i < n; ++i) {
            const float g = std::bit_cast<float>(state[n + i]);
            EXPECT_NEAR(g, ref.nu_tilde[i], 1e-5f * std::abs(ref.nu_tilde[i]) + 1e-12f) << "cell " << i;
            // Places in a slot that hold no cell, and those of slot 0, must have exactly zero
            // bits, not just a small value.
            if (!lr_phys_cell(sparse.bricks, {9, 7, 5}, i)) {
                EXPECT_EQ(state[n + i], 0u) << "no cell at " << i;
            }
        }
        expect_eddy_pairs(wlm, ref.wlm, "sparse");
        // 64 cells at two a word are 32 words; they held 0xFFFFFFFF before the pass.
        for (std::size_t w = 0; w < 32; ++w) EXPECT_EQ(wlm[w], 0u) << "slot 0";

        // With bricks missing, cells beside a gap may rightly differ from the dense level, so this
        // comparison needs the full list.
        if (c.slots.size() == 18) {
            // With every brick stored, each cell gives what the dense level gives it.
            Sa3dReferenceInput plain = in;
            plain.field = level.field;
            plain.mask = level.mask;
            plain.distance = dense_distance;
            plain.rans = dense_rans;
            plain.nu_tilde = dense_start;
            plain.bricks = nullptr;
            const Sa3dPassResult want = sa3d_reference_pass(plain);
            // No check for kLrNoSlot is needed, as each dense cell has storage here.
            for (std::size_t k = 0; k < dn; ++k)
                EXPECT_NEAR(std::bit_cast<float>(state[n + sparse.cells.phys[k]]), want.nu_tilde[k],
                            1e-5f * std::abs(want.nu_tilde[k]) + 1e-12f)
                    << "dense cell " << k;
        }
    }
}

// With KESTRUM_SA32 unset the state is 16-bit. The first pass is compared with the reference code
// by code; five more passes then check that the values stay between zero and the limit and that
// solid cells and the unused half stay zero.
TEST_F(PreciseSa3dGpu, SixteenBitStateStaysInRangeAndZeroWhereNoCellIs) {
    const SaLevel level(*gpu_, 0.3f, 3);  // fast flow: strong production and advection
    testing::internal::CaptureStdout();
    auto sa = precise_sa_new(gpu_->device, gpu_->queue, level.inputs(1, true));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(sa.has_value()) << sa.error();
    const std::size_t n = level.dims.cells();
    // 158 words a half for 315 cells, so the distance bytes start at word 316.
    const std::size_t h = (n + 1) / 2;
    ASSERT_EQ(sa->half_words, h);
    const float nu = float(sa_finest_viscosity(1, kTau0));

    // First pass from the initial 3ν against the reference, then more passes for the range.
    run_pass(*gpu_, *sa);
    {
        const std::vector<std::uint32_t> state = test::read_words(gpu_->device, sa->state);
        const std::vector<std::uint32_t> wlm = test::read_words(gpu_->device, level.wlm);
        Sa3dReferenceInput in;
        in.dims = level.dims;
        in.mirror = true;
        in.nu = nu;
        in.field = level.field;
        in.mask = level.mask;
        const std::vector<std::uint8_t> distance = bytes_at(state, 2 * h, n);
        in.distance = distance;
        // 3ν / (16ν) = 0.1875 is exact in binary16, so the reference can start from 3ν itself
        // without a rounding error from the storage.
        const std::vector<float> start(n, 3.0f * nu);
        in.nu_tilde = start;
        const Sa3dPassResult ref = sa3d_reference_pass(in);
        expect_eddy_pairs(wlm, ref.wlm, "first pass");
        for (std::size_t i = 0; i < n; ++i) {
            const auto code = int(std::uint16_t(state[h + i / 2] >> (16 * (i % 2))));
            // The cap at 65000 stays below the largest finite binary16 value, 65504, so a large
            // ratio cannot become infinity. With ν = 0.02 the limit 0.05 gives about 0.156, far
            // below the cap.
            const int expected = float_to_half_bits(std::min(ref.nu_tilde[i] / (16.0f * nu), 65000.0f));
            EXPECT_LE(std::abs(code - expected), 1) << "cell " << i;
        }
    }
    for (int pass = 0; pass < 5; ++pass) run_pass(*gpu_, *sa);
    const std::vector<std::uint32_t> state = test::read_words(gpu_->device, sa->state);
    const std::vector<std::uint32_t> wlm = test::read_words(gpu_->device, level.wlm);
    const std::size_t written = h;  // six passes: the last wrote half 1
    for (std::size_t i = 0; i < n; ++i) {
        const float v = decode16(state, written, i, nu);
        EXPECT_GE(v, 0.0f) << i;
        EXPECT_LE(v, 0.05f * 1.001f) << i;  // the limit, as its nearest binary16 code
        if (level.mask[i] == 1) {
            EXPECT_EQ(v, 0.0f) << i;
            EXPECT_EQ((wlm[i / 2] >> (16 * (i % 2))) & 0xFFFFu, 0u) << i;
        }
    }
    // Cell 314 is in the low half of word 157; the high half has no cell.
    EXPECT_EQ(state[written + h - 1] >> 16, 0u);
    EXPECT_EQ(wlm.back() >> 16, 0u);
}

// Builds the kernel repeatedly on one level and compares pipeline handles, changing the precision
// or the constants in between.
TEST_F(PreciseSa3dGpu, PipelineFollowsPrecisionAndConstantsAndIsReusedOtherwise) {
    const SaLevel level(*gpu_, 0.06f, 5);
    // Returns the result unchecked, because one of the callers expects a failure. Output is
    // captured before the return, so a failed build leaves no capture open.
    const auto build = [&](std::string* printed) {
        testing::internal::CaptureStdout();
        auto sa = precise_sa_new(gpu_->device, gpu_->queue, level.inputs(1, false));
        const std::string out = testing::internal::GetCapturedStdout();
        if (printed) *printed = out;
        return sa;
    };
    const ScopedEnv sadef("KESTRUM_SADEF", "KAP=0.4;CB1=0.13;");
    std::string first_out, second_out;
    auto first = build(&first_out);
    auto second = build(&second_out);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->pipeline, first->pipeline);
    // The replacement lines are printed when the shader text is made, so their absence shows that
    // the second build reused the pipeline without making the text again.
    EXPECT_EQ(second_out.find("wandproef"), std::string::npos) << second_out;
    {
        const ScopedEnv sa32("KESTRUM_SA32", "1");
        auto wide = build(nullptr);
        ASSERT_TRUE(wide.has_value());
        EXPECT_NE(wide->pipeline, first->pipeline);
        EXPECT_TRUE(wide->state32);
    }
    {
        // Hides the outer setting until the end of the block. The value equals the constant
        // already in the text, but the setting differs from the one of the first build, so the
        // text is made again and the line printed.
        const ScopedEnv other("KESTRUM_SADEF", "KAP=0.41;");
        std::string out;
        auto changed = build(&out);
        ASSERT_TRUE(changed.has_value());
        EXPECT_NE(out.find("wandproef: SA const KAP=0.41\n"), std::string::npos) << out;
    }
    {
        const ScopedEnv bad("KESTRUM_SADEF", "NOPE=1");
        auto failed = build(nullptr);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error(), "KESTRUM_SADEF: NOPE niet gevonden");
    }
}

// Drives the kernel through precise_run_steps instead of run_pass, and uses the pass recorder to
// see which bind group each step used. The tunnel has 16 · 8 · 8 = 1024 cells and no model.
TEST_F(PreciseSa3dGpu, RunLoopRecordsOnePassPerCoarseStepAlternatingColumns) {
    const auto tunnel = test::empty_precise_level({16, 8, 8});
    auto run = test::plain_precise_run(0.04f);
    {
        // Without SA there is no kernel, the eddy-viscosity buffer is just 16 bytes instead of two
        // bytes a cell, and wall[2] in the level's uniforms is 0. With SA on it is 2.
        auto plain = precise_base_new(gpu_->device, gpu_->queue, run, std::span(&tunnel->input, 1));
        ASSERT_TRUE(plain.has_value()) << plain.error();
        EXPECT_FALSE(plain->sa.has_value());
        EXPECT_EQ(plain->levels[0].wlm.size(), 16u);
        EXPECT_EQ(plain->uniforms[0].params.wall[2], 0.0f);
    }
    run.sa_on = true;
    run.finest_cell_reynolds = 500.0;
    testing::internal::CaptureStdout();
    auto built = precise_base_new(gpu_->device, gpu_->queue, run, std::span(&tunnel->input, 1));
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_NE(printed.find("Precise SA RANS layer: factor 0, MASS_F 1, Re per cell 500, off;"), std::string::npos);
    // On the heap, so its address holds for the recorder below, which compares pointers into its
    // bind groups.
    auto base = std::make_unique<PreciseBase>(std::move(*built));
    {
        // A RANS layer needs a model to grow from.
        precise_tuning().rans_layer.store(2.0);
        testing::internal::CaptureStdout();
        // A separate base; the one that is run below was built earlier, at factor 0.
        auto layered = precise_base_new(gpu_->device, gpu_->queue, run, std::span(&tunnel->input, 1));
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(layered.has_value()) << layered.error();
        EXPECT_NE(out.find("factor 2, MASS_F 1, Re per cell 500, off (no model cell);"), std::string::npos) << out;
    }
    ASSERT_TRUE(base->sa.has_value());
    EXPECT_EQ(base->uniforms[0].params.wall[2], 2.0f);
    struct Seen {
        std::uint64_t step;
        int row;
        int column;
    };
    // The recorder shares ownership, so the list exists as long as either the test or the recorder
    // needs it.
    auto seen = std::make_shared<std::vector<Seen>>();
    PreciseBase* b = base.get();
    base->pass_recorder = [seen, b](const PreciseRecordedPass& p) {
        if (p.label != "SA3D main2") return;
        // Stay at -1 if the pass used a group outside the table, which fails the row and column
        // checks below.
        int row = -1, column = -1;
        for (int r = 0; r < 2; ++r)
            for (int k = 0; k < 2; ++k)
                if (p.group == &b->sa->groups[r][k]) row = r, column = k;
        seen->push_back({b->step_counter, row, column});
        EXPECT_EQ(p.x, 8u);  // 1024 cells, 128 a group
    };
    const auto reduced = precise_run_steps(*base, 4);
    ASSERT_TRUE(reduced.has_value()) << reduced.error();
    ASSERT_EQ(seen->size(), 4u);
    for (std::size_t s = 0; s < 4; ++s) {
        // The recorder sees the counter before it is raised for the step, so the first pass
        // reports 0.
        EXPECT_EQ((*seen)[s].step, s);
        EXPECT_EQ((*seen)[s].column, int(s % 2));
        EXPECT_EQ((*seen)[s].row, int(s % 2));  // the parity of the level's step just taken
    }
    // An even number of passes brings the column back to 0, and the next call continues the
    // alternation from there.
    EXPECT_EQ(base->sa->k, 0u);
    EXPECT_EQ((*reduced)[3], 0.0);
    // The eddy viscosity of an empty tunnel has been written: the start value 3ν = 0.1 is cut to
    // the limit 0.05, and far from any wall the destruction is tiny, so ν_t ≈ 0.05·f_v1(0.05/ν).
    const std::vector<std::uint32_t> wlm = test::read_words(gpu_->device, base->levels[0].wlm);
    // With 3ν = 0.1, χ = 0.05 · 30 = 1.5, and ν_t = 0.05 · 3.375 / (3.375 + 357.911) ≈ 0.00047.
    const float chi = 0.05f / float(sa_finest_viscosity(1, run.tau));
    const float expected = 0.05f * chi * chi * chi / (chi * chi * chi + 7.1f * 7.1f * 7.1f);
    // ν_t is stored unscaled, without the factor 16ν that the 16-bit state uses. The low half of
    // word 100 is cell 200.
    EXPECT_NEAR(half_bits_to_float(std::uint16_t(wlm[100] & 0xFFFF)), expected, 0.05f * expected);

    // Two hundred steps in all with the eddy viscosity raising τ: still a healthy flow.
    const auto later = precise_run_steps(*base, 196);
    ASSERT_TRUE(later.has_value()) << later.error();
    EXPECT_EQ((*later)[3], 0.0);
    // The recorder is still attached: 4 passes from the first run and 196 from this one.
    EXPECT_EQ(seen->size(), 200u);
}

}  // namespace
}  // namespace kestrum
