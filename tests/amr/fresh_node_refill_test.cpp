/*
 * Checks how cells that have just turned fluid are given a starting state. The first tests run on
 * the CPU and cover the steps separately: picking fresh cells from a change list, finding usable
 * neighbours, planning field copies, locating each population and encoding it as a write triple.
 * The device tests then run those steps together through refill_fresh_nodes, or feed write triples
 * straight to build_fresh_node_scatter, and read the buffers back. Field words are stored per
 * cell, while the 19 population slots are split 7, 6 and 6 over three buffers, and a parity value
 * decides where each direction lives.
 */
#include "amr/fresh_node_refill.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/binary16.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "lbm/d3q19_flow_gpu.hpp"
#include "shared_gpu_fixture.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum {
namespace {

// STORAGE lets shaders bind the buffer, COPY_DST lets the tests upload into it and COPY_SRC lets
// them read it back.
constexpr std::uint32_t kRw = gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_DST | gpu::BufferUsage::COPY_SRC;

// A write is three words, a workgroup handles 64 writes, and a row holds at most 65535 groups.
// Leftover words that do not complete a triple are dropped, so 64 * 3 + 2 words still give 64
// writes and one group. 4194304 writes need 65536 groups, one more than a row holds, so a whole
// second row is dispatched. With no complete write, x and y are both 0.
TEST(ScatterDispatchSize, RowsOf65535Groups) {
    struct Case {
        std::uint64_t words;
        std::array<std::uint32_t, 3> groups;
    };
    const Case cases[] = {
        {0, {0, 0, 1}},          {2, {0, 0, 1}},
        {3, {1, 1, 1}},          {64 * 3 + 2, {1, 1, 1}},
        {65 * 3, {2, 1, 1}},     {65535ull * 64 * 3, {65535, 1, 1}},
        {4194304ull * 3, {65535, 2, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(scatter_dispatch_size(c.words), c.groups) << c.words << " words";
}

// Each cell takes 8 bytes in the field. Cells 5, 6 and 7 become one copy of 24 bytes from offset 5
// * 8 = 40, and cell 20 a second one from 160. Destinations are packed back to back, so the second
// copy lands at 24 whatever the gap in the source.
TEST(NeighbourFieldCopies, OneCopyPerRunOfConsecutiveCells) {
    const std::vector<std::uint64_t> neighbours{5, 6, 7, 20};
    const std::vector<FieldCopy> copies = neighbour_field_copies(neighbours);
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0].source, 40u);
    EXPECT_EQ(copies[0].destination, 0u);
    EXPECT_EQ(copies[0].size, 24u);
    EXPECT_EQ(copies[1].source, 160u);
    EXPECT_EQ(copies[1].destination, 24u);
    EXPECT_EQ(copies[1].size, 8u);
}

// An even direction is stored at the cell itself, an odd one at the neighbour it points to. Parity
// 0 swaps the slots within a pair (direction 1 uses slot 2, direction 2 uses slot 1), while parity
// 1 leaves each direction in the slot of its own number. With c = 5, direction 1 at parity 0 gives
// 2 * 24 + 5 + 1 = 54. Neighbours wrap around the grid, unlike those used for averaging.
TEST(FreshPopulationIndex, ParityDecidesSlotAndCell) {
    const GridDims dims{4, 3, 2};  // 24 cells, stride 24
    const std::uint64_t c = 1 + 4 * 1;  // (1, 1, 0)
    struct Case {
        std::size_t q;
        std::uint32_t parity;
        std::uint64_t index;
    };
    const Case cases[] = {
        {0, 0, c},
        {2, 0, 1 * 24 + c},        // slot 1 at c
        {1, 0, 2 * 24 + c + 1},    // slot 2 at c + (1, 0, 0)
        {2, 1, 2 * 24 + c},
        {1, 1, 1 * 24 + c + 1},
        {18, 0, 17 * 24 + c},
        {17, 1, 17 * 24 + (c + 4 + 12)},  // direction (0, 1, −1): y + 1, z wraps to 1
    };
    for (const Case& k : cases)
        EXPECT_EQ(fresh_population_index(dims, c, k.q, k.parity), k.index) << "q " << k.q << " s " << k.parity;
    // The +x neighbour of the last column wraps to x = 0.
    EXPECT_EQ(fresh_population_index(dims, 3, 1, 0), 2u * 24 + 0);
}

// A write holds the buffer number, the byte offset within that buffer and the bits to store. Index
// 7 * 24 + 3 is past the 7 slots of the first buffer, so it becomes element 3 of the second, at
// byte 6 with 2-byte elements. The code 0x3C00 is 1.0 in binary16: it is kept as it is for 16-bit
// storage and widened to 0x3F800000 for 32-bit storage.
TEST(PopulationWrite, PartOffsetAndBitsByStorage) {
    struct Case {
        const char* name;
        std::uint64_t index;
        bool half;
        std::array<std::uint32_t, 3> write;
    };
    const std::uint64_t s = 24;
    const Case cases[] = {
        {"32-bit", 5, false, {0, 20, 0x3F800000u}},
        {"16-bit", 5, true, {0, 10, 0x3C00u}},
        {"second buffer", 7 * s + 3, true, {1, 6, 0x3C00u}},
        {"third buffer", 13 * s, false, {2, 0, 0x3F800000u}},
    };
    for (const Case& c : cases) {
        const auto write = population_write(0x3C00, c.index, s, c.half);
        ASSERT_TRUE(write.has_value()) << c.name;
        EXPECT_EQ(*write, c.write) << c.name;
    }
    // Only the exponent and the quiet bit are compared, which leaves the NaN's payload and sign
    // free.
    const auto nan = population_write(0x7C01, 0, s, false);
    ASSERT_TRUE(nan.has_value());
    EXPECT_EQ((*nan)[2] & 0x7FC00000u, 0x7FC00000u);  // quiet NaN
    const auto subnormal = population_write(0x0001, 0, s, false);
    EXPECT_EQ((*subnormal)[2], 0x33800000u);  // 2^-24, normalised
    // Element 2^30 of the third buffer would start at byte 2^32, one past the largest offset a
    // 32-bit word can hold, so an error is returned instead of a wrapped offset.
    const auto far = population_write(0, 13 * s + (std::uint64_t{1} << 30), s, false);
    ASSERT_FALSE(far.has_value());
    EXPECT_EQ(far.error(), "fresh_node_refill: population offset overflow");
}

CellChange change(std::uint64_t cell, std::uint8_t from, std::uint8_t to) {
    CellChange c;
    c.cell = cell;
    c.old_class = from;
    c.new_class = to;
    return c;
}

// Cell 9 is listed twice but comes out once, and it stays ahead of cell 4 because the result
// follows the change list and is not sorted. A cell that ends as solid or boundary is not fresh,
// whatever it was before.
TEST(FreshNodeCells, SolidOrBoundaryTurnedFluidOnceInListOrder) {
    const std::vector<CellChange> changes{change(9, kCellSolid, kCellFluid), change(3, kCellFluid, kCellSolid),
                                          change(4, kCellBoundary, kCellFluid), change(9, kCellSolid, kCellFluid),
                                          change(5, kCellFluid, kCellBoundary), change(6, kCellBoundary, kCellBoundary)};
    EXPECT_EQ(fresh_node_cells(changes), (std::vector<std::uint64_t>{9, 4}));
}

TEST(KnownFluidNeighbours, InsideTheGridFluidNotFreshNotCovered) {
    const GridDims dims{4, 4, 4};
    auto at = [](std::uint64_t x, std::uint64_t y, std::uint64_t z) { return x + 4 * (y + 4 * z); };
    std::vector<std::uint32_t> mask(64, 0u);
    // A corner has 7 candidates and no wrap.
    EXPECT_EQ(known_fluid_neighbours(dims, 0, {0}, mask, std::nullopt).size(), 7u);
    // Nonzero mask values exclude a cell, whether 1 for solid or 5 for a boundary record. Of the
    // corner's 7 candidates, two go by mask, one as covered and one as fresh, which leaves three,
    // listed with x varying fastest and z slowest.
    mask[at(1, 0, 0)] = 1;
    mask[at(0, 1, 0)] = 5;
    std::vector<std::uint32_t> covered(64, 0u);
    covered[at(1, 1, 1)] = 1;
    const std::vector<std::uint64_t> fresh{0, at(0, 0, 1)};
    EXPECT_EQ(known_fluid_neighbours(dims, 0, fresh, mask, covered),
              (std::vector<std::uint64_t>{at(1, 1, 0), at(1, 0, 1), at(0, 1, 1)}));
}

TEST(RefillFreshNodes, NoFreshNodeTouchesNothing) {
    // Null device, queue and buffers: any GPU access would fail.
    const std::vector<CellChange> changes{change(1, kCellFluid, kCellSolid), change(2, kCellFluid, kCellBoundary)};
    RefillInputs in;
    in.dims = {4, 4, 4};
    in.changes = changes;
    const auto refilled = refill_fresh_nodes(in);
    ASSERT_TRUE(refilled.has_value());
    EXPECT_EQ(*refilled, 0u);
}

// ---- on the device, with and without 16-bit shader floats ------------------------------------

class FreshNodeGpu : public test::GpuPrecisionTest {
protected:
    bool half() const { return gpu.device.features().contains(gpu::Feature::ShaderF16); }

    // Sizes the buffers for 7, 6 and 6 slots of stride elements, at 2 bytes each when the device
    // has 16-bit shader floats and 4 bytes otherwise. The split must agree with the one in
    // element().
    std::array<gpu::Buffer, 3> populations(std::uint64_t stride) const {
        const std::uint64_t p = half() ? 2 : 4;
        return {test::make_buffer(gpu.device, 7 * stride * p, kRw), test::make_buffer(gpu.device, 6 * stride * p, kRw),
                test::make_buffer(gpu.device, 6 * stride * p, kRw)};
    }

    // The stored element of population slot k of cell i.
    std::uint32_t element(const std::array<std::vector<std::uint32_t>, 3>& words, std::uint64_t stride,
                          std::uint64_t index) const {
        // Undoes the 7/6/6 split to find the buffer and the element within it. In 16-bit storage
        // two elements share a word, the even one in the low half: element 3 is the high half of
        // word 1.
        const std::uint64_t part = index < 7 * stride ? 0 : index < 13 * stride ? 1 : 2;
        const std::uint64_t e = index - (part == 0 ? 0 : part == 1 ? 7 * stride : 13 * stride);
        if (!half()) return words[part][e];
        return (words[part][e / 2] >> (16 * (e % 2))) & 0xFFFFu;
    }
    // Turns a binary16 code into the bits expected in the buffer, so one expectation serves both
    // storage widths.
    std::uint32_t stored(std::uint16_t code) const { return half() ? code : widened_code_bits(code); }

    std::array<std::vector<std::uint32_t>, 3> read(const std::array<gpu::Buffer, 3>& b) const {
        return {test::read_words(gpu.device, b[0]), test::read_words(gpu.device, b[1]),
                test::read_words(gpu.device, b[2])};
    }
};

TEST_P(FreshNodeGpu, ScatterReplacesOnlyTheElementsOwnBits) {
    const auto pops = populations(8);
    for (const gpu::Buffer& b : pops) test::write_words(gpu.queue, b, std::vector<std::uint32_t>(b.size() / 4, 0x12345678u));
    std::vector<std::uint32_t> words;
    // In 16-bit storage, offsets 4 and 6 are the two halves of word 1, so both writes must survive
    // there as 0xBBBBAAAA. Offset 8 is only the low half of word 2, whose high half must keep the
    // 0x1234 of the fill pattern.
    if (half()) {
        words = {0, 4, 0xAAAA, 0, 6, 0xBBBB, 1, 8, 0xCCCC};
    } else {
        words = {0, 4, 0xDEADBEEFu, 1, 8, 0x0000CCCCu, 7, 0, 0x1u};
    }
    // Two trailing words are no write.
    words.push_back(2);
    words.push_back(4);
    build_fresh_node_scatter(gpu.device, gpu.queue, pops, words);
    const auto after = read(pops);
    if (half()) {
        EXPECT_EQ(after[0][1], 0xBBBBAAAAu);
        EXPECT_EQ(after[1][2], 0x1234CCCCu);
    } else {
        EXPECT_EQ(after[0][1], 0xDEADBEEFu);
        EXPECT_EQ(after[1][2], 0x0000CCCCu);
        EXPECT_EQ(after[2][0], 0x1u);  // any part other than 0 and 1 is the third buffer
    }
    EXPECT_EQ(after[0][0], 0x12345678u);
    EXPECT_EQ(after[0][2], 0x12345678u);
    // The 16-bit list has no write for the third buffer, so its first word must still be the fill.
    // In the 32-bit list the triple with part 7 changed it.
    if (half()) {
        EXPECT_EQ(after[2][0], 0x12345678u);
    }
    EXPECT_EQ(after[2][1], 0x12345678u);

    // An empty list must be accepted and leave the buffers as they were.
    build_fresh_node_scatter(gpu.device, gpu.queue, pops, {});
    EXPECT_EQ(read(pops), after);
}

TEST_P(FreshNodeGpu, RefillAveragesKnownNeighboursAndPlacesByParity) {
    const GridDims dims{6, 5, 4};
    const std::uint64_t n = 120, s = 120;
    auto at = [](std::uint64_t x, std::uint64_t y, std::uint64_t z) { return x + 6 * (y + 5 * z); };
    // Field of cell j: u_x = j / 1024, density 1 + (j mod 4) / 256, both exact in binary16.
    std::vector<std::uint32_t> field_words;
    for (std::uint64_t j = 0; j < n; ++j) {
        const auto f = pack_macro_field(float(j) / 1024.0f, 0.0f, 0.0f, 1.0f + float(j % 4) / 256.0f);
        ASSERT_TRUE(f.has_value());
        field_words.insert(field_words.end(), f->words.begin(), f->words.end());
    }
    const gpu::Buffer fields = test::make_buffer(gpu.device, 8 * n, kRw);
    test::write_words(gpu.queue, fields, field_words);
    const auto pops = populations(s);

    // c turns fluid next to a solid cell, a boundary cell and another fresh cell d, none of
    // which counts as its neighbour.
    const std::uint64_t c = at(2, 2, 1);
    const std::uint64_t d = at(2, 2, 2);
    std::vector<std::uint32_t> mask(n, 0u);
    mask[at(1, 1, 0)] = 1;
    mask[at(3, 3, 2)] = 7;
    const std::vector<CellChange> changes{change(c, kCellSolid, kCellFluid), change(d, kCellBoundary, kCellFluid)};
    // The parity is 0, no cells are covered, and the fallback speed of 0.1 is far from the
    // expected average of about 0.042, so taking the fallback by mistake would show.
    RefillInputs in{gpu.device, gpu.queue, dims, pops, fields, changes, 0, mask, std::nullopt, {0.1f, 0.0f, 0.0f, 1.0f}};
    const auto refilled = refill_fresh_nodes(in);
    ASSERT_TRUE(refilled.has_value()) << refilled.error();
    EXPECT_EQ(*refilled, 2u);

    // c's known neighbours: its 26, less the solid, the boundary and the fresh cell d.
    double ux = 0.0, rho = 0.0;
    int k = 0;
    for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const std::uint64_t j = at(2 + dx, 2 + dy, 1 + dz);
                if (j == c || j == d || j == at(1, 1, 0) || j == at(3, 3, 2)) continue;
                ux += double(j) / 1024.0;
                rho += 1.0 + double(j % 4) / 256.0;
                ++k;
            }
    ASSERT_EQ(k, 23);
    // Sums of multiples of 1/1024 and 1/256 are exact in double, so the order of adding cannot
    // change the result and the stored bits can be compared for equality. Here the cell numbers
    // sum to 26 * 44 - 7 - 81 - 74 = 982, giving a speed of 982 / 23 / 1024.
    const float avg_ux = float(ux / k), avg_rho = float(rho / k);
    const D3q19Populations f = d3q19_equilibrium(avg_rho, {avg_ux, 0.0f, 0.0f});
    const auto after = read(pops);
    // At parity 0 the even directions 2, 8 and 18 sit at c in the slot one below their number, and
    // the odd directions 1 and 7 sit at the neighbour they point to, in the slot one above.
    EXPECT_EQ(element(after, s, c), stored(encode_population(0, f[0])));
    EXPECT_EQ(element(after, s, 1 * s + c), stored(encode_population(2, f[2])));
    EXPECT_EQ(element(after, s, 2 * s + c + 1), stored(encode_population(1, f[1])));
    EXPECT_EQ(element(after, s, 7 * s + c), stored(encode_population(8, f[8])));
    EXPECT_EQ(element(after, s, 8 * s + c + 1 + 6), stored(encode_population(7, f[7])));  // at c + (1, 1, 0)
    EXPECT_EQ(element(after, s, 17 * s + c), stored(encode_population(18, f[18])));
    // The averages must also reach the field buffer. For d, leaving out c and the boundary cell 81
    // gives (26 * 74 - 44 - 81) / 24, about 74.96 against its old 74, so its word changes. Cell 0
    // is not fresh and must keep its value.
    const std::vector<std::uint32_t> new_fields = test::read_words(gpu.device, fields);
    const auto packed = pack_macro_field(avg_ux, 0.0f, 0.0f, avg_rho);
    EXPECT_EQ(new_fields[2 * c], packed->words[0]);
    EXPECT_EQ(new_fields[2 * c + 1], packed->words[1]);
    // d still has known neighbours in z = 3 and beside it.
    EXPECT_NE(new_fields[2 * d], field_words[2 * d]);
    EXPECT_EQ(new_fields[2 * at(0, 0, 0)], field_words[2 * at(0, 0, 0)]);
}

TEST_P(FreshNodeGpu, IsolatedFreshNodesTakeTheFallbackAndIgnoreEachOther) {
    const GridDims dims{4, 4, 4};
    const std::uint64_t n = 64;
    const gpu::Buffer fields = test::make_buffer(gpu.device, 8 * n, kRw);
    const auto pops = populations(n);
    // Cells 21 and 22 are side by side in otherwise solid surroundings. Each one's only fluid
    // neighbour is the other, which is fresh and so does not count, leaving both with nothing to
    // average.
    std::vector<std::uint32_t> mask(n, 1u);
    mask[21] = 0;
    mask[22] = 0;
    const std::vector<CellChange> changes{change(21, kCellSolid, kCellFluid), change(22, kCellSolid, kCellFluid)};
    RefillInputs in{gpu.device, gpu.queue, dims, pops, fields, changes, 1, mask, std::nullopt, {0.05f, 0.0f, 0.0f, 1.0f}};
    const auto refilled = refill_fresh_nodes(in);
    ASSERT_TRUE(refilled.has_value()) << refilled.error();
    EXPECT_EQ(*refilled, 2u);
    const auto packed = pack_macro_field(0.05f, 0.0f, 0.0f, 1.0f);
    const std::vector<std::uint32_t> new_fields = test::read_words(gpu.device, fields);
    for (std::uint64_t cell : {21u, 22u}) {
        EXPECT_EQ(new_fields[2 * cell], packed->words[0]) << cell;
        EXPECT_EQ(new_fields[2 * cell + 1], packed->words[1]) << cell;
    }
    // Parity 1: direction 2 in slot 2 at the cell, direction 1 in slot 1 at its +x neighbour.
    const D3q19Populations f = d3q19_equilibrium(1.0f, {0.05f, 0.0f, 0.0f});
    const auto after = read(pops);
    EXPECT_EQ(element(after, n, 2 * n + 21), stored(encode_population(2, f[2])));
    // Slot 1 at cell 23 belongs to cell 22, whose +x neighbour is 23; the line before looks at
    // cell 21. Both cells take the same fallback, so one set of equilibrium values covers them.
    EXPECT_EQ(element(after, n, 1 * n + 23), stored(encode_population(1, f[1])));

    // The last fallback component is the density. Zero is refused with the same message as a bad
    // average, naming the first fresh cell.
    in.fallback = {0.05f, 0.0f, 0.0f, 0.0f};
    const auto refused = refill_fresh_nodes(in);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "fresh_node_refill: cell 21 has a non-physical neighbour average");
}

TEST_P(FreshNodeGpu, UnreadableFieldBufferIsRefusedBeforeAnyWrite) {
    const GridDims dims{4, 4, 4};
    // Without COPY_SRC the field cannot be copied out for averaging. The mask is entirely fluid,
    // so cell 21 does have neighbours whose values must be read.
    const gpu::Buffer fields = test::make_buffer(gpu.device, 8 * 64, gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_DST);
    const auto pops = populations(64);
    const std::vector<std::uint32_t> mask(64, 0u);
    const std::vector<CellChange> changes{change(21, kCellSolid, kCellFluid)};
    const RefillInputs in{gpu.device, gpu.queue, dims, pops, fields, changes, 0, mask, std::nullopt, {0.05f, 0, 0, 1}};
    const auto refused = refill_fresh_nodes(in);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "fresh_node_refill: current field cannot be read at the required offsets");
    // The first population buffer must still hold the zeros it started with, which shows that the
    // failed read stopped the refill before that buffer was written.
    EXPECT_EQ(test::read_words(gpu.device, pops[0]), std::vector<std::uint32_t>(pops[0].size() / 4, 0u));
}

KESTRUM_INSTANTIATE_PRECISIONS(FreshNodeGpu);

// One dispatch row covers 65535 * 64 = 4194240 writes, so the last 64 of the 4194304 fall to the
// second row. The shader has to add the row's offset to its index to reach them.
TEST(FreshNodeScatter, SecondRowOfWorkgroupsContinuesAt65535Times64) {
    const test::TestGpu& gpu = test::process_test_gpu();
    const std::uint64_t count = 4194304;  // 65536 workgroups
    const std::array<gpu::Buffer, 3> pops{test::make_buffer(gpu.device, 64, kRw), test::make_buffer(gpu.device, 64, kRw),
                                          test::make_buffer(gpu.device, 64, kRw)};
    // Every write but two stores 0 into the third buffer's first element.
    std::vector<std::uint32_t> words(3 * count, 0u);
    for (std::uint64_t i = 0; i < count; ++i) words[3 * i] = 2;
    // The marked writes are the first and the last of the second row. Their byte offsets 8 and 12
    // are words 2 and 3, and their values fit in 16 bits, so the expected words are the same for
    // either storage width.
    const std::uint64_t row = 65535ull * 64;
    words[3 * row] = 0;
    words[3 * row + 1] = 8;
    words[3 * row + 2] = 0x1111;
    words[3 * (count - 1)] = 1;
    words[3 * (count - 1) + 1] = 12;
    words[3 * (count - 1) + 2] = 0x2222;
    build_fresh_node_scatter(gpu.device, gpu.queue, pops, std::move(words));
    const std::vector<std::uint32_t> first = test::read_words(gpu.device, pops[0]);
    const std::vector<std::uint32_t> second = test::read_words(gpu.device, pops[1]);
    EXPECT_EQ(first[2], 0x1111u);
    EXPECT_EQ(second[3], 0x2222u);
}

}  // namespace
}  // namespace kestrum
