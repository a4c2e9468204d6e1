/*
 * Computes on the CPU the block means, four-frame blend and trilinear enlargement of a packed 3D
 * flow field that tests take as expected results. Each of the three decodes its input with
 * unpack_cell, works in float and rounds to binary16 only when pack_cell writes the output cell.
 * Grid cells are addressed through index_of, so fine and coarse fields share one order with x
 * fastest. Nothing is kept between calls, and packed_near compares two packed buffers half by
 * half.
 */
#include "clip3d_reference.hpp"

#include <algorithm>
#include <cmath>

#include "core/binary16.hpp"

namespace kestrum::test {
namespace {

float half_low(std::uint32_t word) { return half_bits_to_float(static_cast<std::uint16_t>(word & 0xFFFFu)); }
float half_high(std::uint32_t word) { return half_bits_to_float(static_cast<std::uint16_t>(word >> 16)); }

std::uint32_t pack2(float low, float high) {
    return std::uint32_t{float_to_half_bits(low)} | (std::uint32_t{float_to_half_bits(high)} << 16);
}

// The spacing of binary16 values around v.
double half_step(double v) {
    const double a = std::fabs(v);
    // Below 2^-14 binary16 is subnormal with a fixed spacing of 2^-24. This branch also keeps 0
    // away from log2.
    if (a < std::ldexp(1.0, -14)) return std::ldexp(1.0, -24);
    // Normal values carry 10 fraction bits: for 1.5 the exponent is 0 and the step is 2^-10.
    return std::ldexp(1.0, static_cast<int>(std::floor(std::log2(a))) - 10);
}

std::size_t index_of(Dims dims, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    // The products are taken in size_t, so large grids do not wrap at 32 bits. With dims {4, 3,
    // 2}, cell (1, 2, 1) is 1 + 4 * (2 + 3 * 1) = 21.
    return x + std::size_t{dims[0]} * (y + std::size_t{dims[1]} * z);
}

Cell mix(const Cell& a, const Cell& b, float t) {
    Cell out{};
    for (int c = 0; c < 4; ++c) out[c] = a[c] * (1.0f - t) + b[c] * t;
    return out;
}

}  // namespace

Cell unpack_cell(const Words& words, std::size_t cell) {
    const std::uint32_t w0 = words[2 * cell];
    const std::uint32_t w1 = words[2 * cell + 1];
    // Density is stored as its offset from 1, since binary16 is much finer near 0 than near 1.
    // pack_cell subtracts the same 1, so the two must change together.
    return {half_low(w0), half_high(w0), half_low(w1), half_high(w1) + 1.0f};
}

void pack_cell(Words& words, std::size_t cell, const Cell& value) {
    words[2 * cell] = pack2(value[0], value[1]);
    words[2 * cell + 1] = pack2(value[2], value[3] - 1.0f);
}

Words reference_record(const Words& fine, Dims fine_dims, std::uint32_t factor) {
    Dims coarse_dims{};
    // Rounds up so that a partial block at the far edge still gets a cell: 10 fine cells at factor
    // 4 give (10 + 3) / 4 = 3. The factor must not be 0.
    for (int a = 0; a < 3; ++a) coarse_dims[a] = (fine_dims[a] + factor - 1) / factor;
    Words out(2 * std::size_t{coarse_dims[0]} * coarse_dims[1] * coarse_dims[2]);
    for (std::uint32_t cz = 0; cz < coarse_dims[2]; ++cz)
        for (std::uint32_t cy = 0; cy < coarse_dims[1]; ++cy)
            for (std::uint32_t cx = 0; cx < coarse_dims[0]; ++cx) {
                Cell sum{};
                std::uint32_t count = 0;
                for (std::uint32_t dz = 0; dz < factor; ++dz)
                    for (std::uint32_t dy = 0; dy < factor; ++dy)
                        for (std::uint32_t dx = 0; dx < factor; ++dx) {
                            const std::uint32_t x = cx * factor + dx, y = cy * factor + dy, z = cz * factor + dz;
                            // Positions past the edge enter neither sum nor count; the third block
                            // of those 10 cells is the mean of its 2 real ones.
                            if (x >= fine_dims[0] || y >= fine_dims[1] || z >= fine_dims[2]) continue;
                            const Cell v = unpack_cell(fine, index_of(fine_dims, x, y, z));
                            for (int c = 0; c < 4; ++c) sum[c] += v[c];
                            ++count;
                        }
                for (auto& c : sum) c /= static_cast<float>(std::max(count, 1u));
                pack_cell(out, index_of(coarse_dims, cx, cy, cz), sum);
            }
    return out;
}

Words reference_blend(const std::array<Words, 4>& frames, std::array<float, 4> weights, std::size_t coarse_cells) {
    Words out(2 * coarse_cells);
    for (std::size_t cell = 0; cell < coarse_cells; ++cell) {
        Cell v{};
        for (int k = 0; k < 4; ++k) {
            // A frame with weight 0 is not read at all, so it may be empty.
            if (weights[k] == 0.0f) continue;
            const Cell input = unpack_cell(frames[k], cell);
            // The density here includes the 1 added by unpack_cell. It cancels in pack_cell when
            // the weights sum to 1; with a sum of 0.5 and densities of 1, the stored offset is
            // -0.5.
            for (int c = 0; c < 4; ++c) v[c] += weights[k] * input[c];
        }
        pack_cell(out, cell, v);
    }
    return out;
}

Words reference_upsample(const Words& coarse, Dims coarse_dims, Dims fine_dims, std::uint32_t factor,
                         const std::vector<std::uint8_t>& solid) {
    const std::size_t n = std::size_t{fine_dims[0]} * fine_dims[1] * fine_dims[2];
    Words out(2 * n);
    auto at = [&](std::array<long, 3> q) {
        std::array<std::uint32_t, 3> r{};
        // Clamped while still signed, because the lower corner can be -1 and would turn into a
        // huge index as unsigned.
        for (int a = 0; a < 3; ++a) r[a] = static_cast<std::uint32_t>(std::clamp<long>(q[a], 0, coarse_dims[a] - 1L));
        return unpack_cell(coarse, index_of(coarse_dims, r[0], r[1], r[2]));
    };
    for (std::uint32_t z = 0; z < fine_dims[2]; ++z)
        for (std::uint32_t y = 0; y < fine_dims[1]; ++y)
            for (std::uint32_t x = 0; x < fine_dims[0]; ++x) {
                const std::size_t i = index_of(fine_dims, x, y, z);
                if (!solid.empty() && solid[i] == 1) {
                    pack_cell(out, i, {0.0f, 0.0f, 0.0f, 1.0f});
                    continue;
                }
                std::array<long, 3> lo{};
                std::array<float, 3> t{};
                const std::array<std::uint32_t, 3> p{x, y, z};
                for (int a = 0; a < 3; ++a) {
                    // Maps a fine cell centre to coarse cell units. At factor 4, cell 5 gives 5.5
                    // / 4 - 0.5 = 0.875, so lo is 0 and t is 0.875; cell 0 gives -0.375, so lo is
                    // -1, t is 0.625 and both corners clamp to coarse cell 0.
                    const float c = (static_cast<float>(p[a]) + 0.5f) / static_cast<float>(factor) - 0.5f;
                    const float f = std::floor(c);
                    lo[a] = static_cast<long>(f);
                    t[a] = c - f;
                }
                auto corner = [&](long dx, long dy, long dz) { return at({lo[0] + dx, lo[1] + dy, lo[2] + dz}); };
                // The digits in these names are the y and z offsets of the edge already
                // interpolated along x.
                const Cell x00 = mix(corner(0, 0, 0), corner(1, 0, 0), t[0]);
                const Cell x10 = mix(corner(0, 1, 0), corner(1, 1, 0), t[0]);
                const Cell x01 = mix(corner(0, 0, 1), corner(1, 0, 1), t[0]);
                const Cell x11 = mix(corner(0, 1, 1), corner(1, 1, 1), t[0]);
                pack_cell(out, i, mix(mix(x00, x10, t[1]), mix(x01, x11, t[1]), t[2]));
            }
    return out;
}

::testing::AssertionResult packed_near(const Words& got, const Words& want) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size();
    for (std::size_t w = 0; w < got.size(); ++w)
        for (int half = 0; half < 2; ++half) {
            const double a = half == 0 ? half_low(got[w]) : half_high(got[w]);
            const double b = half == 0 ? half_low(want[w]) : half_high(want[w]);
            // The larger step counts, so neighbours on either side of a power of two, where the
            // spacing changes, still match.
            const double step = std::max(half_step(a), half_step(b));
            // Written as a negated <= so that a NaN difference fails instead of passing.
            if (!(std::fabs(a - b) <= step))
                return ::testing::AssertionFailure() << "cell " << w / 2 << " word " << w % 2 << " half " << half
                                                     << ": " << a << " against " << b;
        }
    return ::testing::AssertionSuccess();
}

}  // namespace kestrum::test
