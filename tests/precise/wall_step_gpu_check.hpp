/*
 * Flattens a reference level into 32-bit words, floats kept bit for bit, so that the GPU step
 * starts from the same state as the CPU one. The comparison takes the words read back from the GPU
 * and a level the reference has already stepped with the same parity. Populations and fields are
 * compared as binary16 halves, forces as floats. The wall records are checked against the GPU's
 * own write copy, not the reference's records, so they may follow a population that differs within
 * tolerance.
 */
#pragma once
// The wall step's buffers of a CPU reference level put on the GPU by binding, and the comparison
// of what the GPU step wrote with the reference after its own step.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/binary16.hpp"
#include "precise/precise_kernel_bindings.hpp"
#include "precise/precise_wall_tables.hpp"
#include "precise/wall_step_reference.hpp"

namespace kestrum::test {

inline void upload_wall_level(PreciseKernelBindings& bindings, const TestGpu& gpu, const WallStepLevel& level) {
    const auto put = [&](std::uint32_t binding, const std::vector<std::uint32_t>& words, bool uniform = false) {
        bindings.put(gpu, binding, words, uniform);
    };
    // Drops whatever was bound before, so a caller adding other bindings must do so after this
    // call.
    bindings.buffers.clear();
    const auto bytes = precise_params_bytes(level.params);
    // The byte count must be a multiple of 4: the division rounds down, while the copy below moves
    // all bytes.
    std::vector<std::uint32_t> block(bytes.size() / 4);
    std::memcpy(block.data(), bytes.data(), bytes.size());
    put(0, block, true);
    put(1, level.storage.copy(0));
    put(2, level.storage.copy(1));
    const GridDims dims{level.params.dims[0], level.params.dims[1], level.params.dims[2]};
    put(3, precise_dead_neighbour_words(level.mask, dims, std::uint32_t(level.forces.size())));
    put(4, level.nc_cache);
    std::vector<std::uint32_t> field;
    // Cells stay in index order, because the comparison finds cell i at words 2 * i and 2 * i + 1.
    for (const PackedField& f : level.field) field.insert(field.end(), f.words.begin(), f.words.end());
    put(11, field);
    std::vector<std::uint32_t> forces;
    for (const auto& f : level.forces)
        for (const float v : f) forces.push_back(std::bit_cast<std::uint32_t>(v));
    put(12, forces);
    put(14, precise_compact_mask(level.mask));
    put(15, level.links);
    std::vector<std::uint32_t> previous;
    for (const PackedField& f : level.previous) previous.insert(previous.end(), f.words.begin(), f.words.end());
    put(16, previous);
    std::vector<std::uint32_t> posts;
    for (const float v : level.posts) posts.push_back(std::bit_cast<std::uint32_t>(v));
    put(17, posts);
    put(19, level.normals);
    put(20, level.wlm);
    std::vector<std::uint32_t> moving(level.moving_parts.size());
    for (std::size_t k = 0; k < moving.size(); ++k) moving[k] = std::bit_cast<std::uint32_t>(level.moving_parts[k]);
    put(21, moving, true);
    // The wall-diagnostic record and the wall model's state, where the level has them.
    const auto vec4_words = [](const std::vector<std::array<float, 4>>& v) {
        std::vector<std::uint32_t> w;
        for (const auto& e : v)
            for (const float x : e) w.push_back(std::bit_cast<std::uint32_t>(x));
        return w;
    };
    // An empty vector leaves its binding unset, since the buffers were cleared above.
    if (!level.wall_diag.empty()) put(24, vec4_words(level.wall_diag));
    if (!level.imem_state.empty()) put(25, vec4_words(level.imem_state));
}

// Orders binary16 patterns so that neighbours differ by one.
inline int ordered(std::uint16_t h) { return (h & 0x8000u) ? -int(h & 0x7fffu) : int(h); }

// Codes equal or one binary16 step apart; near the weight, where a step is finer than a 32-bit
// float near the population, within 1e-7 of the population.
inline bool codes_agree(int q, std::uint16_t a, std::uint16_t b) {
    // Both zeros map to 0, so 0x8000 equals 0x0000, while 0x8001 and 0x0001 are two steps apart.
    if (std::abs(ordered(a) - ordered(b)) <= 1) return true;
    return std::fabs(ab_decode(q, a) - ab_decode(q, b)) <= 1e-7f;
}

// Compares every result buffer of the GPU with the reference after its step.
inline void expect_wall_step_matches(const WallStepLevel& ref, bool odd, const std::string& what,
                    const std::vector<std::uint32_t>& copy_r, const std::vector<std::uint32_t>& copy_w,
                    const std::vector<std::uint32_t>& field, const std::vector<std::uint32_t>& forces,
                    const std::vector<std::uint32_t>& posts) {
    // An odd step reads copy 1 and writes copy 0; copy_r and copy_w must be passed in that sense.
    const int read = odd ? 1 : 0;
    EXPECT_EQ(copy_r, ref.storage.copy(read)) << what << ": the read copy changed";
    const std::vector<std::uint32_t>& expected_w = ref.storage.copy(1 - read);
    // Guards the indexing of both copies below. The other buffers have no such check and must
    // cover the reference's cells, force rows and wall records.
    ASSERT_EQ(copy_w.size(), expected_w.size());
    int bad = 0;
    for (std::size_t k = 0; k < copy_w.size() && bad < 8; ++k) {
        if (copy_w[k] == expected_w[k]) continue;
        // Each direction pair fills 64 consecutive elements, and 14 pairs make a block of 896.
        // Element 197 gives 197 / 64 = 3, so its halves are q 6 and 7; element 900 starts again at
        // q 0 and 1.
        const std::uint32_t word_of_row = (k / 64) % 14;
        for (int half = 0; half < 2; ++half) {
            const int q = int(2 * word_of_row) + half;
            const auto a = std::uint16_t(copy_w[k] >> (16 * half));
            const auto b = std::uint16_t(expected_w[k] >> (16 * half));
            // Fourteen words have 28 halves for 27 directions, so the last half is left out.
            if (q < 27 && !codes_agree(q, a, b)) {
                ++bad;
                ADD_FAILURE() << what << ": element " << k << " q " << q << " code " << std::hex << a << " against " << b;
            }
        }
    }
    bad = 0;
    for (std::size_t i = 0; i < ref.field.size() && bad < 8; ++i) {
        for (int w = 0; w < 2; ++w) {
            for (int half = 0; half < 2; ++half) {
                const auto a = std::uint16_t(field[2 * i + std::size_t(w)] >> (16 * half));
                const auto b = std::uint16_t(ref.field[i].words[std::size_t(w)] >> (16 * half));
                // Density − 1 is taken from a 32-bit density near 1, whose last bit (1.2e-7) spans
                // several binary16 steps of a small difference.
                const bool density_part = 2 * w + half == 3;
                // Codes 0x0000 and 0x0002 differ by 1.19e-7 and pass; 0x0003 is 1.79e-7 away and
                // fails.
                const bool near = density_part && std::fabs(half_bits_to_float(a) - half_bits_to_float(b)) <= 1.2e-7f;
                if (std::abs(ordered(a) - ordered(b)) > 1 && !near) {
                    ++bad;
                    ADD_FAILURE() << what << ": field of cell " << i << " part " << 2 * w + half << ": "
                                  << half_bits_to_float(a) << " against " << half_bits_to_float(b);
                }
            }
        }
    }
    bad = 0;
    for (std::size_t r = 0; r < ref.forces.size() && bad < 8; ++r) {
        for (int a = 0; a < 4; ++a) {
            const float g = std::bit_cast<float>(forces[4 * r + std::size_t(a)]);
            const float c = ref.forces[r][std::size_t(a)];
            // Written as a negated <= so that a NaN counts as a mismatch. A reference of 0.02
            // allows 3e-6, and one of 0 still allows 1e-6.
            if (!(std::fabs(g - c) <= 1e-6f + 1e-4f * std::fabs(c))) {
                ++bad;
                ADD_FAILURE() << what << ": force entry " << r << " component " << a << ": " << g << " against " << c;
            }
        }
    }
    // The wall records hold the stored codes decoded.
    bad = 0;
    for (std::size_t i = 0; i < ref.mask.size() && bad < 8; ++i) {
        const std::uint32_t m = ref.mask[i];
        // Mask values 0 and 1 have no wall record; from 2 upwards, m - 2 is the record's index.
        if (m < 2) continue;
        const Cell3 c = ref.cell(std::uint32_t(i));
        for (int q = 0; q < 27; ++q) {
            const std::uint32_t word = copy_w[ref.storage.word_element(c, q / 2)];
            const auto code = std::uint16_t(word >> (16 * (q % 2)));
            const float post = std::bit_cast<float>(posts[(m - 2) * 27 + std::uint32_t(q)]);
            // Exact equality holds here because both values come from the same stored 16-bit code.
            if (post != ab_decode(q, code)) {
                ++bad;
                ADD_FAILURE() << what << ": wall record " << m - 2 << " q " << q << " is " << post << ", code gives "
                              << ab_decode(q, code);
            }
        }
    }
}

}  // namespace kestrum::test
