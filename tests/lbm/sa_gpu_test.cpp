/*
 * Compares the GPU update of ν̃ on a small fixed grid with the CPU copy of the same update. SaGrid
 * supplies mask and flow, SaGpuTest turns them into inputs, run_pass submits one pass and advances
 * pass_counter, and mid_sa_readback_step then checks the result. The state lives in two
 * alternating buffers, and the low bit of pass_counter names the one written last, so that counter
 * must stay in step with the passes submitted. Further tests cover refused inputs, altered
 * buffers, adopted values and the 16-bit state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gpu/gpu_test_helpers.hpp"
#include "gpu/readback.hpp"
#include "lbm/d3q19_model_gpu.hpp"
#include "lbm/sa_gpu.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum {
namespace {

using test::read_words;

// ν = 0.002: ν̃ large enough that a 1% error in a model constant exceeds the check's
// 2e-6 within a few updates, small enough that the explicit update stays stable.
constexpr double kTau = 0.506;

// An 11 × 7 × 5 grid (odd cell count) with a solid block on the symmetry plane, its
// boundary cells numbered from 2, and a fixed sheared flow around it.
struct SaGrid {
    GridDims dims{11, 7, 5};
    std::vector<std::uint32_t> mask;
    std::vector<PackedField> fields;

    SaGrid() {
        const std::size_t n = cells();
        mask.assign(n, 0u);
        for (std::size_t i = 0; i < n; ++i) {
            const auto [x, y, z] = xyz(i);
            // The block covers x 5 to 6, y 2 to 3 and z 0 to 1, eight cells. All of them must be
            // marked before the boundary search below starts.
            if (x >= 5 && x <= 6 && y >= 2 && y <= 3 && z <= 1) mask[i] = 1;
        }
        // Code 0 is open fluid, 1 is solid, and 2 and up are fluid cells touching the block by a
        // face, edge or corner. next_to_solid looks only for 1, so codes handed out earlier in the
        // loop do not spread the boundary. There are 4 × 4 × 3 - 8 = 40 such cells, with codes 2
        // to 41.
        std::uint32_t code = 2;
        for (std::size_t i = 0; i < n; ++i) {
            if (mask[i] == 0 && next_to_solid(i)) mask[i] = code++;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const auto [x, y, z] = xyz(i);
            const float fx = static_cast<float>(x), fy = static_cast<float>(y), fz = static_cast<float>(z);
            // Solid cells are at rest with density 1. Elsewhere ux rises with y from 0.03 to
            // 0.102, which gives the flow its shear.
            fields.push_back(mask[i] == 1 ? *pack_macro_field(0, 0, 0, 1)
                                          : *pack_macro_field(0.03f + 0.012f * fy, 0.006f * std::cos(fx + fz),
                                                              0.004f * (fz - 2.0f) + 0.002f * std::sin(fy), 1.0f));
        }
    }

    std::size_t cells() const { return std::size_t{dims.nx} * dims.ny * dims.nz; }
    std::array<int, 3> xyz(std::size_t i) const {
        // x runs fastest, then y, then z, matching the index x + nx × (y + ny × z) used in
        // next_to_solid.
        return {static_cast<int>(i % dims.nx), static_cast<int>((i / dims.nx) % dims.ny),
                static_cast<int>(i / (dims.nx * dims.ny))};
    }
    bool next_to_solid(std::size_t i) const {
        const auto [x, y, z] = xyz(i);
        for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int qx = x + dx, qy = y + dy, qz = z + dz;
                    // Neighbours outside the grid are skipped; nothing wraps around or is mirrored
                    // here, even on the symmetry plane.
                    if (qx < 0 || qy < 0 || qz < 0 || qx >= int(dims.nx) || qy >= int(dims.ny) || qz >= int(dims.nz))
                        continue;
                    if (mask[qx + dims.nx * (qy + dims.ny * qz)] == 1) return true;
                }
        return false;
    }
    std::vector<std::uint32_t> field_words() const {
        std::vector<std::uint32_t> words;
        for (const PackedField& f : fields) words.insert(words.end(), f.words.begin(), f.words.end());
        return words;
    }
};

class SaGpuTest : public test::GpuTest {
protected:
    // extra_bytes enlarges the buffer beyond its data, which lets a test offer a field buffer of
    // the wrong size.
    gpu::Buffer storage(std::span<const std::uint32_t> words, std::uint64_t extra_bytes = 0) {
        const std::vector<std::byte> bytes(reinterpret_cast<const std::byte*>(words.data()),
                                           reinterpret_cast<const std::byte*>(words.data()) + words.size_bytes());
        gpu::Buffer buffer = gpu.device.create_buffer({"SA test", bytes.size() + extra_bytes,
                                                       gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_DST |
                                                           gpu::BufferUsage::COPY_SRC});
        gpu.queue.write_buffer(buffer, 0, std::span<const std::byte>(bytes));
        return buffer;
    }

    SaGpuInputs inputs(const SaGrid& grid, bool packed_mask, bool symmetry, bool half_precision) {
        mask_words = packed_mask ? pack_model_mask(grid.mask) : grid.mask;
        const std::vector<std::uint32_t> fields = grid.field_words();
        SaGpuInputs in;
        in.device = gpu.device;
        in.queue = gpu.queue;
        in.dims = grid.dims;
        in.scale = 1;
        in.tau = kTau;
        in.reference_cells = 4;  // first solid column 5 → x₀ = 3
        // The unpacked mask is passed in both cases; only the buffer changes between the two
        // forms.
        in.mask = grid.mask;
        in.mask_buffer = storage(mask_words);
        // Both buffers hold the same flow, so the velocity field is constant over all passes.
        in.field_buffers = {storage(fields), storage(fields)};
        in.symmetry = symmetry;
        in.half_precision = half_precision;
        return in;
    }

    void run_pass(SaGpuState& state) {
        gpu::CommandEncoder encoder = gpu.device.create_command_encoder();
        encode_sa_pass(state, encoder, state.pass_counter, state.bind_groups[0]);
        gpu.queue.submit(encoder.finish());
        // Advanced only after the pass was encoded with the old value; from here on the low bit
        // selects the buffer just written.
        ++state.pass_counter;
    }

    std::vector<float> gpu_nu_tilde(const SaGpuState& state) {
        const std::vector<std::uint32_t> words = read_words(gpu.device, state.nu_tilde[state.pass_counter & 1]);
        std::vector<float> values(words.size());
        std::memcpy(values.data(), words.data(), words.size() * 4);
        return values;
    }

    std::vector<std::uint32_t> mask_words;
};

struct MaskCase {
    bool packed;
    bool symmetry;
};

class SaGpuAgainstCpu : public SaGpuTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(SaGpuAgainstCpu, FortyUpdatesMatchTheCpuCopy) {
    const SaGrid grid;
    auto state = create_sa_gpu_state(inputs(grid, GetParam().packed, GetParam().symmetry, false));
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(state->x_start, 3.0f);
    // One pass is one update here, and each is checked at once, so a failure names the first
    // update that diverges.
    for (int update = 0; update < 40; ++update) {
        run_pass(*state);
        const auto checked = mid_sa_readback_step(*state, gpu.device, gpu.queue, grid.fields, false);
        ASSERT_TRUE(checked.has_value()) << "update " << update << ": " << checked.error();
    }
    EXPECT_EQ(state->cpu.checks, 40u);
    EXPECT_GT(state->cpu.largest_gpu_eddy, 0.0f);

    const std::vector<float> nu = gpu_nu_tilde(*state);
    const float initial = 3.0f * state->params.nu;
    std::size_t changed = 0;
    for (std::size_t i = 0; i < grid.cells(); ++i) {
        EXPECT_GE(nu[i], 0.0f) << i;
        EXPECT_LE(nu[i], 0.05f) << i;
        // Columns 0 to 2 lie before x_start and are not updated, so they keep 3ν exactly, while
        // solid cells end at 0.
        const bool upstream = i % grid.dims.nx < 3;
        if (upstream) {
            EXPECT_EQ(nu[i], initial) << i;
        } else if (grid.mask[i] == 1) {
            EXPECT_EQ(nu[i], 0.0f) << i;
        }
        changed += nu[i] != initial;
    }
    // Guards against a pass that changes nothing: 280 of the 385 cells lie at or after x_start.
    EXPECT_GT(changed, grid.cells() / 2);
}

INSTANTIATE_TEST_SUITE_P(MaskForms, SaGpuAgainstCpu,
                         ::testing::Values(MaskCase{true, true}, MaskCase{false, false}, MaskCase{false, true}),
                         [](const auto& info) {
                             return std::string(info.param.packed ? "Packed" : "Words") +
                                    (info.param.symmetry ? "Mirror" : "Open");
                         });

TEST_F(SaGpuTest, StateHoldsParametersAndUniform) {
    const SaGrid grid;
    auto state = create_sa_gpu_state(inputs(grid, true, true, false));
    ASSERT_TRUE(state.has_value()) << state.error();
    // (0.506 - 0.5) / 3 = 0.002, computed in double and rounded to float once; the exact
    // comparisons below depend on that.
    const float nu = static_cast<float>((kTau - 0.5) / 3.0);
    EXPECT_EQ(state->params.steps_per_update, 8u);
    EXPECT_EQ(state->params.passes_per_update, 1u);
    EXPECT_EQ(state->cells, 385u);
    const SaUniform& u = state->uniform;
    EXPECT_EQ(u.dims, (std::array<std::uint32_t, 4>{11, 7, 5, 1}));
    EXPECT_EQ(u.a, (std::array<float, 4>{8.0f, nu, 0.7f, 0.05f}));
    EXPECT_EQ(u.b, (std::array<float, 4>{0.0f, 3.0f * nu, 0.0f, 3.0f}));
    EXPECT_EQ(state->uniform_buffer.size(), 48u);
    EXPECT_EQ(state->nu_tilde[0].size(), 4u * 385);
    // Two eddy halves share a word, so 385 cells need 193 words; four distances share one, so they
    // need 97.
    EXPECT_EQ(state->eddy.size(), 4u * 193);
    EXPECT_EQ(state->distances.size(), 4u * 97);
    EXPECT_EQ(state->cpu.nu_tilde, std::vector<float>(385, 3.0f * nu));
    // Both state buffers start at 3ν.
    for (const gpu::Buffer& buffer : state->nu_tilde) {
        const std::vector<std::uint32_t> words = read_words(gpu.device, buffer);
        float v = 0.0f;
        std::memcpy(&v, &words[200], 4);
        EXPECT_EQ(v, 3.0f * nu);
    }
}

TEST_F(SaGpuTest, NoSolidsUpdatesEveryColumn) {
    SaGrid grid;
    std::fill(grid.mask.begin(), grid.mask.end(), 0u);
    auto state = create_sa_gpu_state(inputs(grid, false, false, false));
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(state->x_start, 0.0f);
    // The last value of b carries x_start, which is 3 when the block is in place.
    EXPECT_EQ(state->uniform.b[3], 0.0f);
}

TEST_F(SaGpuTest, RefusesFieldBufferOfWrongSize) {
    const SaGrid grid;
    SaGpuInputs in = inputs(grid, false, false, false);
    // The fields take 385 × 8 = 3080 bytes, and even one extra word must be refused.
    in.field_buffers[0] = storage(grid.field_words(), 4);
    const auto state = create_sa_gpu_state(in);
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error(), "Invalid SA GPU history or field size");

    in = inputs(grid, false, false, false);
    std::vector<std::uint32_t> short_mask = grid.mask;
    short_mask.pop_back();
    in.mask = short_mask;
    const auto refused = create_sa_gpu_state(in);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "SA grid, field lengths, settings or numerical values are invalid");
}

TEST_F(SaGpuTest, CheckReportsWorkingValueAndEddyMismatches) {
    const SaGrid grid;
    auto state = create_sa_gpu_state(inputs(grid, false, true, false));
    ASSERT_TRUE(state.has_value()) << state.error();
    run_pass(*state);
    // Index 246, which is x = 4, y = 1, z = 3.
    const std::size_t cell = 4 + 11 * (1 + 7 * 3);  // fluid, downstream of x₀
    ASSERT_EQ(grid.mask[cell], 0u);
    // The copy is taken before the first check, which may change the CPU side of the state it is
    // given, so the second check starts from the values before it. The copy refers to the same GPU
    // buffers, so writes made through state are visible to it.
    SaGpuState tampered = *state;

    // A working value off by 1e-3.
    const std::vector<float> original = gpu_nu_tilde(*state);
    std::vector<float> nu = original;
    nu[cell] += 1e-3f;
    // After one pass the newest values are in buffer 1.
    gpu.queue.write_buffer(state->nu_tilde[1], 0, std::span<const float>(nu));
    const auto working = mid_sa_readback_step(*state, gpu.device, gpu.queue, grid.fields, false);
    ASSERT_FALSE(working.has_value());
    EXPECT_TRUE(working.error().starts_with("Mid SA update 1: working cell " + std::to_string(cell) + " GPU ")) << working.error();

    // A NaN eddy on a checked cell: restore ν̃, poison the packed word.
    gpu.queue.write_buffer(state->nu_tilde[1], 0, std::span<const float>(original));
    std::vector<std::uint32_t> eddy = read_words(gpu.device, state->eddy);
    // Cell 246 is the low half of word 123; both halves become NaN.
    eddy[cell / 2] = 0x7E007E00u;
    gpu.queue.write_buffer(state->eddy, 0, std::span<const std::uint32_t>(eddy));
    const auto poisoned = mid_sa_readback_step(tampered, gpu.device, gpu.queue, grid.fields, false);
    ASSERT_FALSE(poisoned.has_value());
    EXPECT_EQ(poisoned.error(), "wall-force inputs must be finite");
}

TEST_F(SaGpuTest, AdoptTakesTheGpuValues) {
    const SaGrid grid;
    auto state = create_sa_gpu_state(inputs(grid, true, false, false));
    ASSERT_TRUE(state.has_value()) << state.error();
    run_pass(*state);
    ASSERT_TRUE(mid_sa_readback_step(*state, gpu.device, gpu.queue, grid.fields, true).has_value());
    std::vector<float> nu = gpu_nu_tilde(*state);
    nu.resize(grid.cells());
    EXPECT_EQ(state->cpu.nu_tilde, nu);
    std::vector<std::uint32_t> eddy = read_words(gpu.device, state->eddy);
    eddy.resize((grid.cells() + 1) / 2);
    EXPECT_EQ(state->cpu.eddy, eddy);
}

// 16-bit state: ν̃ / (16ν) as binary16 pairs. The padding half of the last word of an
// odd cell count is never written.
TEST_F(SaGpuTest, HalfPrecisionStateKeepsPaddingAndStaysInRange) {
    const SaGrid grid;
    auto state = create_sa_gpu_state(inputs(grid, true, true, true));
    ASSERT_TRUE(state.has_value()) << state.error();
    const std::size_t n = grid.cells();
    // Cell 384 sits in the low half of word 192, and the high half of that word has no cell.
    const std::size_t last = n / 2;
    ASSERT_EQ(state->nu_tilde[0].size(), 4u * (last + 1));
    for (const gpu::Buffer& buffer : state->nu_tilde) {
        std::vector<std::uint32_t> words = read_words(gpu.device, buffer);
        ASSERT_EQ(words[last] >> 16, 0u);
        // This marker would be lost if a pass rewrote the whole last word instead of its low half.
        words[last] |= 0xBEEFu << 16;
        gpu.queue.write_buffer(buffer, 0, std::span<const std::uint32_t>(words));
    }
    run_pass(*state);
    // The first pass from the initial state, against the CPU update in 32 bits.
    const float nu = state->params.nu;
    // No check step has run yet, so state->cpu still holds the initial values and this computes
    // the same first update.
    const auto cpu = sa_update_cpu(grid.dims, true, grid.fields, grid.mask, state->cpu.distances, state->cpu.nu_tilde,
                                   state->cpu.settings);
    ASSERT_TRUE(cpu.has_value());
    std::vector<std::uint32_t> words = read_words(gpu.device, state->nu_tilde[1]);
    for (std::size_t i = 0; i < n; ++i) {
        const float v = packed_half_at(words, i) * 16.0f * nu;
        // Rounding to binary16 costs at most 2^-11 of a normal value. The check allows twice that,
        // plus a small absolute term for cells at or near 0.
        EXPECT_NEAR(v, cpu->nu_tilde[i], cpu->nu_tilde[i] * (1.0f / 1024.0f) + 1e-9f) << i;
    }
    // Five more passes write to both buffers again, so the marker is put to the test in each.
    for (int pass = 0; pass < 5; ++pass) run_pass(*state);
    for (const gpu::Buffer& buffer : state->nu_tilde) {
        words = read_words(gpu.device, buffer);
        EXPECT_EQ(words[last] >> 16, 0xBEEFu);
        for (std::size_t i = 0; i < n; ++i) {
            const float v = packed_half_at(words, i) * 16.0f * nu;
            EXPECT_GE(v, 0.0f) << i;
            // The limit is the 0.05 of the uniform; storing may round up by half a unit in the
            // last place, hence the factor.
            EXPECT_LE(v, 0.05f * (1.0f + 1.0f / 2048.0f)) << i;
        }
    }
    // The eddy word of the last cell has no partner: its high half is 0.
    EXPECT_EQ(read_words(gpu.device, state->eddy)[last] >> 16, 0u);
}

}  // namespace
}  // namespace kestrum
